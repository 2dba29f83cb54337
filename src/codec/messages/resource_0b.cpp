/*
 * Converts resource 0x0B between records and messages, centred on a value of nine forms whose kind
 * says how it must be freed. Reply0B01 reads a sub-block through ReadValue into a PendingValue,
 * which owns the value until the record takes it over. Release0B01 later frees it through the same
 * ReleaseValue, so kind and value must stay a matching pair in between. The three indications
 * share ReadIndication and read their fields straight from the message, while the registration
 * functions work on a message without a record.
 */
#include "codec/messages/resource_0b.h"

#include "codec/messages/converter_support.h"
#include "common/guard.h"

#include <initializer_list>
#include <utility>

namespace brim::codec::r0b {

namespace {

constexpr uint8_t kResource = 0x0B;
constexpr uint16_t kRequestBlock = 5;
constexpr uint16_t kRegistrationBlock = 0xFF;

// Value kinds of record 0x0B01 and the reply sub-blocks that carry them.
enum ValueKind : uint16_t {
    kText1 = 1,
    kBytes = 2,
    kText3 = 3,
    kText4 = 4,
    // From here on the kind is one less than the reply's sub-block id: id 6 gives kind 5 and id 10
    // gives kind 9. Ids 1 to 4 equal their kinds.
    kWords = 5,
    kPair = 6,
    kByteValue = 7,
    kTextBlock8 = 8,
    kTextBlock9 = 9,
};

// Frees a value of the given kind when it is set and readable for its form;
// value blocks are wiped. Values of unknown kinds are not the library's.
void ReleaseValue(uint16_t kind, void *value) {
    switch (kind) {
    case kText1:
    case kText3:
    case kText4:
        FreeBstr(static_cast<BSTR>(value));
        break;
    case kBytes:
        if (auto *block = static_cast<BRIMAPI_B01_ByteBlock *>(value); IsReadable(block, sizeof *block)) {
            // The inner bytes go first, because their pointer is lost once the block holding it is
            // wiped and freed.
            FreeBlock(block->bytes, true);
            FreeBlock(block, true);
        }
        break;
    case kWords:
        if (auto *block = static_cast<BRIMAPI_B01_WordsBlock *>(value); IsReadable(block, sizeof *block)) {
            FreeBlock(block->bytes, true);
            FreeBlock(block, true);
        }
        break;
    case kPair:
    case kByteValue:
        // These two forms hold plain values and no inner pointer, so one free is enough.
        FreeBlock(value, true);
        break;
    case kTextBlock8:
    case kTextBlock9:
        if (auto *block = static_cast<BRIMAPI_B01_TextBlock *>(value); IsReadable(block, sizeof *block)) {
            FreeBstr(block->text);
            FreeBlock(block, true);
        }
        break;
    default:
        break;
    }
}

// A value being read: released unless it reaches the record.
class PendingValue {
public:
    ~PendingValue() {
        if (value_ != nullptr) ReleaseValue(kind_, value_);
    }
    uint16_t kind() const { return kind_; }
    // Clearing value_ here keeps the destructor from freeing what the record now owns.
    void *release() { return std::exchange(value_, nullptr); }

    void SetText(uint16_t kind, BSTR text) {
        kind_ = kind;
        // A value already held would be overwritten without being freed, so a PendingValue takes
        // one value in its life.
        value_ = text;
    }
    template <class Block>
    Block *NewBlock(uint16_t kind) {
        auto *block = static_cast<Block *>(AllocBlock(sizeof(Block), nullptr));
        if (block == nullptr) ThrowOutOfMemory();
        kind_ = kind;
        // Owned before its fields are read, so a read that throws midway still frees the block.
        // ReleaseValue then looks at its inner pointer, which therefore has to start out null.
        value_ = block;
        return block;
    }

private:
    uint16_t kind_ = 0;
    void *value_ = nullptr;
};

// Reads the value of a reply sub-block into value; false for ids that carry
// no value.
bool ReadValue(CSubBlock &block, PendingValue &value) {
    switch (block.GetId()) {
    case 1:
    case 3:
    case 4: {
        const uint16_t units = block.ReadWord();
        // For these ids the sub-block id is itself the kind.
        value.SetText(block.GetId(), ReadHeldText(block, units));
        return true;
    }
    case 2: {
        auto *bytes = value.NewBlock<BRIMAPI_B01_ByteBlock>(kBytes);
        bytes->size = sizeof *bytes;
        // The count is one byte here, at most 255; form kWords has a word, at most 65535.
        bytes->count = block.ReadByte();
        bytes->bytes = ReadHeldBytes(block, bytes->count);
        return true;
    }
    case 6: {
        auto *words = value.NewBlock<BRIMAPI_B01_WordsBlock>(kWords);
        words->size = sizeof *words;
        // The fixed words travel ahead of the count, so this order must be kept.
        for (uint16_t &w : words->words) w = block.ReadWord();
        words->count = block.ReadWord();
        words->bytes = ReadHeldBytes(block, words->count);
        return true;
    }
    case 7: {
        auto *pair = value.NewBlock<BRIMAPI_B01_PairBlock>(kPair);
        pair->header.size = sizeof *pair;
        pair->firstValue = block.ReadByte();
        pair->secondValue = block.ReadByte();
        return true;
    }
    case 8: {
        auto *one = value.NewBlock<BRIMAPI_B01_ByteValueBlock>(kByteValue);
        one->header.size = sizeof *one;
        one->value = block.ReadByte();
        return true;
    }
    case 9:
    case 10: {
        // Both ids share one layout, and the kind alone tells them apart afterwards.
        auto *text = value.NewBlock<BRIMAPI_B01_TextBlock>(block.GetId() == 9 ? kTextBlock8 : kTextBlock9);
        text->header.size = sizeof *text;
        for (uint16_t &w : text->values) w = block.ReadWord();
        const uint16_t units = block.ReadWord();
        text->text = ReadHeldText(block, units);
        return true;
    }
    default:
        return false;
    }
}

// Indications 0x0BFD to 0x0BFF: count 1, then the one expected sub-block
// read field by field; any other body leaves the record's header alone.
template <class Record, class Fill>
HRESULT ReadIndication(void **slot, CMessage &message, uint8_t type, uint32_t id,
                       std::initializer_list<uint16_t> blockIds, Fill &&fill) {
    return Guarded([&] {
        // Another message type ends the call without an exception and without a new record, unlike
        // RequireMessageType in Reply0B01.
        if (message.GetMessageType() != type) return;
        // Made before the body is checked, so a wrong count or block id still leaves a record in
        // the slot.
        auto *record = NewIndicationRecord<Record>(slot, id);
        if (message.ReadWord() != 1) return;
        const uint16_t blockId = message.ReadWord();
        bool expected = false;
        for (uint16_t b : blockIds) expected = expected || b == blockId;
        if (!expected) return;
        message.ReadWord();  // the length
        fill(*record);
    });
}

}  // namespace

HRESULT Request0B01(void **slot, CMessage &message) {
    return Guarded([&] {
        const auto *record = RequestRecord<BRIMAPI_Msg0B01>(slot);
        // Kinds 1 to 9 travel as 0 to 8. The record keeps the caller's kind,
        // so a send that fails can be repeated with the same record.
        const uint16_t kind = record->kind;
        // Kind 5 is sent as 4 and kind 9 as 8. Kinds above 9 go out as their low byte: 10 stays
        // 10, 0x0102 becomes 2.
        const uint8_t selector = kind >= 1 && kind <= 9 ? static_cast<uint8_t>(kind - 1) : static_cast<uint8_t>(kind);
        SetHeader(message, kResource, 4, 5);
        // Ten bytes: the count word, then id, length and four payload bytes. The length of 8
        // written below covers the sub-block's own 4-byte header as well.
        message.Reserve(10);
        message.WriteWord(1);
        message.WriteWord(kRequestBlock);
        message.WriteWord(8);
        message.WriteByte(selector);
        message.WriteByte(0);
        message.WriteWord(0);
    });
}

HRESULT Reply0B01(void **slot, CMessage &message) {
    return Guarded([&] {
        auto *record = ReplyRecord<BRIMAPI_Msg0B01>(slot);
        RequireMessageType(message, 5);
        // Whether the value in the record is one this reply stored: only such
        // a value is released when a later sub-block replaces it (what the
        // record held before belongs to the caller).
        bool ownValue = false;
        ForEachSubBlock(message, [&](CSubBlock &block) {
            PendingValue value;
            // Reading comes before the old value is released, so if it throws, the record still
            // holds its earlier kind and value intact.
            const bool carriesValue = ReadValue(block, value);
            // With sub-blocks 6 and then 42, the first stores kind 5 and a words block. The second
            // frees that block while kind is still 5, clears the pointer and leaves kind 42 with a
            // null value. Changing kind before this step would free the block by the wrong form.
            if (ownValue) {
                ReleaseValue(record->kind, record->value.any);
                record->value.any = nullptr;
                ownValue = false;
            }
            if (!carriesValue) {
                record->kind = block.GetId();  // the value stays as it is
                return;
            }
            record->kind = value.kind();
            record->value.any = value.release();
            ownValue = true;
        });
    });
}

HRESULT Release0B01(void *pointer) {
    return Guarded([&] {
        auto *record = ReleasableRecord<BRIMAPI_Msg0B01>(pointer);
        // A null record is an error here, whereas Release0BFF passes over it.
        THROW_HR_IF(BRIMAPI_E_INVALID_POINTER, record == nullptr);
        // The kind picks the way to free, so it must still be the one the reply stored.
        if (IsValidPointer(record->value.any)) ReleaseValue(record->kind, record->value.any);
        ::SecureZeroMemory(record, sizeof *record);
    });
}

HRESULT Indication0BFD(void **slot, CMessage &message) {
    // The expected ids 7, 8 and 9 or 10 are the ones ReadValue uses for the same field layouts in
    // a reply.
    return ReadIndication<BRIMAPI_Msg0BFD>(slot, message, 0xFD, BRIMAPI_MSG_0BFD, {7}, [&](BRIMAPI_Msg0BFD &r) {
        r.firstValue = message.ReadByte();
        r.secondValue = message.ReadByte();
    });
}

HRESULT Indication0BFE(void **slot, CMessage &message) {
    return ReadIndication<BRIMAPI_Msg0BFE>(slot, message, 0xFE, BRIMAPI_MSG_0BFE, {8},
                                           [&](BRIMAPI_Msg0BFE &r) { r.value = message.ReadByte(); });
}

HRESULT Indication0BFF(void **slot, CMessage &message) {
    // Ids 9 and 10 are read alike, and nothing stored here tells which one arrived.
    return ReadIndication<BRIMAPI_Msg0BFF>(slot, message, 0xFF, BRIMAPI_MSG_0BFF, {9, 10}, [&](BRIMAPI_Msg0BFF &r) {
        for (uint16_t &w : r.values) w = message.ReadWord();
        const uint16_t units = message.ReadWord();
        // The record owns this text until Release0BFF frees it.
        r.text = ReadHeldText(message, units);
    });
}

HRESULT Release0BFF(void *pointer) {
    return Guarded([&] {
        // The field takes FreeBstr's result in place of the old pointer; the other fields are not
        // wiped.
        if (auto *record = ReleasableRecord<BRIMAPI_Msg0BFF>(pointer)) record->text = FreeBstr(record->text);
    });
}

}  // namespace brim::codec::r0b

namespace brim {

HRESULT WriteRegistrationRequest(CMessage &message, const uint8_t *types, uint8_t count) {
    return Guarded([&] {
        // A null types pointer is accepted when count is 0; the sub-block then carries just the
        // count byte.
        THROW_HR_IF(BRIMAPI_E_INVALID_POINTER, count != 0 && !IsReadable(types, count));
        codec::SetHeader(message, codec::r0b::kResource, 0, 1);
        message.WriteWord(1);
        CSubBlock block;
        codec::StartSubBlock(block, codec::r0b::kRegistrationBlock);
        // The count goes ahead of the types: three types make a payload of four bytes, 3 and then
        // the types.
        block.WriteByte(count);
        block.WriteBytes(count, types);
        codec::AppendSubBlock(message, block);
    });
}

HRESULT CheckRegistrationReply(CMessage &message) {
    // Looks at the reply type, not the message type, and reads nothing from the body. The 1
    // matches the last number WriteRegistrationRequest gives SetHeader.
    return message.GetReplyType() == 1 ? S_OK : Hr(BRIMAPI_E_INVALID_PARAMETER);
}

}  // namespace brim
