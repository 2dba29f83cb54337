// Numbers tagged with a number type: a type with bit 0x10 set marks a number
// in international form, which the library gives as "+" and its digits.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>

namespace brim::codec {

constexpr uint8_t kInternationalNumber = 0x10;

// With bit 0x10 of the number type set, replaces *field by "+" followed by
// the units 0x30 to 0x3F found before the first "+" (the old BSTR is freed);
// a text without such units, a null text and other number types stay as
// they are. BRIMAPI_E_INVALID_POINTER for a null or unreadable field; never
// throws (a lack of memory gives BRIMAPI_E_UNEXPECTED).
HRESULT NormaliseNumber(BSTR *field, uint8_t numberType) noexcept;

}  // namespace brim::codec
