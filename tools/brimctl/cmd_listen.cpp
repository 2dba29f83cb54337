#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

#include "codes.h"
#include "commands.h"
#include "messages.h"
#include "receiver.h"

namespace brimctl {

namespace {

struct TypeChoice {
    std::vector<uint32_t> registered;  // resource 0x0B ids, registered with the device
    std::set<uint32_t> shown;          // every id to print; 0 for service events; empty: all
};

// "0xFD,0xFE", "0xBFD,0x4FE,service": the indications to show; the resource
// 0x0B ones are also registered with the device. A bare byte means 0x0B.
TypeChoice ParseTypes(const std::string &text) {
    TypeChoice choice;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        if (item == "service") {
            choice.shown.insert(0);
            continue;
        }
        uint32_t id = 0;
        // An item that does not parse gets an id above 0xFF, so the short form below leaves it
        // alone and the catalogue lookup decides on it.
        if (!ParseMessageId(item, &id)) id = 0xFFFFFFFFu;
        // 0xFD becomes 0x0BFD, while 0x4FE is above 0xFF and stays as it is.
        if (id <= 0xFF) id |= 0x0B00;
        const Message *message = FindMessage(id);
        if (!message || message->request)
            throw UsageError("bad type for --types: '" + item +
                             "' (expected an indication id such as 0xBFD, 0xFD for short, 0x4FE, or service)");
        choice.shown.insert(id);
        // 0x4FE >> 8 is 4, so that id is shown but not registered; 0xBFD >> 8 is 0x0B, so it is
        // both.
        if ((id >> 8) == 0x0B) choice.registered.push_back(id);
    }
    if (choice.shown.empty()) throw UsageError("--types needs at least one type");
    return choice;
}

}  // namespace

int RunListen(Context &context) {
    Args &args = context.args;
    if (args.Positional().size() > 1) throw UsageError("unexpected argument '" + args.Positional()[1] + "'");
    auto typesText = args.Take("types");
    TypeChoice types;
    if (typesText)
        types = ParseTypes(*typesText);
    else
        types.registered = {0xBFD, 0xBFE, 0xBFF};
    long count = static_cast<long>(args.TakeNumber("count", 0x7FFFFFFF).value_or(0));
    uint64_t seconds = args.TakeNumber("seconds", 24u * 3600u).value_or(0);
    uint64_t emit = args.TakeNumber("emit", 100000).value_or(0);
    DeviceChoice choice = TakeDeviceChoice(args);
    args.RejectLeftovers("listen");
    if (emit && !context.ConnectSim()) {
        context.out.Emit("error", "--emit: " + context.simUnavailable,
                         Value::Object().Add("reason", Value::Text(context.simUnavailable)));
        return 1;
    }

    Session session(context);
    if (BRIMAPI_FAILED(session.Open(choice))) return 1;
    Receiver receiver(context, count);
    receiver.Show(types.shown);
    BRIMAPI_RESULT r = receiver.Register(session.handle());
    if (BRIMAPI_FAILED(r)) {
        context.out.Emit("error", "register callback: " + FormatCode(r), Value::Object().Add("result", Value::Code(r)));
        return 1;
    }
    for (uint32_t id : types.registered) {
        r = BRIMAPI_RegisterNotification(session.handle(), BRIMAPI_NTF_REGISTER, id);
        Value v = Value::Object();
        v.Add("message", Value::Text(MessageIdText(id))).Add("result", Value::Code(r));
        context.out.Emit("register", "register " + MessageIdText(id) + ": " + FormatCode(r), v);
        context.PrintTrace();
        if (BRIMAPI_FAILED(r)) return 1;
    }
    context.out.Emit("listening", "listening (Ctrl+C stops)",
                     Value::Object().Add("count", Value::Number(count)).Add("seconds", Value::Number(seconds)));
    bool nothingDue = false;
    if (emit) {
        // N of every indication id; the ones the handle will get (its
        // subscriptions, its 0x0B registrations) and that are shown bound
        // how many can arrive, and so when listening ends.
        long due = 0;
        for (const Message &message : Catalogue()) {
            if (message.request) continue;
            bool delivered = (message.id >> 8) != 0x0B ||
                             std::find(types.registered.begin(), types.registered.end(), message.id) !=
                                 types.registered.end();
            if (delivered && (types.shown.empty() || types.shown.count(message.id))) due += long(emit);
        }
        if (due > 0 && (count == 0 || count > due)) receiver.Limit(due);
        nothingDue = due == 0;
        context.out.Emit("emit", "asking the simulator for " + std::to_string(emit) + " of every indication, " +
                                     std::to_string(due) + " of them to show",
                         Value::Object().Add("count", Value::Number(emit)).Add("due", Value::Number(uint64_t(due))));
        bool emitted = true;
        for (const Message &message : Catalogue())
            if (!message.request)
                emitted = context.sim->EmitNumbered(message.id, static_cast<unsigned long>(emit)) && emitted;
        if (!emitted) {
            context.out.Emit("error", "--emit: the simulator refused", Value::Object().Add("reason", Value::Text("the simulator refused")));
            receiver.Unregister(session.handle());
            session.Close();
            return 1;
        }
    }
    // With --emit and nothing of it to show (say, --types service: the
    // simulator's numbered indications include no service event) there is
    // nothing to wait for.
    if (!(emit && nothingDue)) receiver.Wait(seconds ? static_cast<DWORD>(seconds * 1000) : INFINITE);
    receiver.Unregister(session.handle());
    context.out.Emit("received", "received " + std::to_string(receiver.received()),
                     Value::Object().Add("count", Value::Number(uint64_t(receiver.received()))));
    return BRIMAPI_FAILED(session.Close()) ? 1 : 0;
}

}  // namespace brimctl
