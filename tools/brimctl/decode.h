// Records to printable values: the reply fields of a request record, and
// whole indication records as the notification thread hands them over.
#pragma once

#include <string>

#include "brimapi.h"
#include "messages.h"
#include "output.h"

namespace brimctl {

// The message's fields read from the record, by name.
Value DecodeFields(const Message &message, const void *record);
// An indication record: its id and size, then its fields; a record of an id
// outside the catalogue shows the header alone.
Value DecodeIndication(const RecordHeader *record);
// "01 02 0A"
std::string HexBytes(const uint8_t *bytes, size_t count);

}  // namespace brimctl
