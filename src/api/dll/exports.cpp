// The exported functions. Each runs its whole body inside the boundary guard:
// a thrown result code becomes the result, anything else BRIMAPI_E_UNEXPECTED.
#include <objbase.h>

#include "api/dll/traced_call.h"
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

struct RunExported {
    template <class Body>
    BRIMAPI_RESULT operator()(Body &body) const {
        return Exported(body);
    }
};

}  // namespace

extern "C" {

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_Initialize(uint32_t version) {
    // The trace settings are read again at every initialisation.
    trace::Reload();
    return TracedCall(
        "BRIMAPI_Initialize", nullptr, RunExported{},
        [&](trace::Line &line, BRIMAPI_RESULT) { line.Number("version", version); },
        [&] { return InitializeLibrary(version); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_Terminate(void) {
    return TracedCall("BRIMAPI_Terminate", nullptr, RunExported{}, [](trace::Line &, BRIMAPI_RESULT) {},
                      [] { return TerminateLibrary(); });
}

uint32_t BRIMAPI_CALL BRIMAPI_GetAPIVersion(void) { return BRIMAPI_VERSION; }

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_OpenHandle(const wchar_t *deviceId, uint32_t *media,
                                               BRIMAPI_HANDLE *handle) {
    uint32_t mediaIn = 0;
    if (trace::Enabled(trace::kCalls) && IsReadable(media, sizeof *media)) Guarded([&] { mediaIn = *media; });
    auto describe = [&](trace::Line &line, BRIMAPI_RESULT r) {
        line.Wide("device", deviceId).Number("media", mediaIn);
        if (BRIMAPI_SUCCEEDED(r)) line.Number("media_selected", *media).Pointer("handle_out", *handle);
    };
    return TracedCall("BRIMAPI_OpenHandle", nullptr, RunExported{}, describe, [&]() -> HRESULT {
        THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, !IsValidPointer(deviceId));
        THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, !IsValidPointer(media));
        // The handle is written only after the connection is up: an
        // out-pointer that cannot take it would leave a live connection that
        // nobody can close, so it is refused before anything is created.
        THROW_HR_IF(BRIMAPI_E_INVALID_POINTER,
                    !IsValidPointer(handle) || !IsWritable(handle, sizeof *handle));
        // The object registers itself; a failed open leaves it registered
        // (never handed out) until the library is terminated.
        CBRIMControl *control = new CBRIMControl();
        HRESULT hr = control->Open(deviceId, media);
        if (SUCCEEDED(hr)) *handle = static_cast<CHandleBase *>(control);
        return hr;
    });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_CloseHandle(BRIMAPI_HANDLE handle) {
    return TracedCall("BRIMAPI_CloseHandle", handle, RunExported{}, [](trace::Line &, BRIMAPI_RESULT) {},
                      [&]() -> HRESULT {
        CBRIMControl &control = CheckedHandle(handle);
        HRESULT hr = control.Close();
        control.Destroy();
        return hr;
    });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_SendMessage(BRIMAPI_HANDLE handle, void *record,
                                                uint32_t option) {
    return TracedCall(
        "BRIMAPI_SendMessage", handle, RunExported{},
        [&](trace::Line &line, BRIMAPI_RESULT) {
            TraceRecordArgument(line, record);
            line.Hex("option", option);
        },
        [&] { return CheckedHandle(handle).Send(record, option); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_FreeMessage(BRIMAPI_HANDLE handle, void *record) {
    return TracedCall(
        "BRIMAPI_FreeMessage", handle, RunExported{},
        [&](trace::Line &line, BRIMAPI_RESULT) { TraceRecordArgument(line, record); },
        [&] { return CheckedHandle(handle).Free(record); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotification(BRIMAPI_HANDLE handle, uint32_t action,
                                                         uint32_t messageId) {
    auto describe = [&](trace::Line &line, BRIMAPI_RESULT r) {
        line.Hex("action", action).Hex("message_id", messageId);
        // Both are accepted and do nothing; the trace says so.
        if (BRIMAPI_SUCCEEDED(r) && action != BRIMAPI_NTF_REGISTER && action != BRIMAPI_NTF_UNREGISTER)
            line.Text("ignored", "action is neither BRIMAPI_NTF_REGISTER nor BRIMAPI_NTF_UNREGISTER");
        else if (BRIMAPI_SUCCEEDED(r) && ((messageId >> 8) & 0xFF) != 0x0B)
            line.Text("ignored", "not an indication of resource 0x0B: nothing sent");
    };
    return TracedCall("BRIMAPI_RegisterNotification", handle, RunExported{}, describe,
                      [&] { return CheckedHandle(handle).RegisterNotification(action, messageId); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotificationCB(BRIMAPI_HANDLE handle, uint32_t action,
                                                           BRIMAPI_NotifyCallback callback) {
    return TracedCall(
        "BRIMAPI_RegisterNotificationCB", handle, RunExported{},
        [&](trace::Line &line, BRIMAPI_RESULT) {
            line.Hex("action", action).Pointer("callback", reinterpret_cast<const void *>(callback));
        },
        [&] { return CheckedHandle(handle).RegisterCallback(action, callback); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotificationIF(BRIMAPI_HANDLE handle, uint32_t action,
                                                           IBrimNotify *object) {
    return TracedCall(
        "BRIMAPI_RegisterNotificationIF", handle, RunExported{},
        [&](trace::Line &line, BRIMAPI_RESULT) { line.Hex("action", action).Pointer("object", object); },
        [&] { return CheckedHandle(handle).RegisterObject(action, object); });
}

}  // extern "C"
