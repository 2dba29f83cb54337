/*
 * Sends one byte in the 0x0601 request and gathers up to two words from its reply into a record of
 * the same type, which the release wipes whole. Both indications check the message type before
 * they put a new record in the slot; one takes no values from the body, the other picks up to
 * three by sub-block id.
 */
#include "codec/messages/resource_06.h"

#include "codec/messages/converter_support.h"
#include "common/guard.h"

namespace brim::codec::r06 {

namespace {
constexpr uint8_t kResource = 0x06;
constexpr uint16_t kRequestBlock = 0;  // the 0x0601 request's one sub-block
}  // namespace

HRESULT Request0601(void **slot, CMessage &message) {
    return Guarded([&] {
        const auto *record = RequestRecord<BRIMAPI_Msg0601>(slot);
        SetHeader(message, kResource, 2, 3);
        // Ten bytes are the count word plus a sub-block of 8: id, length and four payload bytes.
        message.Reserve(10);
        message.WriteWord(1);
        CSubBlock block;
        StartSubBlock(block, kRequestBlock);
        const uint8_t payload[4] = {record->requestValue, 0, 0, 0};
        block.WriteBytes(sizeof payload, payload);
        AppendSubBlock(message, block);
    });
}

HRESULT Reply0601(void **slot, CMessage &message) {
    return Guarded([&] {
        auto *record = ReplyRecord<BRIMAPI_Msg0601>(slot);
        // 3 is the second type number Request0601 gives SetHeader, so the two must change
        // together.
        RequireMessageType(message, 3);
        ForEachRawSubBlock(message, [&](uint16_t id) {
            // Ids 2 and 3 fill the same field, so the later one wins.
            if (id == 2 || id == 3) record->firstReplyValue = message.ReadWord();
            else if (id == 4) record->secondReplyValue = message.ReadWord();
        });
    });
}

HRESULT Release0601(void *pointer) {
    return Guarded([&] {
        if (auto *record = ReleasableRecord<BRIMAPI_Msg0601>(pointer)) ::SecureZeroMemory(record, sizeof *record);
    });
}

HRESULT Indication06FE(void **slot, CMessage &message) {
    return Guarded([&] {
        RequireMessageType(message, 0xFE);
        message.ReadWord();  // the count; the sub-blocks are not read
        NewIndicationRecord<BRIMAPI_Msg06FE>(slot, BRIMAPI_MSG_06FE);
    });
}

HRESULT Indication06FF(void **slot, CMessage &message) {
    return Guarded([&] {
        RequireMessageType(message, 0xFF);
        // A body without ids 0, 6 or 7 still yields a record.
        auto *record = NewIndicationRecord<BRIMAPI_Msg06FF>(slot, BRIMAPI_MSG_06FF);
        ForEachRawSubBlock(message, [&](uint16_t id) {
            if (id == 0) record->firstValue = message.ReadByte();
            else if (id == 6) record->secondValue = message.ReadByte();
            else if (id == 7) record->thirdValue = message.ReadDword();
        });
    });
}

}  // namespace brim::codec::r06
