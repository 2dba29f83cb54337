// Names of the library's result codes, so every result prints as
// "0x80100013 BRIMAPI_E_INVALID_PARAMETER"; unknown codes print as hex alone.
#pragma once

#include <cstdint>
#include <string>

namespace brimctl {

// The macro name of a result code of brimapi.h, or nullptr.
const char *CodeName(uint32_t code);
// "0x%08X NAME", or "0x%08X" for a code without a name.
std::string FormatCode(uint32_t code);

}  // namespace brimctl
