#include "control/brim_control.h"

namespace brim {

HRESULT CBRIMControl::Open(const wchar_t *, uint32_t *) {
    return Hr(BRIMAPI_E_SERVICE_NOT_AVAILABLE);
}

HRESULT CBRIMControl::Close() { return S_OK; }

HRESULT CBRIMControl::Send(void *, uint32_t) { return Hr(BRIMAPI_E_NOT_CONNECTED); }

HRESULT CBRIMControl::Free(void *) { return S_OK; }

HRESULT CBRIMControl::RegisterCallback(uint32_t, BRIMAPI_NotifyCallback) { return S_OK; }

HRESULT CBRIMControl::RegisterObject(uint32_t, IBrimNotify *) { return S_OK; }

HRESULT CBRIMControl::RegisterNotification(uint32_t, uint32_t) {
    return Hr(BRIMAPI_E_NOT_CONNECTED);
}

}  // namespace brim
