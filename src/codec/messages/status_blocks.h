// The result and status sub-blocks that replies and indications of resource
// 0x04 carry, and the status values they leave in a record.
#pragma once

#include <windows.h>

#include <cstdint>

#include "codec/msg_base.h"

namespace brim::codec {

constexpr uint16_t kResultBlockId = 2;
constexpr uint16_t kStatusBlockId = 23;

constexpr uint16_t kStatusAccepted = 0;
constexpr uint16_t kStatusNotAccepted = 0x0401;  // the result flag said no
constexpr uint16_t kStatusDevice = 0x0400;       // | the status the device reported

// Result sub-block: byte 0 is the value given back (the request's reference),
// byte 1 the flag: 1 accepted, 0 not accepted, others leave the status alone.
void ApplyResultBlock(CSubBlock &block, uint8_t &reference, uint16_t &status);

// Status sub-block: a non-zero status s sets 0x0400 | s and gives
// BRIMAPI_E_REPLY_ERROR; 0 changes nothing and gives S_OK.
HRESULT ApplyStatusBlock(CSubBlock &block, uint16_t &status);

}  // namespace brim::codec
