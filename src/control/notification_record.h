// CNtfData: one queued notification, owning its record from queuing to the
// end of delivery. Its destructor releases the record's contents through the
// row's releaser and frees the record, so items that are never delivered
// (queued after the thread stopped, left at close) are released too.
#pragma once

#include <windows.h>

#include <cstdint>

#include "brimapi.h"

namespace brim {

struct CNtfData {
    explicit CNtfData(RecordHeader *r) : record(r) {}
    ~CNtfData() { ReleaseRecord(); }
    CNtfData(const CNtfData &) = delete;
    CNtfData &operator=(const CNtfData &) = delete;

    // Runs the row's releaser on the record and frees it (without wiping);
    // the releaser's result. Idempotent.
    HRESULT ReleaseRecord();
    // The same for a record whose header delivery has already found
    // readable: the probe is not made twice.
    HRESULT ReleaseReadableRecord();

    RecordHeader *record;
};

// The service-event record: 8 bytes, zero-filled, id 2, size field 0.
RecordHeader *AllocServiceEventRecord();

// An indication record that its converter left behind on failure.
void DiscardRecord(void *record);

}  // namespace brim
