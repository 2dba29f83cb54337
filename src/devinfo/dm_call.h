// The one road into the device-management library: look the function up and
// call it, both under the loader lock. Used by the forwarding wrappers.
#pragma once

#include <windows.h>

namespace brim::detail {

using DmInvoker = HRESULT (*)(FARPROC function, void *context);

// BRIMAPI_E_NOT_INITIALIZED without a loaded library,
// BRIMAPI_E_DM_FUNCTION_NOT_FOUND without the name, otherwise
// invoke(function, context) inside a guard (a fault in the library becomes
// BRIMAPI_E_UNEXPECTED and the lock is still left).
HRESULT CallDeviceManagement(const char *name, DmInvoker invoke, void *context);

}  // namespace brim::detail
