#include "codec/messages/resource_0c.h"

#include "codec/messages/converter_support.h"
#include "common/guard.h"
#include "common/owners.h"

namespace brim::codec::r0c {

namespace {

constexpr uint8_t kResource = 0x0C;
constexpr uint16_t kTextBlock = 2;
constexpr uint16_t kValueBlock = 3;
constexpr uint16_t kStatusBlock = 0;
constexpr uint16_t kCodeBlock = 0xFE;

// Sub-block 2: the text's length, a zero word and the text. badPointer is the
// code for a text pointer that cannot be read.
void AppendText(CMessage &message, const wchar_t *text, BRIMAPI_RESULT badPointer) {
    if (!IsReadableString(text)) ThrowResult(Hr(badPointer));
    UniqueBstr copy(AllocBstr(text));
    if (!copy) ThrowOutOfMemory();
    const UINT units = ::SysStringLen(copy.get());
    // An empty text is refused; so is one whose length does not fit the
    // 16-bit count (the count would disagree with the units that follow,
    // and the sub-block would outgrow its length field).
    THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, (units & 0xFFFF) == 0 || units > 0xFFFF);
    CSubBlock block;
    StartSubBlock(block, kTextBlock);
    block.WriteWord(static_cast<uint16_t>(units));
    block.WriteWord(0);
    block.WriteString(copy.get());
    AppendSubBlock(message, block);
}

// Replies of both requests: status sub-block and code sub-block decide the
// result, the last one standing.
HRESULT TextReply(CMessage &message, uint8_t type) {
    return Guarded([&] {
        HRESULT result = S_OK;
        if (message.GetMessageType() != type) return result;
        ForEachRawSubBlock(message, [&](uint16_t id) {
            if (id == kStatusBlock) {
                const uint8_t status = message.ReadByte();
                if (status == 1) result = S_OK;
                else if (status == 0) result = Hr(BRIMAPI_E_NOT_ACCEPTED);
            } else if (id == kCodeBlock) {
                result = static_cast<HRESULT>(message.ReadWord());
            }
        });
        return result;
    });
}

}  // namespace

HRESULT Request0C01(void **slot, CMessage &message) {
    return Guarded([&] {
        const auto *record = RequestRecord<BRIMAPI_Msg0C01>(slot);
        SetHeader(message, kResource, 6, 7);
        message.WriteWord(1);
        AppendText(message, record->text, BRIMAPI_E_INVALID_POINTER);
    });
}

HRESULT Request0C02(void **slot, CMessage &message) {
    return Guarded([&] {
        const auto *record = RequestRecord<BRIMAPI_Msg0C02>(slot);
        SetHeader(message, kResource, 2, 3);
        message.WriteWord(2);
        AppendText(message, record->text, BRIMAPI_E_INVALID_PARAMETER);
        CSubBlock block;
        StartSubBlock(block, kValueBlock);
        block.WriteByte(record->value);
        AppendSubBlock(message, block);
    });
}

// The record receives nothing from these replies.
HRESULT Reply0C01(void **, CMessage &message) { return TextReply(message, 7); }
HRESULT Reply0C02(void **, CMessage &message) { return TextReply(message, 3); }

}  // namespace brim::codec::r0c
