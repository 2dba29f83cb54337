// The one road into the device-management library: look the function up and
// call it, both under the loader lock. Used by the forwarding wrappers.
#pragma once

#include <windows.h>

#include <cstdint>

#include "devinfo/dm_types.h"

namespace brim::detail {

using DmInvoker = HRESULT (*)(FARPROC function, void *context);

// One call. Device-management handles given out by the wrappers are the
// loader's own tokens: each one carries the load of the library it was opened
// on, and stands for that load's handle only while that load lasts.
struct DmCall {
    const char *name = nullptr;
    DmInvoker invoke = nullptr;
    void *context = nullptr;
    // A token to translate: on the way in it is checked against the current
    // load and replaced by the library's handle for the call.
    ZvxHandle *handle = nullptr;
    // ZVXOpenDM's out handle: on success the library's handle is replaced by
    // a new token of the current load.
    ZvxHandle *opened = nullptr;
    // ZVXCloseDM: the token is forgotten, whatever the call gives.
    bool closes = false;
    // Set when the library's function was called (a fault inside it
    // included); false when the loader answered alone.
    bool reached = false;
};

// BRIMAPI_E_NOT_INITIALIZED without a loaded library, or for a handle that
// is not a live token of the library loaded now (one opened before an unload
// and reload, closed already, or never given out): such a call never reaches
// the library. BRIMAPI_E_DM_FUNCTION_NOT_FOUND without the name. Otherwise
// invoke(function, context) inside a guard of the call alone (a fault in the
// library becomes BRIMAPI_E_UNEXPECTED and the lock is still left).
HRESULT CallDeviceManagement(DmCall &call);

}  // namespace brim::detail
