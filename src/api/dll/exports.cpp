// The exported functions. Each runs its whole body inside the boundary guard:
// a thrown result code becomes the result, anything else BRIMAPI_E_UNEXPECTED.
#include <objbase.h>

#include "api/handle_registry.h"
#include "api/library.h"
#include "brimapi.h"
#include "common/guard.h"
#include "common/validate.h"
#include "control/brim_control.h"

using namespace brim;

namespace {

BRIMAPI_RESULT Result(HRESULT hr) { return static_cast<BRIMAPI_RESULT>(hr); }

// The handle checks every handle function starts with.
CBRIMControl &CheckedHandle(BRIMAPI_HANDLE handle) {
    THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, !IsValidPointer(handle));
    THROW_HR_IF(BRIMAPI_E_INVALID_HANDLE, !HandleRegistry::Contains(handle));
    // CHandleBase is the first base, so its address is the object's.
    return *static_cast<CBRIMControl *>(static_cast<CHandleBase *>(handle));
}

template <class Body>
BRIMAPI_RESULT Exported(Body &&body) {
    return Result(Guarded(body));
}

}  // namespace

extern "C" {

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_Initialize(uint32_t version) {
    return Exported([&] { return InitializeLibrary(version); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_Terminate(void) {
    return Exported([] { return TerminateLibrary(); });
}

uint32_t BRIMAPI_CALL BRIMAPI_GetAPIVersion(void) { return BRIMAPI_VERSION; }

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_OpenHandle(const wchar_t *deviceId, uint32_t *media,
                                               BRIMAPI_HANDLE *handle) {
    return Exported([&]() -> HRESULT {
        THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, !IsValidPointer(deviceId));
        THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, !IsValidPointer(media));
        THROW_HR_IF(BRIMAPI_E_INVALID_POINTER, !IsValidPointer(handle));
        // The object registers itself; a failed open leaves it registered
        // (never handed out) until the library is terminated.
        CBRIMControl *control = new CBRIMControl();
        HRESULT hr = control->Open(deviceId, media);
        if (SUCCEEDED(hr)) *handle = static_cast<CHandleBase *>(control);
        return hr;
    });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_CloseHandle(BRIMAPI_HANDLE handle) {
    return Exported([&]() -> HRESULT {
        CBRIMControl &control = CheckedHandle(handle);
        HRESULT hr = control.Close();
        control.Destroy();
        return hr;
    });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_SendMessage(BRIMAPI_HANDLE handle, void *record,
                                                uint32_t option) {
    return Exported([&] { return CheckedHandle(handle).Send(record, option); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_FreeMessage(BRIMAPI_HANDLE handle, void *record) {
    return Exported([&] { return CheckedHandle(handle).Free(record); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotification(BRIMAPI_HANDLE handle, uint32_t action,
                                                         uint32_t messageId) {
    return Exported([&] { return CheckedHandle(handle).RegisterNotification(action, messageId); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotificationCB(BRIMAPI_HANDLE handle, uint32_t action,
                                                           BRIMAPI_NotifyCallback callback) {
    return Exported([&] { return CheckedHandle(handle).RegisterCallback(action, callback); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotificationIF(BRIMAPI_HANDLE handle, uint32_t action,
                                                           IBrimNotify *object) {
    return Exported([&] { return CheckedHandle(handle).RegisterObject(action, object); });
}

}  // extern "C"
