// The table of supported messages: for each message id the converter that
// builds a request body (or allocates and fills an indication record), the
// converter that writes a reply into the caller's record, and the releaser
// that frees what a converter put into a record. Any of the three may be
// absent (null).
//
// Every converter and releaser is a boundary: it never throws; a raised
// result code becomes its result, anything else, and any fault, becomes
// BRIMAPI_E_UNEXPECTED.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "brimapi.h"
#include "codec/msg_base.h"

namespace brim {

// Request rows: the slot holds the caller's record and is never changed.
// Indication rows: the slot holds null; the converter stores the record it
// allocates there before it parses, so whatever it returns the receiver of
// the slot releases the record (row releaser, then FreeBlock without wipe).
using MainConverterFn = HRESULT (*)(void **recordSlot, CMessage &message);
// Writes the reply held by message into the caller's record in the slot.
using ReplyConverterFn = HRESULT (*)(void **recordSlot, CMessage &message);
// Frees what the record holds and clears those fields; the record itself is
// never freed.
using RecordReleaserFn = HRESULT (*)(void *record);

struct MessageConverterRow {
    uint32_t id;
    MainConverterFn main;
    ReplyConverterFn reply;
    RecordReleaserFn release;
};

constexpr size_t kMessageRowCount = 23;
extern const MessageConverterRow MessageConverterTable[kMessageRowCount];

// The first row whose id equals the whole id, or nullptr.
const MessageConverterRow *FindMessageRow(uint32_t id);

}  // namespace brim
