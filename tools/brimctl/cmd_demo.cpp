// The demo: everything brimctl does, in one run against the simulated device.
#include <cstdio>
#include <string>
#include <vector>

#include "codes.h"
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
        SetEnvironmentVariableW(L"BRIM_SIM_REPLAY", Wide(*replay).c_str());
    }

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

}  // namespace brimctl
