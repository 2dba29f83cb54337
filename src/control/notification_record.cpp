#include "control/notification_record.h"

#include "codec/message_table.h"
#include "codec/record_memory.h"
#include "common/validate.h"

namespace brim {

namespace {
// The record's header has been found readable.
HRESULT ReleaseAndFreeReadable(void *record) {
    HRESULT r = S_OK;
    const MessageConverterRow *row = FindMessageRow(static_cast<RecordHeader *>(record)->id);
    if (row != nullptr && IsValidPointer(reinterpret_cast<const void *>(row->release)))
        r = row->release(record);
    FreeBlock(record, false);
    return r;
}

HRESULT ReleaseAndFree(void *record) {
    if (!IsReadable(record, sizeof(RecordHeader))) return S_OK;
    return ReleaseAndFreeReadable(record);
}
}  // namespace

HRESULT CNtfData::ReleaseRecord() {
    void *r = record;
    record = nullptr;
    return ReleaseAndFree(r);
}

HRESULT CNtfData::ReleaseReadableRecord() {
    void *r = record;
    record = nullptr;
    return r != nullptr ? ReleaseAndFreeReadable(r) : S_OK;
}

RecordHeader *AllocServiceEventRecord() {
    auto *record = static_cast<RecordHeader *>(AllocBlock(sizeof(RecordHeader), nullptr));
    if (record != nullptr) record->id = BRIMAPI_SERVICE_EVENT_ID;
    return record;
}

void DiscardRecord(void *record) { ReleaseAndFree(record); }

}  // namespace brim
