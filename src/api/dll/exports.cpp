// The exported functions. Each runs its whole body inside the boundary guard:
// a thrown result code becomes the result, anything else BRIMAPI_E_UNEXPECTED.
#include <objbase.h>

#include "api/dll/traced_call.h"
#include "api/handle_registry.h"
#include "api/library.h"
#include "api/module.h"
#include "brimapi.h"
#include "common/guard.h"
#include "common/validate.h"
#include "control/brim_control.h"

using namespace brim;

namespace {

BRIMAPI_RESULT Result(HRESULT hr) { return static_cast<BRIMAPI_RESULT>(hr); }

template <class Body>
BRIMAPI_RESULT Exported(Body &&body) {
    return Result(Guarded(body));
}

// The handle checks every handle function starts with, and the hold on the
// object for the rest of the call. The hold lives outside the guard, so it is
// let go also when a fault ends the call.
template <class Body>
BRIMAPI_RESULT ExportedOnHandle(BRIMAPI_HANDLE handle, Body &&body) {
    HandleHold hold;
    return Exported([&]() -> HRESULT {
        THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, !IsValidPointer(handle));
        hold = HandleRegistry::Hold(handle);
        THROW_HR_IF(BRIMAPI_E_INVALID_HANDLE, !hold);
        // CHandleBase is the first base, so its address is the object's.
        return body(*static_cast<CBRIMControl *>(hold.get()));
    });
}

struct RunExported {
    template <class Body>
    BRIMAPI_RESULT operator()(Body &body) const {
        return Exported(body);
    }
};

struct RunOnHandle {
    BRIMAPI_HANDLE handle;
    template <class Body>
    BRIMAPI_RESULT operator()(Body &body) const {
        return ExportedOnHandle(handle, body);
    }
};

}  // namespace

extern "C" {

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_Initialize(uint32_t version) {
    // The trace settings are read again at every initialisation.
    trace::Reload();
    return TracedCall(
        "BRIMAPI_Initialize", nullptr, RunExported{},
        [&](trace::Line &line, BRIMAPI_RESULT) { line.Add(trace::Number("version", version)); },
        [&] { return InitializeLibrary(version); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_Terminate(void) {
    const BRIMAPI_RESULT r = TracedCall("BRIMAPI_Terminate", nullptr, RunExported{}, [](trace::Line &, BRIMAPI_RESULT) {},
                                        [] { return TerminateLibrary(); });
    // The lines so far on disk; with no user left, the trace's thread on its
    // way out too: the module may be unloaded next.
    trace::Shutdown(g_initCount == 0);
    return r;
}

uint32_t BRIMAPI_CALL BRIMAPI_GetAPIVersion(void) { return BRIMAPI_VERSION; }

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_OpenHandle(const wchar_t *deviceId, uint32_t *media,
                                               BRIMAPI_HANDLE *handle) {
    // The open holds its own object like any call, so a termination on
    // another thread waits for it instead of destroying the object under it.
    // Outside the guard: let go also when a fault ends the call.
    HandleHold self;
    uint32_t mediaIn = 0;
    auto describe = [&](trace::Line &line, BRIMAPI_RESULT r) {
        line.Add(trace::Wide("device", deviceId), trace::Number("media", mediaIn));
        if (BRIMAPI_SUCCEEDED(r)) line.Add(trace::Number("media_selected", *media), trace::Pointer("handle_out", *handle));
    };
    return TracedCall("BRIMAPI_OpenHandle", nullptr, RunExported{}, describe, [&]() -> HRESULT {
        THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, !IsValidPointer(deviceId));
        THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, !IsValidPointer(media));
        mediaIn = *media;  // what was asked for, before the open writes what it chose
        // The handle is written only after the connection is up: an
        // out-pointer that cannot take it would leave a live connection that
        // nobody can close, so it is refused before anything is created.
        THROW_HR_IF(BRIMAPI_E_INVALID_POINTER,
                    !IsValidPointer(handle) || !IsWritable(handle, sizeof *handle));
        // The object registers itself.
        CBRIMControl *control = new CBRIMControl();
        CHandleBase *object = static_cast<CHandleBase *>(control);
        self = HandleRegistry::Hold(object);
        HRESULT hr = control->Open(deviceId, media);
        // A termination during the open has taken the object already; it
        // ends it once this hold is let go.
        if (SUCCEEDED(hr) && !HandleRegistry::Contains(object)) hr = Hr(BRIMAPI_E_NOT_INITIALIZED);
        if (SUCCEEDED(hr)) {
            *handle = object;
            return hr;
        }
        // A failed open is never handed out, so it is destroyed at once: a
        // registry that kept every failed open would grow, and slow every
        // lookup, until the library is terminated.
        CHandleBase *withdrawn = HandleRegistry::Withdraw(object);
        self.reset();
        if (withdrawn != nullptr) withdrawn->Retire(CHandleBase::Ending::DestroyOnly);
        return hr;
    });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_CloseHandle(BRIMAPI_HANDLE handle) {
    return TracedCall("BRIMAPI_CloseHandle", handle, RunExported{}, [](trace::Line &, BRIMAPI_RESULT) {},
                      [&]() -> HRESULT {
        THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, !IsValidPointer(handle));
        // Out of the registry first: from here new calls on the handle are
        // refused, and Retire waits for those in progress.
        CHandleBase *object = HandleRegistry::Withdraw(handle);
        THROW_HR_IF(BRIMAPI_E_INVALID_HANDLE, object == nullptr);
        return object->Retire(CHandleBase::Ending::CloseAndDestroy);
    });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_SendMessage(BRIMAPI_HANDLE handle, void *record,
                                                uint32_t option) {
    return TracedCall(
        "BRIMAPI_SendMessage", handle, RunOnHandle{handle},
        [&](trace::Line &line, BRIMAPI_RESULT) { line.Add(trace::Record(record), trace::Hex("option", option)); },
        [&](CBRIMControl &control) { return control.Send(record, option); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_FreeMessage(BRIMAPI_HANDLE handle, void *record) {
    return TracedCall(
        "BRIMAPI_FreeMessage", handle, RunOnHandle{handle},
        [&](trace::Line &line, BRIMAPI_RESULT) { line.Add(trace::Record(record)); },
        [&](CBRIMControl &control) { return control.Free(record); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotification(BRIMAPI_HANDLE handle, uint32_t action,
                                                         uint32_t messageId) {
    auto describe = [&](trace::Line &line, BRIMAPI_RESULT r) {
        line.Add(trace::Hex("action", action), trace::Hex("message_id", messageId));
        // Both are accepted and do nothing; the trace says so.
        if (BRIMAPI_SUCCEEDED(r) && action != BRIMAPI_NTF_REGISTER && action != BRIMAPI_NTF_UNREGISTER)
            line.Add(trace::Text("ignored", "action is neither BRIMAPI_NTF_REGISTER nor BRIMAPI_NTF_UNREGISTER"));
        else if (BRIMAPI_SUCCEEDED(r) && ((messageId >> 8) & 0xFF) != 0x0B)
            line.Add(trace::Text("ignored", "not an indication of resource 0x0B: nothing sent"));
    };
    return TracedCall("BRIMAPI_RegisterNotification", handle, RunOnHandle{handle}, describe,
                      [&](CBRIMControl &control) { return control.RegisterNotification(action, messageId); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotificationCB(BRIMAPI_HANDLE handle, uint32_t action,
                                                           BRIMAPI_NotifyCallback callback) {
    return TracedCall(
        "BRIMAPI_RegisterNotificationCB", handle, RunOnHandle{handle},
        [&](trace::Line &line, BRIMAPI_RESULT) {
            line.Add(trace::Hex("action", action), trace::Pointer("callback", reinterpret_cast<const void *>(callback)));
        },
        [&](CBRIMControl &control) { return control.RegisterCallback(action, callback); });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotificationIF(BRIMAPI_HANDLE handle, uint32_t action,
                                                           IBrimNotify *object) {
    return TracedCall(
        "BRIMAPI_RegisterNotificationIF", handle, RunOnHandle{handle},
        [&](trace::Line &line, BRIMAPI_RESULT) { line.Add(trace::Hex("action", action), trace::Pointer("object", object)); },
        [&](CBRIMControl &control) { return control.RegisterObject(action, object); });
}

}  // extern "C"
