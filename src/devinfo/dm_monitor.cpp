#include "devinfo/dm_monitor.h"

#include <memory>
#include <new>
#include <utility>

#include "common/guard.h"
#include "devinfo/dm_loader.h"

namespace brim::detail {

namespace {

constexpr DWORD kEventAllAccess = 0x1F0003;
constexpr DWORD kMonitorStopTimeoutMs = 1000;

HANDLE OpenOrCreateRequestEvent(const char *name) {
    HANDLE event = ::OpenEventA(kEventAllAccess, FALSE, name);
    if (!event) event = ::CreateEventA(nullptr, TRUE, FALSE, name);
    return event;
}

HANDLE Duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

// What a monitor thread is started with, and owns: its own duplicate of the
// stop event (the starter closes its handle after the stop's bound without
// pulling a handle out from under a running wait), the request events, and
// the reference on this library's module that it gives back as it leaves.
//
// The request events are opened (or created) and reset by the starter,
// before the acquisition returns: a request signalled before that is
// dropped, and one signalled after it stays set until the monitor waits, so
// it is seen even when the thread is still starting. Nobody waits for the
// thread to start (under Wine that takes over a millisecond).
struct MonitorStart {
    UniqueHandle stop;
    UniqueHandle unload;
    UniqueHandle reload;
    HMODULE module = nullptr;
};

void RunMonitor(const MonitorStart &start) {
    if (!start.unload || !start.reload) return;
    HANDLE waitSet[3] = {start.stop.get(), start.unload.get(), start.reload.get()};
    for (;;) {
        const DWORD wait = ::WaitForMultipleObjects(3, waitSet, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0 || wait == WAIT_FAILED) return;
        if (wait != WAIT_OBJECT_0 + 1 && wait != WAIT_OBJECT_0 + 2) continue;
        const MonitorRequest request = wait == WAIT_OBJECT_0 + 1 ? MonitorRequest::Unload : MonitorRequest::Reload;
        if (!HandleMonitorRequest(request, waitSet[wait - WAIT_OBJECT_0])) return;
    }
}

DWORD WINAPI MonitorThreadProc(void *parameter) {
    HMODULE module;
    {
        std::unique_ptr<MonitorStart> start(static_cast<MonitorStart *>(parameter));
        module = start->module;
        Guarded([&] { RunMonitor(*start); });
    }
    // The last of this library's code the thread runs: the module may be
    // unmapped the moment the reference is given back.
    ::FreeLibraryAndExitThread(module, 0);
    return 0;
}

// A reference on the module this code lives in.
HMODULE ReferenceOwnModule() {
    HMODULE self = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&MonitorThreadProc), &self);
    return self;
}

}  // namespace

MonitorHandles StartMonitor() {
    UniqueHandle stop(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!stop) return {};
    // Like every other resource of the monitor, memory for it that cannot be
    // had means no monitor, not a failure thrown through the loader's lock.
    std::unique_ptr<MonitorStart> start(new (std::nothrow) MonitorStart());
    if (!start) return {};
    start->stop.reset(Duplicate(stop.get()));
    if (!start->stop) return {};
    start->unload.reset(OpenOrCreateRequestEvent(kUnloadRequestEventName));
    start->reload.reset(OpenOrCreateRequestEvent(kReloadRequestEventName));
    if (start->unload && start->reload) {
        ::ResetEvent(start->unload.get());
        ::ResetEvent(start->reload.get());
    }
    start->module = ReferenceOwnModule();
    if (!start->module) return {};
    UniqueHandle thread(::CreateThread(nullptr, 0, MonitorThreadProc, start.get(), 0, nullptr));
    if (!thread) {
        ::FreeLibrary(start->module);
        return {};
    }
    start.release();  // the thread's now
    return MonitorHandles{std::move(stop), std::move(thread)};
}

void StopMonitor(MonitorHandles monitor) {
    if (monitor.stop) {
        ::SetEvent(monitor.stop.get());
        if (monitor.thread) ::WaitForSingleObject(monitor.thread.get(), kMonitorStopTimeoutMs);
    }
    // Both handles are closed by their owners, also when the monitor did not
    // end in time: it then ends by itself, holding the module until it has.
}

}  // namespace brim::detail
