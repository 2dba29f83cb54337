// Resource 0x0B: request 0x0B01 with its nine value kinds and indications
// 0x0BFD, 0x0BFE, 0x0BFF (the registration exchange is in registration.h).
#pragma once

#include "codec/message_table.h"
#include "codec/messages/registration.h"

namespace brim::codec::r0b {
HRESULT Request0B01(void **slot, CMessage &message);
HRESULT Reply0B01(void **slot, CMessage &message);
HRESULT Release0B01(void *record);
HRESULT Indication0BFD(void **slot, CMessage &message);
HRESULT Indication0BFE(void **slot, CMessage &message);
HRESULT Indication0BFF(void **slot, CMessage &message);
HRESULT Release0BFF(void *record);
}  // namespace brim::codec::r0b

namespace brim {
constexpr MessageConverterRow kRow0B01{BRIMAPI_MSG_0B01, &codec::r0b::Request0B01, &codec::r0b::Reply0B01,
                                       &codec::r0b::Release0B01};
constexpr MessageConverterRow kRow0BFD{BRIMAPI_MSG_0BFD, &codec::r0b::Indication0BFD, nullptr, nullptr};
constexpr MessageConverterRow kRow0BFE{BRIMAPI_MSG_0BFE, &codec::r0b::Indication0BFE, nullptr, nullptr};
// The text of a delivered 0x0BFF record is freed when the library frees it.
constexpr MessageConverterRow kRow0BFF{BRIMAPI_MSG_0BFF, &codec::r0b::Indication0BFF, nullptr,
                                       &codec::r0b::Release0BFF};
}  // namespace brim
