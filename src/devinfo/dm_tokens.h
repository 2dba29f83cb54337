// Load tokens: the device-management handles the wrappers give out. Every
// load of the library is numbered; the handle ZVXOpenDM gives out is a token
// of the loader that carries the number of the load it was opened on. A call
// with a token of an earlier load (the library was unloaded and reloaded
// since, by request or by a new acquisition) does not reach the library
// loaded now and gives BRIMAPI_E_NOT_INITIALIZED, as a call after an unload
// does. ZVXCloseDM forgets the token either way.
//
// The token table is guarded by the loader lock, and all of these run with
// it held (from the loader's one road into the library, dm_call.h).
#pragma once

#include <windows.h>

#include <cstdint>

#include "devinfo/dm_call.h"
#include "devinfo/dm_types.h"

namespace brim::detail {

// The library's handle that a live token of the current load stands for;
// BRIMAPI_E_NOT_INITIALIZED for a token of another load, one closed already
// or one never given out. With forget, the token is forgotten whatever the
// answer.
HRESULT HandleOfToken(ZvxHandle token, uint64_t currentLoad, bool forget, ZvxHandle *handle)
    BRIM_REQUIRES(g_loaderLock);

// A new token of the current load for a handle the library gave out; null
// when it cannot be recorded.
ZvxHandle NewToken(ZvxHandle handle, uint64_t currentLoad) BRIM_REQUIRES(g_loaderLock);

}  // namespace brim::detail
