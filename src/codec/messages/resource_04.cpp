/*
 * Converts the messages of resource 0x04 between records and wire bodies. A request converter
 * checks the caller's record first, then writes the header, the sub-block count and the sub-blocks
 * in that order; its reply converter checks the message type and copies sub-block fields into the
 * caller's record. An indication converter checks the type, puts a new zeroed record into the slot
 * and only then parses, so a failure while parsing still leaves a record for the releaser. Request
 * types are even, and each reply type is one higher.
 */
#include "codec/messages/resource_04.h"

#include "codec/messages/converter_support.h"
#include "codec/messages/number_text.h"
#include "codec/messages/status_blocks.h"
#include "codec/messages/text_items.h"
#include "common/guard.h"
#include "common/owners.h"

namespace brim::codec::r04 {

namespace {

constexpr uint8_t kResource = 0x04;
constexpr size_t kMaxNumberUnits = 0xFF;  // the sub-block's count is one byte

// Sub-block ids of this resource's bodies.
constexpr uint16_t kNumberBlock = 6;      // 0x0401 request
constexpr uint16_t kRequestBlock = 8;     // 0x0401 request
constexpr uint16_t kReferenceBlock = 0;   // 0x0402, 0x0403 requests
constexpr uint16_t kOptionBlock = 3;      // 0x0404 request
constexpr uint16_t kOwnNumberBlock = 21;  // 0x0405 reply

// A four-byte payload of one sub-block: a, b, 0, 0.
void AppendPairBlock(CMessage &message, uint16_t id, uint8_t a, uint8_t b) {
    // Adds the sub-block only; the caller has already written the count word at the front of the
    // body and must have counted this one.
    CSubBlock block;
    StartSubBlock(block, id);
    const uint8_t payload[4] = {a, b, 0, 0};
    block.WriteBytes(sizeof payload, payload);
    AppendSubBlock(message, block);
}

// Requests 0x0402 and 0x0403: the reference alone, 0 sent as 1.
template <class Record>
HRESULT ReferenceRequest(void **slot, CMessage &message, uint8_t type) {
    return Guarded([&] {
        const Record *record = RequestRecord<Record>(slot);
        // The reply type follows from the request type: 2 asks for 3 (0x0402) and 4 asks for 5
        // (0x0403).
        SetHeader(message, kResource, type, static_cast<uint8_t>(type + 1));
        message.WriteWord(1);
        // Reference 7 gives the payload 7, 0, 0, 0 and reference 0 gives 1, 0, 0, 0. The
        // substitution is made on the wire alone; the record still holds its 0.
        AppendPairBlock(message, kReferenceBlock, record->reference ? record->reference : 1, 0);
    });
}

// Replies 0x0401 to 0x0404: the result sub-block gives the reference and the
// status, a status sub-block a device status.
template <class Record>
HRESULT ReferenceReply(void **slot, CMessage &message, uint8_t type) {
    return Guarded([&] {
        Record *record = ReplyRecord<Record>(slot);
        // Stands before the first write to the record, so a reply of another type leaves the
        // record as it was.
        RequireMessageType(message, type);
        // A failing status does not end the walk: sub-blocks after it are still applied, and the
        // failure is returned at the end.
        ConversionResult result;
        ForEachSubBlock(message, [&](CSubBlock &block) {
            if (block.GetId() == kResultBlockId) ApplyResultBlock(block, record->reference, record->status);
            else if (block.GetId() == kStatusBlockId) result.Note(ApplyStatusBlock(block, record->status));
        });
        return result.Get();
    });
}

// n UTF-16 units from the payload (null for 0), cut to what it holds.
UniqueBstr ReadText(CSubBlock &block, uint32_t units) { return UniqueBstr(ReadHeldText(block, units)); }

// Item sub-blocks of indications 0x04FA and 0x04FF.
HRESULT AddDetailItem(CSubBlock &block, TextItemList &items) {  // kind 4
    // Two leading bytes put the text at payload offset 2. Where a layout has an odd number of
    // leading bytes, the other readers here skip one, so their texts start at an even offset too.
    const uint8_t detail = block.ReadByte();
    const uint8_t units = block.ReadByte();
    // 0xFF fills the number type, which this sub-block does not carry.
    return items.Add(4, 0xFF, detail, ReadText(block, units), false);
}

// Pointer and count are cleared together, so the record never describes items that are already
// freed. Record must be the exact type, because the size check compares against it.
template <class Record>
HRESULT ReleaseItems(void *pointer) {
    return Guarded([&] {
        Record *record = ReleasableRecord<Record>(pointer);
        if (record == nullptr) return;
        ReleaseTextItems(record->items, record->itemCount);
        record->items = nullptr;
        record->itemCount = 0;
    });
}

}  // namespace

// ---- Requests -------------------------------------------------------------

HRESULT Request0401(void **slot, CMessage &message) {
    return Guarded([&] {
        const auto *record = RequestRecord<BRIMAPI_Msg0401>(slot);
        const TextItem *number = record->number;
        THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !IsReadable(number, sizeof(TextItem)));
        // The text is read up to its terminator, whatever its length prefix
        // says; it is written straight from the caller's string.
        const wchar_t *text = number->text;
        // A null text is accepted and counts as 0 units. Any other text must be readable up to its
        // terminator before lstrlenW walks it.
        if (text != nullptr) THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !IsReadableString(text));
        const UINT units = text != nullptr ? static_cast<UINT>(::lstrlenW(text)) : 0;
        // A longer number would carry a count that disagrees with its units.
        THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, units > kMaxNumberUnits);

        // The message is first touched here, after the last check on the record, so a refused
        // number leaves it unchanged.
        SetHeader(message, kResource, 8, 9);
        // Sized once so that the appends need not grow the message: the count word takes 2 bytes,
        // the pair sub-block 8 (4 of header, 4 of payload), and the second 8 covers the number's
        // header and its two leading bytes. A number of 10 units reserves 2 + 8 + 8 + 20 = 38.
        message.Reserve(2 + 8 + 8 + 2 * units);
        // Must equal the number of sub-blocks appended below, since a reader of the body stops at
        // this count.
        message.WriteWord(2);
        AppendPairBlock(message, kRequestBlock, record->reference, record->option);
        CSubBlock block;
        StartSubBlock(block, kNumberBlock);
        block.WriteByte(number->numberType);
        // The cast loses nothing after the length check: 255 still fits, while 256 would have
        // become 0.
        block.WriteByte(static_cast<uint8_t>(units));
        block.WriteString(text);
        AppendSubBlock(message, block);
    });
}

HRESULT Request0402(void **slot, CMessage &message) {
    return ReferenceRequest<BRIMAPI_Msg0402>(slot, message, 2);
}

HRESULT Request0403(void **slot, CMessage &message) {
    return ReferenceRequest<BRIMAPI_Msg0403>(slot, message, 4);
}

HRESULT Request0404(void **slot, CMessage &message) {
    return Guarded([&] {
        const auto *record = RequestRecord<BRIMAPI_Msg0404>(slot);
        SetHeader(message, kResource, 6, 7);
        message.WriteWord(1);
        // Unlike the requests that send a reference alone, a reference of 0 goes out as 0 here.
        AppendPairBlock(message, kOptionBlock, record->reference, record->option);
    });
}

HRESULT Request0405(void **slot, CMessage &message) {
    return Guarded([&] {
        // Called for its checks alone: no field of the record is sent, but an unreadable record or
        // a wrong size still raises.
        RequestRecord<BRIMAPI_Msg0405>(slot);
        SetHeader(message, kResource, 10, 11);
        message.WriteWord(0);
    });
}

// ---- Replies --------------------------------------------------------------

HRESULT Reply0401(void **slot, CMessage &message) {
    // The type passed here and in the next three converters is the reply type that the matching
    // request put into its header.
    return ReferenceReply<BRIMAPI_Msg0401>(slot, message, 9);
}
HRESULT Reply0402(void **slot, CMessage &message) {
    return ReferenceReply<BRIMAPI_Msg0402>(slot, message, 3);
}
HRESULT Reply0403(void **slot, CMessage &message) {
    return ReferenceReply<BRIMAPI_Msg0403>(slot, message, 5);
}
HRESULT Reply0404(void **slot, CMessage &message) {
    return ReferenceReply<BRIMAPI_Msg0404>(slot, message, 7);
}

HRESULT Reply0405(void **slot, CMessage &message) {
    return Guarded([&] {
        auto *record = ReplyRecord<BRIMAPI_Msg0405>(slot);
        RequireMessageType(message, 11);
        ConversionResult result;
        // A number this reply stored is freed when a later one replaces it;
        // what the record held before the reply is the caller's.
        BSTR stored = nullptr;
        // With several number sub-blocks in one reply, the last one stands.
        ForEachSubBlock(message, [&](CSubBlock &block) {
            if (block.GetId() == kOwnNumberBlock) {
                // The payload is six info bytes, the unit count and one skipped byte, so the text
                // starts at offset 8.
                uint8_t info[6];
                for (uint8_t &b : info) b = block.ReadByte();
                const uint8_t units = block.ReadByte();
                block.Skip(1);
                // A count beyond the payload is cut: 20 units claimed with 6 bytes left gives 3
                // units.
                BSTR number = ReadHeldText(block, units);
                // Info byte 4 is the number type: with bit 0x10 set, "4912" becomes "+4912". If
                // this fails, the number is kept as read and stored all the same, and the failure
                // is returned.
                result.Note(NormaliseNumber(&number, info[4]));
                // The record is changed only after the text has been read, because that read can
                // throw for lack of memory; the record then keeps its earlier number and info
                // bytes as a matching pair.
                for (int i = 0; i < 6; ++i) record->infoBytes[i] = info[i];
                // record->number still points at this string, so it has to be replaced right after
                // the free. Only strings made in this call are ever in stored.
                if (stored != nullptr) FreeBstr(stored);
                record->number = stored = number;
                record->status = kStatusAccepted;
            } else if (block.GetId() == kStatusBlockId) {
                result.Note(ApplyStatusBlock(block, record->status));
            }
        });
        return result.Get();
    });
}

// ---- Request releaser -----------------------------------------------------

HRESULT Release0401(void *pointer) {
    return Guarded([&] {
        auto *record = ReleasableRecord<BRIMAPI_Msg0401>(pointer);
        if (record == nullptr) return;
        TextItem *number = record->number;
        if (IsReadable(number, sizeof(TextItem))) {
            // The text goes first because its pointer lives in the item. The record is then zeroed
            // whole, size field included, so a second call fails the size check and frees nothing
            // twice.
            FreeBstr(number->text);
            FreeBlock(number, false);
        }
        ::SecureZeroMemory(record, sizeof *record);
    });
}

// ---- Indications ----------------------------------------------------------

HRESULT Indication04F7(void **slot, CMessage &message) {
    // Its sub-blocks (22 and a status) carry nothing the record keeps, and a
    // device status does not stop this indication.
    return Guarded([&] {
        // Checked before anything is allocated, so a message of another type leaves the slot as it
        // was.
        RequireMessageType(message, 0xF7);
        NewIndicationRecord<BRIMAPI_Msg04F7>(slot, BRIMAPI_MSG_04F7);
    });
}

HRESULT Indication04FA(void **slot, CMessage &message) {
    return Guarded([&] {
        RequireMessageType(message, 0xFA);
        auto *record = NewIndicationRecord<BRIMAPI_Msg04FA>(slot, BRIMAPI_MSG_04FA);
        ConversionResult result;
        // Items gather here and reach the record after the walk. If the walk throws, the record
        // keeps the null pointer and zero count it was allocated with.
        TextItemList items;
        ForEachSubBlock(message, [&](CSubBlock &block) {
            switch (block.GetId()) {
            case 8:
                record->infoBytes[0] = block.ReadByte();
                record->infoBytes[1] = block.ReadByte();
                // The payload supplies the first two bytes only; these two get 0xFF, the filler
                // that items use for a missing type or detail.
                record->infoBytes[2] = 0xFF;
                record->infoBytes[3] = 0xFF;
                record->status = kStatusAccepted;
                break;
            case 9:
                result.Note(AddDetailItem(block, items));
                break;
            case 10: {  // kind 5: a number with its type and detail
                const uint8_t type = block.ReadByte();
                const uint8_t detail = block.ReadByte();
                const uint8_t units = block.ReadByte();
                // Three leading bytes and this one put the text at offset 4.
                block.Skip(1);
                result.Note(items.Add(5, type, detail, ReadText(block, units), true));
                break;
            }
            case kStatusBlockId:
                // The failure becomes the result, but later sub-blocks are still read into the
                // record.
                result.Note(ApplyStatusBlock(block, record->status));
                break;
            default:
                break;
            }
        });
        // Done even when a failure was noted, so that the releaser finds the items in the record.
        items.StoreInto(record->items, record->itemCount);
        return result.Get();
    });
}

HRESULT Indication04FC(void **slot, CMessage &message) {
    return Guarded([&] {
        RequireMessageType(message, 0xFC);
        auto *record = NewIndicationRecord<BRIMAPI_Msg04FC>(slot, BRIMAPI_MSG_04FC);
        // Only the first sub-block counts. If its id is not 0, the value and status stay zero,
        // even if a sub-block of id 0 follows.
        ForFirstSubBlock(message, [&](CSubBlock &block) {
            if (block.GetId() != 0) return;
            record->value = block.ReadByte();
            record->status = kStatusAccepted;
        });
    });
}

HRESULT Indication04FD(void **slot, CMessage &message) {
    return Guarded([&] {
        RequireMessageType(message, 0xFD);
        auto *record = NewIndicationRecord<BRIMAPI_Msg04FD>(slot, BRIMAPI_MSG_04FD);
        // Walks the whole body, so of two sub-blocks with id 0 the later value stands.
        ForEachSubBlock(message, [&](CSubBlock &block) {
            if (block.GetId() == 0) {
                record->value = block.ReadByte();
                record->status = kStatusAccepted;
            } else if (block.GetId() == kStatusBlockId) {
                ApplyStatusBlock(block, record->status);  // delivered all the same
            }
        });
    });
}

HRESULT Indication04FE(void **slot, CMessage &message) {
    return Guarded([&] {
        RequireMessageType(message, 0xFE);
        auto *record = NewIndicationRecord<BRIMAPI_Msg04FE>(slot, BRIMAPI_MSG_04FE);
        ConversionResult result;
        // The one sub-block looked at brings either the values or a device status, so a single
        // message never sets both.
        ForFirstSubBlock(message, [&](CSubBlock &block) {
            if (block.GetId() == 3) {
                record->values[0] = block.ReadByte();
                record->values[1] = block.ReadByte();
                record->status = kStatusAccepted;
            } else if (block.GetId() == kStatusBlockId) {
                result.Note(ApplyStatusBlock(block, record->status));
            }
        });
        return result.Get();
    });
}

HRESULT Indication04FF(void **slot, CMessage &message) {
    return Guarded([&] {
        RequireMessageType(message, 0xFF);
        auto *record = NewIndicationRecord<BRIMAPI_Msg04FF>(slot, BRIMAPI_MSG_04FF);
        ConversionResult result;
        TextItemList items;
        ForEachSubBlock(message, [&](CSubBlock &block) {
            switch (block.GetId()) {
            case 4:
                // Stays 0 when no sub-block 4 arrives, which tells absent bytes from zero ones. A
                // payload that is too short still gives 8, with zeros for the bytes it lacks.
                record->infoSize = 8;
                for (uint8_t &b : record->infoBytes) b = block.ReadByte();
                record->status = kStatusAccepted;
                break;
            case 5:    // kind 2: a text without type or detail
            case 7: {  // kind 3: the same form
                const uint8_t units = block.ReadByte();
                block.Skip(1);
                // Both ids share one layout, so only the kind tells them apart afterwards: id 5
                // gives 2 and id 7 gives 3.
                const uint16_t kind = block.GetId() == 5 ? 2 : 3;
                result.Note(items.Add(kind, 0xFF, 0xFF, ReadText(block, units), false));
                break;
            }
            case 6: {  // kind 1: a number with its type
                // The type byte and the unit count already put the text at offset 2, so nothing is
                // skipped.
                const uint8_t type = block.ReadByte();
                const uint8_t units = block.ReadByte();
                // The last argument is true for the two kinds that carry a number type, 1 here and
                // 5 in 0x04FA.
                result.Note(items.Add(1, type, 0xFF, ReadText(block, units), true));
                break;
            }
            case 9:
                result.Note(AddDetailItem(block, items));
                break;
            case kStatusBlockId:
                result.Note(ApplyStatusBlock(block, record->status));
                break;
            default:
                break;
            }
        });
        // As in 0x04FA, a noted failure does not keep the items out of the record.
        items.StoreInto(record->items, record->itemCount);
        return result.Get();
    });
}

// ---- Indication releasers -------------------------------------------------

HRESULT ReleaseNothing(void *) { return S_OK; }

// Each record type needs its own instance, since a record whose size field differs from the type's
// size is passed over.
HRESULT ReleaseItems04FA(void *record) { return ReleaseItems<BRIMAPI_Msg04FA>(record); }
HRESULT ReleaseItems04FF(void *record) { return ReleaseItems<BRIMAPI_Msg04FF>(record); }

HRESULT ReleaseValue04FC(void *pointer) {
    return Guarded([&] {
        // The converter puts no allocated memory into this record, so only the value is cleared;
        // size, id and status stay.
        if (auto *record = ReleasableRecord<BRIMAPI_Msg04FC>(pointer)) record->value = 0;
    });
}

HRESULT ReleaseValue04FD(void *pointer) {
    return Guarded([&] {
        if (auto *record = ReleasableRecord<BRIMAPI_Msg04FD>(pointer)) record->value = 0;
    });
}

HRESULT ReleaseValues04FE(void *pointer) {
    return Guarded([&] {
        if (auto *record = ReleasableRecord<BRIMAPI_Msg04FE>(pointer)) {
            // Both bytes are plain values with nothing to free; the record itself is left for the
            // receiver of the slot to free.
            record->values[0] = 0;
            record->values[1] = 0;
        }
    });
}

}  // namespace brim::codec::r04
