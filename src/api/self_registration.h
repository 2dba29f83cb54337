// DllRegisterServer / DllUnregisterServer: the library's own path in the
// product's registry key, value "BRIMAPI64". Every failure is silent.
#pragma once

#include <windows.h>

#include "common/product_key.h"

namespace brim {

HRESULT RegisterLibraryPath(HMODULE module) noexcept;
HRESULT UnregisterLibraryPath() noexcept;

}  // namespace brim
