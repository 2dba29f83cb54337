// Translation of the device service's failure codes into result codes.
#pragma once

#include <windows.h>

namespace brim {

// Codes from 0x80100000 up to (not reaching) 0x80900000 pass unchanged;
// otherwise the low 16 bits decide.
HRESULT TranslateServiceCode(HRESULT code);

// The result a failed service call reports: its translation, or
// `fallback` where the translation would read as success (low bits 0x3600),
// since a failed call must never be reported as success.
HRESULT ServiceFailure(HRESULT code, HRESULT fallback);

}  // namespace brim
