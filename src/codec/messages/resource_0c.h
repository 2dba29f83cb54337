// Resource 0x0C: requests 0x0C01 and 0x0C02, which send a text; their replies
// only decide the result.
#pragma once

#include "codec/message_table.h"

namespace brim::codec::r0c {
HRESULT Request0C01(void **slot, CMessage &message);
HRESULT Request0C02(void **slot, CMessage &message);
HRESULT Reply0C01(void **slot, CMessage &message);
HRESULT Reply0C02(void **slot, CMessage &message);
}  // namespace brim::codec::r0c

namespace brim {
constexpr MessageConverterRow kRow0C01{BRIMAPI_MSG_0C01, &codec::r0c::Request0C01, &codec::r0c::Reply0C01, nullptr};
constexpr MessageConverterRow kRow0C02{BRIMAPI_MSG_0C02, &codec::r0c::Request0C02, &codec::r0c::Reply0C02, nullptr};
}  // namespace brim
