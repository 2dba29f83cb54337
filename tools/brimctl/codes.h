// Names and descriptions of result codes, from the public brimapi_results.h,
// so every result brimctl prints says what it is: a code of the library by
// its name and description, any other code by the system's text.
#pragma once

#include <cstdint>
#include <string>

namespace brimctl {

// The macro name of a result code of brimapi.h, or nullptr.
const char *CodeName(uint32_t code);
// One line: the library's description, else the system's text, else "".
std::string CodeDescription(uint32_t code);
// Success: "0x00000000 BRIMAPI_S_OK". Failure: "0x80100013
// BRIMAPI_E_INVALID_PARAMETER: <description>", or "0x80070490 (<system
// text>)" for a code without a name.
std::string FormatCode(uint32_t code);

}  // namespace brimctl
