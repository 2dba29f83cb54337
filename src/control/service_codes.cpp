#include "control/service_codes.h"

#include <cstdint>

#include "brimapi.h"
#include "common/result.h"

namespace brim {

HRESULT TranslateServiceCode(HRESULT code) {
    const auto value = static_cast<uint32_t>(code);
    if (value >= 0x80100000u && value < 0x80900000u) return code;
    switch (value & 0xFFFFu) {
    case 0x3600: return S_OK;
    case 0x3601: return Hr(BRIMAPI_E_NOT_CONNECTED);
    case 0x3602: return Hr(BRIMAPI_E_SERVICE_08);
    case 0x3603: return Hr(BRIMAPI_E_SERVICE_03);
    case 0x3604: return Hr(BRIMAPI_E_SERVICE_00);
    case 0x3605: return Hr(BRIMAPI_E_SERVICE_08);
    case 0x3606: return Hr(BRIMAPI_E_SERVICE_05);
    case 0x3607: return Hr(BRIMAPI_E_SERVICE_03);
    case 0x3608: return Hr(BRIMAPI_E_NOT_CONNECTED);
    case 0x3609: return Hr(BRIMAPI_E_NOT_CONNECTED);
    case 0x360A: return Hr(BRIMAPI_E_NOT_ACCEPTED);
    case 0x360B: return Hr(BRIMAPI_E_SERVICE_02);
    case 0x360C: return Hr(BRIMAPI_E_NOT_INITIALIZED);
    case 0x360D: return Hr(BRIMAPI_E_NOT_INITIALIZED);
    case 0x360E: return Hr(BRIMAPI_E_SERVICE_0E);
    default: return kUnexpected;
    }
}

HRESULT ServiceFailure(HRESULT code, HRESULT fallback) {
    HRESULT translated = TranslateServiceCode(code);
    return FAILED(translated) ? translated : fallback;
}

}  // namespace brim
