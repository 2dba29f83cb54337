#include "codec/messages/resource_10.h"

#include <utility>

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

// The record's copy of a text read from the wire: the string itself when a
// copy up to its first NUL (AllocBstr) would be the same, else that copy.
BSTR RecordText(BSTR raw) {
    UniqueBstr text(raw);
    BSTR s = text.get();
    if (s != nullptr && ::SysStringLen(s) == static_cast<UINT>(::lstrlenW(s))) return text.release();
    return AllocBstr(s);
}

// The entry array of one reply, sized by the entry sub-blocks the body holds
// before any of them is read. Until it is handed to the record it owns the
// block and the texts of the entries filled so far.
class EntryArray {
public:
    explicit EntryArray(uint32_t capacity) : capacity_(capacity) {
        if (capacity_ == 0) return;
        entries_ = static_cast<ListEntry *>(AllocBlock(capacity_ * static_cast<uint32_t>(sizeof(ListEntry)), nullptr));
        if (entries_ == nullptr) ThrowOutOfMemory();
    }
    ~EntryArray() {
        if (entries_ == nullptr) return;
        for (uint32_t i = 0; i < used_; ++i) {
            FreeBstr(entries_[i].secondText);
            FreeBstr(entries_[i].firstText);
        }
        FreeBlock(entries_, false);
    }
    EntryArray(const EntryArray &) = delete;
    EntryArray &operator=(const EntryArray &) = delete;

    // The next zeroed entry; null once the counted entries are filled.
    ListEntry *Next() { return used_ < capacity_ ? &entries_[used_++] : nullptr; }
    uint32_t size() const { return used_; }
    ListEntry *release() { return std::exchange(entries_, nullptr); }

private:
    ListEntry *entries_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t used_ = 0;
};

void ReadEntry(CSubBlock &block, ListEntry &e) {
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
    e.firstText = RecordText(ReadHeldText(block, firstUnits));
    e.secondText = RecordText(ReadHeldText(block, secondUnits));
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

        // Sized by what arrived: one entry per entry sub-block the body
        // holds, each at least a header's worth of bytes.
        EntryArray entries(CountSubBlocks(message, kEntryBlock));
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
                if (ListEntry *entry = entries.Next()) ReadEntry(block, *entry);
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
        if (entries.size() != 0) {
            record->entryCount = entries.size();
            record->entries = entries.release();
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
