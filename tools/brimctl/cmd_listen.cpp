#include <sstream>
#include <vector>

#include "codes.h"
#include "commands.h"
#include "receiver.h"

namespace brimctl {

namespace {

// "0xFD,0xFE" or "0xBFD,0xBFE": the 0x0B indication ids to register.
std::vector<uint32_t> ParseTypes(const std::string &text) {
    std::vector<uint32_t> ids;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        uint32_t id = 0;
        if (!ParseMessageId(item, &id) || (id > 0xFF && (id >> 8) != 0x0B) || id > 0xBFF)
            throw UsageError("bad type for --types: '" + item + "' (expected 0xFD or 0xBFD style)");
        ids.push_back(0x0B00 | (id & 0xFF));
    }
    if (ids.empty()) throw UsageError("--types needs at least one type");
    return ids;
}

}  // namespace

int RunListen(Context &context) {
    Args &args = context.args;
    if (args.Positional().size() > 1) throw UsageError("unexpected argument '" + args.Positional()[1] + "'");
    std::vector<uint32_t> types = ParseTypes(args.Take("types").value_or("0xFD,0xFE,0xFF"));
    long count = static_cast<long>(args.TakeNumber("count", 0x7FFFFFFF).value_or(0));
    uint64_t seconds = args.TakeNumber("seconds", 24u * 3600u).value_or(0);
    DeviceChoice choice = TakeDeviceChoice(args);
    args.RejectLeftovers("listen");

    Session session(context);
    if (BRIMAPI_FAILED(session.Open(choice))) return 1;
    Receiver receiver(context, count);
    BRIMAPI_RESULT r = receiver.Register(session.handle());
    if (BRIMAPI_FAILED(r)) {
        context.out.Emit("error", "register callback: " + FormatCode(r), Value::Object().Add("result", Value::Code(r)));
        return 1;
    }
    for (uint32_t id : types) {
        r = BRIMAPI_RegisterNotification(session.handle(), BRIMAPI_NTF_REGISTER, id);
        Value v = Value::Object();
        v.Add("message", Value::Text(MessageIdText(id))).Add("result", Value::Code(r));
        context.out.Emit("register", "register " + MessageIdText(id) + ": " + FormatCode(r), v);
        if (BRIMAPI_FAILED(r)) return 1;
    }
    context.out.Emit("listening", "listening (Ctrl+C stops)",
                     Value::Object().Add("count", Value::Number(count)).Add("seconds", Value::Number(seconds)));
    receiver.Wait(seconds ? static_cast<DWORD>(seconds * 1000) : INFINITE);
    receiver.Unregister(session.handle());
    return BRIMAPI_FAILED(session.Close()) ? 1 : 0;
}

}  // namespace brimctl
