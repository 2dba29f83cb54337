// The product's settings key under HKEY_LOCAL_MACHINE, trailing backslash
// included: the library's own path (self-registration), the path and options
// of the device-management library, and the trace settings all live there.
#pragma once

namespace brim {

#define BRIM_PRODUCT_KEY "SOFTWARE\\Quillmark\\API\\"
inline constexpr char kProductKey[] = BRIM_PRODUCT_KEY;
inline constexpr wchar_t kProductKeyW[] = L"" BRIM_PRODUCT_KEY;
#undef BRIM_PRODUCT_KEY

}  // namespace brim
