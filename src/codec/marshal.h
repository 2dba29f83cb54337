// Message bodies to and from the one-dimensional byte SAFEARRAYs that the
// device service takes and gives (VT_ARRAY | VT_UI1 VARIANTs).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>

#include "codec/msg_base.h"

namespace brim {

// Fills variant with a new byte array holding a copy of size bytes.
// Throws ResultError: BRIMAPI_E_INVALID_POINTER for a null or unreadable
// variant or byte pointer, BRIMAPI_E_OUT_OF_MEMORY when the array cannot be
// made. Otherwise returns the result of SafeArrayAccessData; on a failure
// there the variant is left as it was and the array is destroyed.
HRESULT BytesToVariant(VARIANT *variant, uint32_t size, const uint8_t *bytes);

// Copies the bytes of a byte-array VARIANT into a new block that the receiver
// frees with FreeBlock(bytes, true). Throws ResultError:
// BRIMAPI_E_INVALID_POINTER for a null or unreadable variant,
// BRIMAPI_E_INVALID_PARAMETER for another type, no array, or a null or
// unwritable out pointer. Returns BRIMAPI_E_OUT_OF_MEMORY (out pointer null,
// size untouched) when the block cannot be allocated, a failure of
// SafeArrayAccessData unchanged, S_OK otherwise.
HRESULT VariantToBytes(const VARIANT *variant, uint32_t *size, uint8_t **bytes);

// Appends the bytes of a byte-array VARIANT to message, straight from the
// array: no temporary copy of the wire bytes is made, so there is none to
// wipe and free. Checks and results as VariantToBytes (BRIMAPI_E_OUT_OF_MEMORY
// when the message cannot grow).
HRESULT AppendVariantBytes(const VARIANT *variant, CMsgBase &message);

}  // namespace brim
