// DllRegisterServer / DllUnregisterServer: the library's own path in the
// product's registry key, value "BRIMAPI64". Every failure is silent.
#pragma once

#include <windows.h>

namespace brim {

// The product's settings key under HKEY_LOCAL_MACHINE, trailing backslash
// included; shared with the device-management loader.
constexpr wchar_t kProductKeyW[] = L"SOFTWARE\\Quillmark\\API\\";
constexpr char kProductKey[] = "SOFTWARE\\Quillmark\\API\\";

HRESULT RegisterLibraryPath(HMODULE module) noexcept;
HRESULT UnregisterLibraryPath() noexcept;

}  // namespace brim
