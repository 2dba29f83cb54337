// The demo: everything brimctl does, in one run against the simulated device.
// As text it is a short session, one line a step; --verbose, --json and
// --trace print every event with its full record.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brimapi.hpp"
#include "codes.h"
#include "decode.h"
#include "commands.h"
#include "demo_bodies.h"
#include "receiver.h"

namespace brimctl {

namespace {

// One request of each message, with the fields given as on the command line.
const std::vector<std::vector<std::string>> &DemoRequests() {
    static const std::vector<std::vector<std::string>> requests = {
        {"0x601", "--value", "9"},
        {"0xB01", "--kind", "1"}, {"0xB01", "--kind", "2"}, {"0xB01", "--kind", "3"},
        {"0xB01", "--kind", "4"}, {"0xB01", "--kind", "5"}, {"0xB01", "--kind", "6"},
        {"0xB01", "--kind", "7"}, {"0xB01", "--kind", "8"}, {"0xB01", "--kind", "9"},
        {"0xC01", "--text", "hello"},
        {"0xC02", "--value", "5", "--text", "hello"},
        {"0x401", "--reference", "7", "--option", "2", "--number", "12", "--number-type", "0x81"},
        {"0x402", "--reference", "5"},
        {"0x403", "--reference", "3"},
        {"0x404", "--reference", "4", "--option", "1"},
        {"0x405"},
        {"0x1001"},
        {"0x1002"},
    };
    return requests;
}

void Note(Context &context, const std::string &text) {
    context.out.Emit("note", text, Value::Object().Add("text", Value::Text(text)));
}

// Sends every demo request; returns how many failed.
int SendAll(Context &context, BRIMAPI_HANDLE handle) {
    int failed = 0;
    for (const auto &words : DemoRequests()) {
        uint32_t id = 0;
        ParseMessageId(words[0], &id);
        Args fields(std::vector<std::string>(words.begin() + 1, words.end()));
        RequestRecord record(*FindMessage(id), fields);
        if (BRIMAPI_FAILED(SendAndPrint(context, handle, record, 0))) ++failed;
    }
    return failed;
}

// Registers the 0x0B indications; false when the library refused.
bool RegisterTypes(Context &context, BRIMAPI_HANDLE handle) {
    for (uint32_t id : {0xBFDu, 0xBFEu, 0xBFFu}) {
        BRIMAPI_RESULT r = BRIMAPI_RegisterNotification(handle, BRIMAPI_NTF_REGISTER, id);
        context.out.Emit("register", "register " + MessageIdText(id) + ": " + FormatCode(r),
                         Value::Object().Add("message", Value::Text(MessageIdText(id))).Add("result", Value::Code(r)));
        if (BRIMAPI_FAILED(r)) return false;
    }
    return true;
}

// --verbose, --json, --trace: every event with its full record. With a
// replay the simulator sends the recorded indications itself.
int RunFullDemo(Context &context, const DeviceChoice &choice, bool replay) {
    PrintLibrary(context);
    Session session(context);
    if (BRIMAPI_FAILED(session.Open(choice))) {
        Note(context, "demo stopped: the device did not open");
        return 1;
    }
    int failed = SendAll(context, session.handle());

    std::vector<DemoIndication> indications = DemoIndications();
    Receiver receiver(context, static_cast<long>(indications.size()) + 1);
    bool arrived = false;
    if (BRIMAPI_FAILED(receiver.Register(session.handle())) || !RegisterTypes(context, session.handle())) {
        ++failed;
    } else if (!context.ConnectSim()) {
        Note(context, "no indications emitted: " + context.simUnavailable);
        ++failed;
    } else {
        if (!replay) {
            for (const DemoIndication &ind : indications)
                if (!context.sim->EmitIndication(ind.resource, ind.messageType, ind.body)) ++failed;
            if (!context.sim->EmitServiceEvent()) ++failed;
        }
        arrived = receiver.Wait(10000);
    }
    if (context.sim) {
        Value seen = Value::Object();
        for (uint32_t resource : {0x06u, 0x0Bu, 0x04u, 0x10u}) {
            char name[8];
            std::snprintf(name, sizeof name, "0x%02X", resource);
            seen.Add(name, Value::Number(receiver.resourcesSeen(resource)));
            if (receiver.resourcesSeen(resource) == 0) arrived = false;
        }
        seen.Add("service_events", Value::Number(receiver.resourcesSeen(0)));
        context.out.Emit("received", "indications received by resource", seen);
        if (!arrived) ++failed;
    }
    receiver.Unregister(session.handle());
    if (BRIMAPI_FAILED(session.Close())) ++failed;
    return failed ? 1 : 0;
}

// ---- the short session (text without --verbose) --------------------------

// What each request of the demo does, in the words of the record layouts.
std::string Describe(uint32_t id, const std::vector<std::string> &words) {
    switch (id) {
    case 0x601: return "status values";
    case 0xB01: return "device value, kind " + words[2];
    case 0xC01: return "send a text";
    case 0xC02: return "send a value and a text";
    case 0x401: return "send a number";
    case 0x402:
    case 0x403:
    case 0x404: return "reference and status";
    case 0x405: return "the device's own number";
    case 0x1001: return "first list";
    case 0x1002: return "second list";
    default: return "";
    }
}

// The reply's plain fields on one line ("reference: 5, status: 0x0000");
// lists show their counts, blocks their fields.
std::string OneLine(const Value &reply) {
    Value plain = Value::Object();
    for (const auto &member : reply.members()) {
        const Value &v = member.second;
        if (v.kind() == Value::Kind::Object) {
            for (const auto &inner : v.members())
                if (inner.second.kind() != Value::Kind::Object) plain.Add(inner.first, inner.second);
        } else if (v.kind() != Value::Kind::Array || v.items().empty() ||
                   (v.items().front().kind() != Value::Kind::Object && v.items().size() <= 6)) {
            plain.Add(member.first, v);
        }
    }
    // Whole fields only: a line that would grow past 100 characters ends
    // with "..." after the last field that fits, never inside one.
    std::string text = ToText(plain, 0), line, field;
    std::stringstream fields(text);
    while (std::getline(fields, field)) {
        while (!field.empty() && field.back() == ' ') field.pop_back();
        if (field.empty()) continue;
        if (!line.empty() && line.size() + 2 + field.size() > 100) return line + ", ...";
        line += (line.empty() ? "" : ", ") + field;
    }
    return line;
}

std::string Outcome(BRIMAPI_RESULT r) { return r == BRIMAPI_S_OK ? "ok" : FormatCode(r); }

// Results after which the record holds what the reply carried.
bool ReplyWritten(BRIMAPI_RESULT r) {
    return BRIMAPI_SUCCEEDED(r) || r == BRIMAPI_E_REPLY_ERROR || r == BRIMAPI_E_NOT_ACCEPTED || r == BRIMAPI_E_DATA_00;
}

void Line(Context &context, const std::string &text) { context.out.Emit("line", text, Value::Object()); }

// Indications as they arrive on the notification thread: counted, their ids
// kept in arrival order.
struct Arrivals {
    static constexpr long kKept = 64;
    long expected = 0;
    std::atomic<long> received{0};
    std::atomic<long> serviceEvents{0};
    std::atomic<long> next{0};
    uint32_t ids[kKept] = {};
    HANDLE all = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Arrivals() { CloseHandle(all); }
    void Take(const brimapi::Notification &n) {
        if (n.IsServiceEvent()) {
            ++serviceEvents;
        } else {
            long at = next++;
            if (at < kKept) ids[at] = n.id();
        }
        if (++received >= expected) SetEvent(all);
    }
};

// One line per resource: how many of the indications sent arrived, and which.
int PrintArrivals(Context &context, const std::vector<DemoIndication> &sent, const Arrivals &arrivals) {
    int failed = 0;
    for (uint32_t resource : {0x06u, 0x0Bu, 0x04u, 0x10u}) {
        long expected = 0, got = 0;
        for (const DemoIndication &ind : sent) expected += ind.resource == resource;
        std::string ids;
        for (long i = 0; i < std::min(arrivals.next.load(), Arrivals::kKept); ++i)
            if ((arrivals.ids[i] >> 8) == resource) {
                ids += " " + MessageIdText(arrivals.ids[i]);
                ++got;
            }
        char row[160];
        std::snprintf(row, sizeof row, "  resource 0x%02X  %ld of %ld:%s", resource, got, expected, ids.c_str());
        Line(context, row);
        if (got != expected) ++failed;
    }
    Line(context, "  service events  " + std::to_string(arrivals.serviceEvents.load()) + " of 1");
    return failed + (arrivals.serviceEvents != 1);
}

int RunBriefDemo(Context &context, const DeviceChoice &choice, bool replay) {
    const std::string device = Utf8(choice.device);
    Line(context, "brimctl demo: one session with the device " + device + " (--verbose shows every record in full)");
    brimapi::Library library(nullptr);
    BRIMAPI_RESULT r = brimapi::Library::TryInitialize(&library);
    Line(context, "  library    QUIL_BRIMAPI64.DLL, interface version " +
                      std::to_string(brimapi::Library::ApiVersion()) + (r == BRIMAPI_S_OK ? "" : ": " + FormatCode(r)));
    brimapi::Device handle;
    r = brimapi::Device::TryOpen(choice.device.c_str(), &handle, choice.media);
    Line(context, "  open       " + device + ": " + Outcome(r) +
                      (BRIMAPI_SUCCEEDED(r) ? ", medium " + std::to_string(handle.media()) : std::string()));
    if (BRIMAPI_FAILED(r)) {
        context.openFailed = true;  // the run ends with the hint to trace the open
        Line(context, "demo stopped: the device did not open");
        return 1;
    }

    int failed = 0;
    Line(context, "requests, each answered in its own record:");
    for (const auto &words : DemoRequests()) {
        uint32_t id = 0;
        ParseMessageId(words[0], &id);
        Args fields(std::vector<std::string>(words.begin() + 1, words.end()));
        const Message &message = *FindMessage(id);
        RequestRecord record(message, fields);
        r = BRIMAPI_SendMessage(handle.get(), record.data(), 0);
        const std::string reply =
            ReplyWritten(r) && !message.fields.empty() ? OneLine(DecodeFields(message, record.data())) : "";
        BRIMAPI_FreeMessage(handle.get(), record.data());
        record.FreeCallerStrings();
        if (BRIMAPI_FAILED(r)) ++failed;
        char row[200];
        std::snprintf(row, sizeof row, "  %-7s %-26s %-4s %s", MessageIdText(id).c_str(), Describe(id, words).c_str(),
                      Outcome(r).c_str(), reply.c_str());
        std::string text = row;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        Line(context, text);
    }

    const std::vector<DemoIndication> indications = DemoIndications();
    Arrivals arrivals;
    arrivals.expected = static_cast<long>(indications.size()) + 1;  // and one service event
    brimapi::Receiver receiver;
    r = brimapi::Receiver::TryRegister(handle, [&arrivals](const brimapi::Notification &n) { arrivals.Take(n); },
                                       &receiver);
    for (uint32_t id : {0xBFDu, 0xBFEu, 0xBFFu})
        if (BRIMAPI_SUCCEEDED(r)) r = handle.TryRequestIndications(id);
    if (BRIMAPI_FAILED(r)) {
        Line(context, "indications: the registration failed: " + FormatCode(r));
        ++failed;
    } else if (!context.ConnectSim()) {
        Line(context, "indications: none emitted, " + context.simUnavailable);
        ++failed;
    } else {
        Line(context, "indications (0xBFD, 0xBFE and 0xBFF asked for), sent by the simulated device:");
        if (!replay) {
            for (const DemoIndication &ind : indications)
                if (!context.sim->EmitIndication(ind.resource, ind.messageType, ind.body)) ++failed;
            if (!context.sim->EmitServiceEvent()) ++failed;
        }
        if (WaitForSingleObject(arrivals.all, 10000) != WAIT_OBJECT_0) ++failed;
        receiver.Unregister();  // no call runs while what arrived is read
        failed += PrintArrivals(context, indications, arrivals);
    }
    receiver.Unregister();
    r = handle.Close();
    Line(context, "  close      " + Outcome(r));
    if (BRIMAPI_FAILED(r)) ++failed;
    Line(context, failed ? "demo: " + std::to_string(failed) + " step(s) failed (brimctl demo --verbose shows the records)"
                         : "demo: every request answered, indications of every resource received");
    return failed ? 1 : 0;
}

// True when the trace file holds a request or an indication recorded at the
// wire level, the records a replay plays.
bool HasWireRecords(const std::string &path) {
    std::ifstream file(Wide(path).c_str());
    std::string text;
    while (std::getline(file, text)) {
        nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        if (!line.is_object()) continue;
        const std::string event = line.value("event", "");
        if (event == "wire.send" || event == "wire.indication" || event == "wire.service_event") return true;
    }
    return false;
}

}  // namespace

int RunDemo(Context &context) {
    Args &args = context.args;
    if (args.Positional().size() > 1) throw UsageError("unexpected argument '" + args.Positional()[1] + "'");
    // A trace recorded at the wire level, played by the simulator: it answers
    // each request as recorded and sends the recorded indications itself.
    auto replay = args.Take("replay");
    DeviceChoice choice = TakeDeviceChoice(args);
    args.RejectLeftovers("demo");
    if (replay) {
        if (GetFileAttributesW(Wide(*replay).c_str()) == INVALID_FILE_ATTRIBUTES)
            throw UsageError("bad value for --replay: no file '" + *replay + "'");
        // Without wire records the simulator would answer from its profile,
        // and the replay would show something other than what was recorded.
        if (!HasWireRecords(*replay))
            throw UsageError("bad value for --replay: '" + *replay +
                             "' holds no wire records (record it with --trace-level wire)");
        SetEnvironmentVariableW(L"BRIM_SIM_REPLAY", Wide(*replay).c_str());
    }
    if (context.out.json() || args.Verbose() || context.trace) return RunFullDemo(context, choice, replay.has_value());
    return RunBriefDemo(context, choice, replay.has_value());
}

}  // namespace brimctl
