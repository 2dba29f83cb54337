// The exported functions. Each runs its whole body inside the boundary guard:
// a thrown result code becomes the result, anything else BRIMAPI_E_UNEXPECTED.
// A check the caller's arguments fail (a null or unknown handle, a pointer
// that cannot be read) is an ordinary answer, not an accident: it returns its
// code. Raising it would cost a refused call several times a whole send,
// since the platform's exception dispatch walks and unwinds every frame.
#include <objbase.h>

#include "api/dll/traced_call.h"
#include "handle/handle_registry.h"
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

// The first handle check looks at the address part of the value only: the
// generation above it is no address.
bool HandleAddressIsValid(BRIMAPI_HANDLE handle) { return IsValidPointer(CHandleBase::AddressOf(handle)); }

// The handle checks every handle function starts with, and the reference on
// the object for the rest of the call. The reference lives outside the guard,
// so it is let go also when a fault ends the call.
template <class Body>
BRIMAPI_RESULT ExportedOnHandle(BRIMAPI_HANDLE handle, Body &&body) {
    HandleRef object;
    return Exported([&]() -> HRESULT {
        if (!HandleAddressIsValid(handle)) return Hr(BRIMAPI_E_INVALID_PARAMETER);
        object = HandleRegistry::Lookup(handle);
        if (!object) return Hr(BRIMAPI_E_INVALID_HANDLE);
        return body(*static_cast<CBRIMControl *>(object.get()));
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
    // The trace settings are read again at every initialisation that counts
    // a user. A refused one changes nothing, the trace included, and costs
    // no more than any other refused call (reading the settings takes the
    // time of dozens of sends).
    if (version == BRIMAPI_VERSION) trace::Reload();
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
    trace::Shutdown(InitCount() == 0);
    return r;
}

uint32_t BRIMAPI_CALL BRIMAPI_GetAPIVersion(void) { return BRIMAPI_VERSION; }

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_OpenHandle(const wchar_t *deviceId, uint32_t *media,
                                               BRIMAPI_HANDLE *handle) {
    // The opener's reference: the only one while the object is built. Outside
    // the guard, so it is let go (and the object destroyed) also when a fault
    // ends the call.
    HandleRef opened;
    uint32_t mediaIn = 0;
    auto describe = [&](trace::Line &line, BRIMAPI_RESULT r) {
        line.Add(trace::Wide("device", deviceId), trace::Number("media", mediaIn));
        if (BRIMAPI_SUCCEEDED(r)) line.Add(trace::Number("media_selected", *media), trace::Pointer("handle_out", *handle));
    };
    return TracedCall("BRIMAPI_OpenHandle", nullptr, RunExported{}, describe, [&]() -> HRESULT {
        if (!IsValidPointer(deviceId) || !IsValidPointer(media)) return Hr(BRIMAPI_E_INVALID_PARAMETER);
        mediaIn = *media;  // what was asked for, before the open writes what it chose
        // The handle is written only after the connection is up: an
        // out-pointer that cannot take it would leave a live connection that
        // nobody can close, so it is refused before anything is created.
        if (!IsValidPointer(handle) || !IsWritable(handle, sizeof *handle)) return Hr(BRIMAPI_E_INVALID_POINTER);
        // A termination that ends this period while the open runs makes the
        // publication fail: the open then hands nothing out.
        const uint64_t period = HandleRegistry::Period();
        auto *control = new CBRIMControl();
        opened = HandleRef(control);
        HRESULT hr = control->Open(deviceId, media);
        CHandleBase::Ending ending = CHandleBase::Ending::DestroyOnly;
        if (SUCCEEDED(hr)) {
            // The registry's entry is the one allocation of the publication:
            // without memory for it the open is undone as a failed one is.
            hr = Guarded([&] { return HandleRegistry::Publish(control, period) ? S_OK : Hr(BRIMAPI_E_NOT_INITIALIZED); });
            if (hr == Hr(BRIMAPI_E_OUT_OF_MEMORY)) ending = CHandleBase::Ending::CloseAndDestroy;
        }
        if (SUCCEEDED(hr)) {
            *handle = control->Handle();
            return hr;
        }
        // Never published: it ends here, and goes with the opener's reference.
        control->End(ending);
        return hr;
    });
}

BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_CloseHandle(BRIMAPI_HANDLE handle) {
    // The registry's reference, handed over; let go outside the guard.
    HandleRef withdrawn;
    return TracedCall("BRIMAPI_CloseHandle", handle, RunExported{}, [](trace::Line &, BRIMAPI_RESULT) {},
                      [&]() -> HRESULT {
        if (!HandleAddressIsValid(handle)) return Hr(BRIMAPI_E_INVALID_PARAMETER);
        // Out of the registry first: from here new calls on the handle are
        // refused. Calls in progress keep the object until they return.
        withdrawn = HandleRegistry::Withdraw(handle);
        if (!withdrawn) return Hr(BRIMAPI_E_INVALID_HANDLE);
        return withdrawn->End(CHandleBase::Ending::CloseAndDestroy);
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
