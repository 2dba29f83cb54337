// The reload monitor: a thread that runs while the device-management library
// is loaded by acquisition and waits for the two named global events
// through which another process makes every client unload the library and
// later load and initialise it again.
//
// The thread is a library thread (common/library_thread.h): a stop that runs
// out of its bound leaves it to end by itself, and FreeLibrary of this
// library right afterwards never unmaps code the monitor still runs.
#pragma once

#include <windows.h>

#include "common/library_thread.h"
#include "common/owners.h"
#include "devinfo/dm_call.h"

namespace brim::detail {

enum class MonitorRequest { Unload, Reload };

// The loader's handling of one request (dm_loader.cpp): takes the loader
// lock, handles the request, resets the event before leaving the lock.
// False when the reset fails (the monitor then ends).
bool HandleMonitorRequest(MonitorRequest request, HANDLE event) BRIM_EXCLUDES(g_loaderLock);

// A running monitor, as its starter records it.
struct MonitorHandles {
    UniqueHandle stop;
    LibraryThread thread;
};

// Opens (or creates) and resets the request events and starts the thread.
// Empty handles when the events, the stop event or the thread cannot be
// had: loading and unloading by acquisition work without a monitor.
MonitorHandles StartMonitor();

// Signals the stop and waits for the thread for at most its bound (1000 ms);
// past it the thread ends by itself. Called without the loader lock: the
// monitor may be waiting for it to handle a request.
void StopMonitor(MonitorHandles monitor);

}  // namespace brim::detail
