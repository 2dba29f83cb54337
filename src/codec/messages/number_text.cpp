/*
 * Rewrites a number in place as "+" and its digit units when its type has the international bit.
 */
#include "codec/messages/number_text.h"

#include <string>

#include "codec/msg_base.h"
#include "common/guard.h"
#include "common/result.h"
#include "common/validate.h"

namespace brim::codec {

HRESULT NormaliseNumber(BSTR *field, uint8_t numberType) noexcept {
    return Guarded([&]() -> HRESULT {
        THROW_HR_IF(BRIMAPI_E_INVALID_POINTER, !IsWritable(field, sizeof(*field)));
        const BSTR text = *field;
        if ((numberType & kInternationalNumber) == 0 || text == nullptr) return S_OK;

        const UINT length = ::SysStringLen(text);
        std::wstring digits;
        // The scan ends at the first "+": "0049+12" gives "+0049", while "+49" yields no digits
        // and stays as it is.
        for (UINT i = 0; i < length && text[i] != L'+'; ++i) {
            if (text[i] >= 0x30 && text[i] <= 0x3F) {
                if (digits.empty()) digits.reserve(length + 1), digits.push_back(L'+');
                digits.push_back(text[i]);
            }
        }
        if (digits.empty()) return S_OK;

        // Allocated before the old text is freed, so a failure leaves *field valid and unchanged.
        BSTR replaced = ::SysAllocStringLen(digits.data(), static_cast<UINT>(digits.size()));
        if (replaced == nullptr) ThrowOutOfMemory();
        ::SysFreeString(text);
        *field = replaced;
        return S_OK;
    });
}

}  // namespace brim::codec
