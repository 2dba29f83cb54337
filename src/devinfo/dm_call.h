// The one road into the device-management library: the loader looks the
// function up and the wrapper calls it, both under the loader lock, so the
// monitor cannot unload the library under a running call. Every forwarding
// wrapper takes it (dm_wrappers.cpp).
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/sync.h"
#include "devinfo/dm_types.h"

namespace brim::detail {

// The loader lock: the loader's state is one unit, and every read and change
// of it, and every call into the library, happens under this lock. The
// monitor thread takes it too; nobody waits for the monitor while holding it.
extern CriticalSection g_loaderLock;

// One call's arguments as the road sees them.
class DmInvocation {
public:
    // Loader lock held: makes the arguments what the library is to see (a
    // token becomes the library's handle of the current load). A failure
    // ends the call before it reaches the library.
    virtual HRESULT Enter(uint64_t currentLoad) BRIM_REQUIRES(g_loaderLock) = 0;
    // The call itself, with the function found; guarded by the road.
    virtual HRESULT Invoke(FARPROC function) = 0;
    // Loader lock held, after the call: its result, or another one (a
    // handle the library gave out that cannot be recorded as a token).
    virtual HRESULT Leave(HRESULT result, uint64_t currentLoad) BRIM_REQUIRES(g_loaderLock) = 0;

protected:
    ~DmInvocation() = default;
};

struct DmOutcome {
    HRESULT result;
    bool reached;  // the library's function was called (a fault inside it included)
};

// BRIMAPI_E_NOT_INITIALIZED without a loaded library or for a token that is
// not live (dm_tokens.h), BRIMAPI_E_DM_FUNCTION_NOT_FOUND without the name:
// such a call never reaches the library. Otherwise the call inside a guard
// of the call alone (a fault in the library becomes BRIMAPI_E_UNEXPECTED and
// the lock is still left).
DmOutcome CallDeviceManagement(const char *name, DmInvocation &invocation) BRIM_EXCLUDES(g_loaderLock);

// Loader lock held, library loaded: closes a handle of the library that
// could not be given out.
void CloseUnrecordedHandle(ZvxHandle handle) BRIM_REQUIRES(g_loaderLock);

}  // namespace brim::detail
