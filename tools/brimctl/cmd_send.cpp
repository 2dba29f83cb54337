/*
 * Sends one request message, named by its id, and prints the outcome. RunSend checks the id
 * against the catalogue and builds the record from the arguments before it opens a session, so bad
 * usage does not touch the device.
 */
#include "commands.h"
#include "messages.h"

namespace brimctl {

int RunSend(Context &context) {
    Args &args = context.args;
    const auto &words = args.Positional();
    // words[0] is the command, words[1] the message id.
    if (words.size() < 2) throw UsageError("send needs a MESSAGE (for example: send 0x402 --reference 5)");
    if (words.size() > 2) throw UsageError("unexpected argument '" + words[2] + "'");
    uint32_t id = 0;
    if (!ParseMessageId(words[1], &id)) throw UsageError("bad message id '" + words[1] + "'");
    const Message *message = FindMessage(id);
    if (!message) throw UsageError("unknown message " + MessageIdText(id));
    if (!message->request)
        throw UsageError("message " + MessageIdText(id) + " is an indication; it cannot be sent");

    // Built before RejectLeftovers, so that the message's own options are taken from args by then.
    RequestRecord record(*message, args);
    uint32_t option = static_cast<uint32_t>(args.TakeNumber("send-option", 0xFFFFFFFFu).value_or(0));
    DeviceChoice choice = TakeDeviceChoice(args);
    args.RejectLeftovers("send " + MessageIdText(id));

    Session session(context);
    if (BRIMAPI_FAILED(session.Open(choice))) return 1;
    BRIMAPI_RESULT r = SendAndPrint(context, session.handle(), record, option);
    // Closed after a failed send as well; either failure gives exit status 1.
    BRIMAPI_RESULT closed = session.Close();
    return BRIMAPI_FAILED(r) || BRIMAPI_FAILED(closed) ? 1 : 0;
}

}  // namespace brimctl
