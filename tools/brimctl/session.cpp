/*
 * Wraps the library's initialize, open, send, close and terminate calls and prints an event for
 * the open, the send and the close. A command creates a Session, calls Open, passes the handle to
 * SendAndPrint and may leave closing to the destructor. Pending trace lines are printed before
 * each of these events, so the trace of a call stands above its result.
 */
#include "session.h"

#include <cstdio>

#include "codes.h"
#include "decode.h"

namespace brimctl {

bool Context::ConnectSim() {
    // An existing link is reused; after a failure the next call tries again.
    if (!sim) sim = SimLink::Connect(&simUnavailable);
    return sim != nullptr;
}

void Context::PrintTrace() {
    if (!trace) return;
    // PrintNew moves the reader's file offset and unfinished line, so two threads inside it at
    // once would repeat or lose lines.
    EnterCriticalSection(&traceLock);
    trace->PrintNew(out);
    LeaveCriticalSection(&traceLock);
}

DeviceChoice TakeDeviceChoice(Args &args) {
    DeviceChoice choice;
    choice.device = Wide(args.Take("device").value_or(kDefaultDevice));
    if (auto media = args.TakeNumber("media", 0xFFFFFFFFu)) {
        // One single value from the list is accepted, so a combination such as 3 (1 and 2) is
        // refused.
        if (*media != 1 && *media != 2 && *media != 4 && *media != 8 && *media != 16)
            throw UsageError("bad value for --media: '" + std::to_string(*media) + "' (expected 1 any, 2, 4, 8 or 16)");
        choice.media = static_cast<uint32_t>(*media);
    }
    if (choice.device.empty()) throw UsageError("bad value for --device: an empty identifier");
    return choice;
}

Session::Session(Context &context) : context_(context) {
    BRIMAPI_RESULT r = BRIMAPI_Initialize(BRIMAPI_VERSION);
    initialized_ = BRIMAPI_SUCCEEDED(r);
}

Session::~Session() {
    // The handle must be closed while the library is still initialized.
    Close();
    if (initialized_) BRIMAPI_Terminate();
}

BRIMAPI_RESULT Session::Open(const DeviceChoice &choice) {
    // The call gets a copy it can overwrite, which leaves choice.media intact so both values can
    // be printed.
    uint32_t media = choice.media;
    BRIMAPI_RESULT r = BRIMAPI_OpenHandle(choice.device.c_str(), &media, &handle_);
    if (BRIMAPI_FAILED(r)) {
        // A null handle makes IsOpen false and turns the later Close into a no-op.
        handle_ = nullptr;
        context_.openFailed = true;
    }
    Value v = Value::Object();
    v.Add("device", Value::Text(Utf8(choice.device)));
    v.Add("media_requested", Value::Number(choice.media));
    v.Add("media", Value::Number(media));
    v.Add("result", Value::Code(r));
    context_.PrintTrace();
    context_.out.Emit("open", "open " + Utf8(choice.device) + ": " + FormatCode(r), v);
    return r;
}

BRIMAPI_RESULT Session::Close() {
    if (!handle_) return BRIMAPI_S_OK;
    BRIMAPI_RESULT r = BRIMAPI_CloseHandle(handle_);
    handle_ = nullptr;
    context_.PrintTrace();
    context_.out.Emit("close", "close: " + FormatCode(r), Value::Object().Add("result", Value::Code(r)));
    return r;
}

namespace {

// Results after which the record holds what the reply carried.
bool ReplyWasWritten(BRIMAPI_RESULT r) {
    return BRIMAPI_SUCCEEDED(r) || r == BRIMAPI_E_REPLY_ERROR || r == BRIMAPI_E_NOT_ACCEPTED ||
           r == BRIMAPI_E_DATA_00;
}

}  // namespace

BRIMAPI_RESULT SendAndPrint(Context &context, BRIMAPI_HANDLE handle, RequestRecord &record,
                            uint32_t option) {
    const Message &message = record.message();
    BRIMAPI_RESULT r = BRIMAPI_SendMessage(handle, record.data(), option);
    context.PrintTrace();
    Value v = Value::Object();
    v.Add("message", Value::Text(MessageIdText(message.id)));
    v.Add("result", Value::Code(r));
    // Decoding must come before BRIMAPI_FreeMessage, which releases data the record points at.
    if (ReplyWasWritten(r) && !message.fields.empty()) v.Add("reply", DecodeFields(message, record.data()));
    // BRIMAPI_FreeMessage releases what the reply converter hung from the
    // record; strings that no releaser owns are freed by the record itself.
    BRIMAPI_RESULT freed = BRIMAPI_FreeMessage(handle, record.data());
    // A failed release is added to the output but does not change the returned result, which stays
    // that of the send.
    if (BRIMAPI_FAILED(freed)) v.Add("free_result", Value::Code(freed));
    record.FreeCallerStrings();
    context.out.Emit("reply", "reply " + MessageIdText(message.id) + ": " + FormatCode(r), v);
    return r;
}

}  // namespace brimctl
