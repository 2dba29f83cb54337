// The control object behind every handle.
//
// Scaffolding: until the device connection lands, Open reports that the
// device service is not available and the object only registers itself.
#pragma once

#include <cstdint>

#include "api/handle_registry.h"
#include "brimapi.h"
#include "common/result.h"

namespace brim {

class CBRIMControl : public CHandleBase {
public:
    CBRIMControl() = default;
    ~CBRIMControl() override = default;

    HRESULT Open(const wchar_t *deviceId, uint32_t *media);
    HRESULT Close();
    HRESULT Send(void *record, uint32_t option);
    HRESULT Free(void *record);
    HRESULT RegisterCallback(uint32_t action, BRIMAPI_NotifyCallback callback);
    HRESULT RegisterObject(uint32_t action, IBrimNotify *object);
    HRESULT RegisterNotification(uint32_t action, uint32_t messageId);
};

}  // namespace brim
