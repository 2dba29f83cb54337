// Resource 0x06: request 0x0601 and indications 0x06FE, 0x06FF. Their bodies
// are written and read straight with the message's word and byte operations.
#pragma once

#include "codec/message_table.h"

namespace brim::codec::r06 {
HRESULT Request0601(void **slot, CMessage &message);
HRESULT Reply0601(void **slot, CMessage &message);
HRESULT Release0601(void *record);
HRESULT Indication06FE(void **slot, CMessage &message);
HRESULT Indication06FF(void **slot, CMessage &message);
}  // namespace brim::codec::r06

namespace brim {
constexpr MessageConverterRow kRow0601{BRIMAPI_MSG_0601, &codec::r06::Request0601, &codec::r06::Reply0601,
                                       &codec::r06::Release0601};
constexpr MessageConverterRow kRow06FE{BRIMAPI_MSG_06FE, &codec::r06::Indication06FE, nullptr, nullptr};
constexpr MessageConverterRow kRow06FF{BRIMAPI_MSG_06FF, &codec::r06::Indication06FF, nullptr, nullptr};
}  // namespace brim
