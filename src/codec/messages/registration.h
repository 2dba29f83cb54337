// The notification-registration exchange of resource 0x0B: tells the device
// which indication message types of the resource it is to send.
#pragma once

#include <windows.h>

#include <cstdint>

#include "codec/msg_base.h"

namespace brim {

// Sets the message's header (resource 0x0B, type 0, reply type 1) and writes
// the body: count 1, sub-block 0xFF holding count and the types.
// BRIMAPI_E_INVALID_POINTER when count types cannot be read; never throws.
HRESULT WriteRegistrationRequest(CMessage &message, const uint8_t *types, uint8_t count);

// BRIMAPI_E_INVALID_PARAMETER when the message's reply type is not 1; the
// reply's body is not used.
HRESULT CheckRegistrationReply(CMessage &message);

}  // namespace brim
