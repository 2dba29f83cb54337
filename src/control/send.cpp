// Sending a request record and writing the reply into it, through the one
// path of every request to the service; freeing what the reply converter
// allocated inside a record.
#include "codec/marshal.h"
#include "codec/message_table.h"
#include "codec/msg_base.h"
#include "common/guard.h"
#include "common/owners.h"
#include "common/trace.h"
#include "common/validate.h"
#include "control/brim_control.h"
#include "control/service_codes.h"

namespace brim {

namespace {

// The row of a record, read through a pointer the caller handed in. A
// record that cannot be read ends the call with BRIMAPI_E_UNEXPECTED, as
// reading it would have; false then, and *row is left alone.
bool RowOf(void *record, const MessageConverterRow **row) {
    if (!IsReadable(record, sizeof(RecordHeader))) return false;
    *row = FindMessageRow(static_cast<const RecordHeader *>(record)->id);
    return true;
}

bool Present(const void *function) { return IsValidPointer(function); }

}  // namespace

HRESULT CBRIMControl::Send(void *record, uint32_t option) {
    // Each refusal returns its code: a caller's mistake is no exception.
    if (!HasServicePointer()) return Hr(BRIMAPI_E_NOT_CONNECTED);
    const MessageConverterRow *row = nullptr;
    if (!RowOf(record, &row)) return kUnexpected;
    // Only request rows can be sent; anything else is refused before the
    // service sees it.
    if (row == nullptr || !Present(reinterpret_cast<const void *>(row->reply)) ||
        !Present(reinterpret_cast<const void *>(row->main)))
        return Hr(BRIMAPI_E_INVALID_PARAMETER);
    const auto resource = static_cast<uint16_t>((static_cast<const RecordHeader *>(record)->id >> 8) & 0xFF);

    CMessage message;
    HRESULT r = row->main(&record, message);
    if (FAILED(r)) return r;
    if (message.GetSize() == 0) return Hr(BRIMAPI_E_INVALID_PARAMETER);

    HRESULT replied = S_OK;
    r = SendToService(resource, option, message, &replied);
    // A failure whose translation would read as success is still a failure:
    // no reply was written.
    if (FAILED(r)) return ServiceFailure(r, kUnexpected);
    if (FAILED(replied)) return replied;
    if (Present(reinterpret_cast<const void *>(row->reply))) return row->reply(&record, message);
    return replied;
}

HRESULT CBRIMControl::SendToService(uint16_t resource, uint32_t option, CMessage &message, HRESULT *replied) {
    const uint8_t type = message.GetMessageType();
    const uint8_t replyType = message.GetReplyType();
    UniqueVariant reply;
    HRESULT r;
    {
        UniqueVariant request;
        r = BytesToVariant(request.get(), static_cast<uint32_t>(message.GetSize()), message.GetData());
        if (SUCCEEDED(r)) {
            VARIANT *replySlot = reply.put();
            r = CallService([&](IBrimService *service) {
                return service->Send(4, resource, type, replyType, request.get(), replySlot, 0, option);
            });
        }
    }
    BRIM_TRACE_STEP("service.Send", r, trace::Hex("resource", resource), trace::Hex("message_type", type));
    BRIM_TRACE(trace::kWire, trace::event::kWireSend, trace::Hex("resource", resource), trace::Hex("message_type", type),
               trace::Hex("reply_type", replyType), trace::Hex("option", option),
               trace::Bytes("request", message.GetData(), message.GetSize()), trace::Code("result", r),
               trace::VariantBytes("reply", SUCCEEDED(r) ? reply.get() : nullptr));
    message.Reset();
    if (FAILED(r)) return r;

    // The reply goes from the array straight into the message: no temporary
    // copy of the wire bytes to allocate, wipe and free.
    message.SetMessageType(replyType);
    *replied = AppendVariantBytes(reply.get(), message);
    return r;
}

HRESULT CBRIMControl::Free(void *record) {
    const MessageConverterRow *row = nullptr;
    if (!RowOf(record, &row)) return kUnexpected;
    if (row != nullptr && Present(reinterpret_cast<const void *>(row->release))) return row->release(record);
    return S_OK;
}

}  // namespace brim
