#include "codec/messages/resource_10.h"

#include <algorithm>
#include <vector>

#include "codec/messages/converter_support.h"
#include "common/guard.h"
#include "common/owners.h"

namespace brim::codec::r10 {

namespace {

constexpr uint8_t kResource = 0x10;
constexpr uint16_t kStatusBlock = 0;
constexpr uint16_t kDataBlock = 2;
constexpr uint16_t kEntryBlock = 3;
constexpr uint16_t kValueBlock = 4;
constexpr uint32_t kPartSize = 12;

// The two records share one layout.
static_assert(sizeof(BRIMAPI_Msg1001) == sizeof(BRIMAPI_Msg1002));
static_assert(offsetof(BRIMAPI_Msg1001, entries) == offsetof(BRIMAPI_Msg1002, entries));
using ListRecord = BRIMAPI_Msg1001;

// An entry being read, with owners for its two texts.
struct PendingEntry {
    ListEntry fields{};
    UniqueBstr first;
    UniqueBstr second;
};

// The record's copy of a text read from the wire: the string itself when a
// copy up to its first NUL (AllocBstr) would be the same, else that copy.
BSTR RecordText(UniqueBstr &text) {
    BSTR s = text.get();
    if (s != nullptr && ::SysStringLen(s) == static_cast<UINT>(::lstrlenW(s))) return text.release();
    return AllocBstr(s);
}

void ReadEntry(CSubBlock &block, PendingEntry &entry) {
    ListEntry &e = entry.fields;
    e.size = sizeof(ListEntry);
    e.partSize = kPartSize;
    e.firstNumber = block.ReadDword();
    e.firstByte = block.ReadByte();
    e.secondByte = block.ReadByte();
    for (int i = 4; i >= 0; --i) e.partValues[i] = block.ReadByte();  // they travel in reverse
    e.partValue0 = block.ReadWord();
    e.secondNumber = block.ReadDword();
    e.thirdNumber = block.ReadDword();
    e.fourthNumber = block.ReadDword();
    const uint16_t firstUnits = block.ReadWord();
    const uint16_t secondUnits = block.ReadWord();
    entry.first.reset(block.ReadWordString(firstUnits));
    entry.second.reset(block.ReadWordString(secondUnits));
}

template <class Record>
HRESULT ListRequest(void **slot, CMessage &message, bool withBlock) {
    return Guarded([&] {
        RequestRecord<Record>(slot);
        SetHeader(message, kResource, 2, 3);
        if (withBlock) {
            message.WriteWord(1);
            message.WriteWord(1);  // sub-block 1, header alone
            message.WriteWord(4);
        } else {
            message.WriteWord(0);
        }
    });
}

}  // namespace

HRESULT Request1001(void **slot, CMessage &message) { return ListRequest<BRIMAPI_Msg1001>(slot, message, false); }
HRESULT Request1002(void **slot, CMessage &message) { return ListRequest<BRIMAPI_Msg1002>(slot, message, true); }

HRESULT ListReply(void **slot, CMessage &message) {
    return Guarded([&] {
        auto *record = ReplyRecord<ListRecord>(slot);
        HRESULT result = S_OK;
        if (message.GetMessageType() != 3) return result;

        const int32_t start = message.GetPos();
        const uint16_t count = message.ReadWord();
        message.SetPos(start);

        std::vector<PendingEntry> entries;
        entries.reserve(std::min<uint16_t>(count, 64));
        ForEachSubBlock(message, [&](CSubBlock &block) {
            switch (block.GetId()) {
            case kStatusBlock: {
                const uint8_t status = block.ReadByte();
                if (status == 1) result = S_OK;
                else if (status == 0) result = Hr(BRIMAPI_E_NOT_ACCEPTED);
                break;
            }
            case kDataBlock:
                if (count == 2 && result == S_OK) result = Hr(BRIMAPI_E_DATA_00);
                break;
            case kEntryBlock:
                entries.emplace_back();
                ReadEntry(block, entries.back());
                break;
            default:
                break;
            }
        });

        // Without entries the record's count and array stay as they were. An
        // array the record already holds is not freed here: the record may
        // come uninitialised, and freeing what its field happens to point to
        // could free the caller's memory; BRIMAPI_FreeMessage releases each
        // reply before the record is reused.
        if (!entries.empty()) {
            const auto n = static_cast<uint32_t>(entries.size());
            auto *array = static_cast<ListEntry *>(AllocBlock(n * sizeof(ListEntry), nullptr));
            if (array == nullptr) ThrowOutOfMemory();
            for (uint32_t i = 0; i < n; ++i) {
                array[i] = entries[i].fields;
                array[i].firstText = RecordText(entries[i].first);
                array[i].secondText = RecordText(entries[i].second);
            }
            record->entryCount = n;
            record->entries = array;
        }
        return result;
    });
}

HRESULT ReleaseList(void *pointer) {
    return Guarded([&] {
        auto *record = ReleasableRecord<ListRecord>(pointer);
        if (record == nullptr) return;
        ListEntry *entries = record->entries;
        const uint32_t count = record->entryCount;
        if (entries != nullptr && IsReadable(entries, uint64_t{count} * sizeof(ListEntry))) {
            for (uint32_t i = 0; i < count; ++i) {
                FreeBstr(entries[i].secondText);
                FreeBstr(entries[i].firstText);
            }
            FreeBlock(entries, false);
        }
        ::SecureZeroMemory(record, sizeof *record);
    });
}

HRESULT Indication10FF(void **slot, CMessage &message) {
    return Guarded([&] {
        if (message.GetMessageType() != 0xFF) return;
        auto *record = NewIndicationRecord<BRIMAPI_Msg10FF>(slot, BRIMAPI_MSG_10FF);
        message.ReadWord();  // the count is not examined
        if (message.ReadWord() != kValueBlock) return;
        message.ReadWord();  // the length
        record->value = message.ReadByte();
    });
}

}  // namespace brim::codec::r10
