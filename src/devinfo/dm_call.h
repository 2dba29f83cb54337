// The one road into the device-management library: look the function up and
// call it, both under the loader lock. Used by the forwarding wrappers.
#pragma once

#include <windows.h>

#include <cstdint>

#include "devinfo/dm_types.h"

namespace brim::detail {

using DmInvoker = HRESULT (*)(FARPROC function, void *context);

// A block of the process heap that a call into the library may free. Its size
// is one no other code of the process asks for, and past the data the library
// reads it holds a mark unique to this block. After the call, under the heap's
// lock (never across the call itself: the library's code may wait for a thread
// that is allocating), the block is taken to be still the caller's when it is
// an allocated block of that size still holding that mark; only then is it
// freed. A block the library freed and the heap handed to someone else in the
// meantime would have to have been asked for with that very size and not yet
// written over at that place to be mistaken for it.
struct MarkedBlock {
    void *block = nullptr;
    SIZE_T size = 0;
    SIZE_T markOffset = 0;
    uint64_t mark = 0;
};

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
    // A process-heap block the call may free, or leave (the library's
    // choice): see MarkedBlock. Freed after the call when it is still the
    // caller's, and also when the call never reaches the library.
    const MarkedBlock *blockItMayFree = nullptr;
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
