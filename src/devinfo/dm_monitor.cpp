#include "devinfo/dm_monitor.h"

#include <memory>
#include <new>
#include <utility>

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
// pulling a handle out from under a running wait) and the request events.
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

void MonitorThread(void *parameter) {
    std::unique_ptr<MonitorStart> start(static_cast<MonitorStart *>(parameter));
    RunMonitor(*start);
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
    MonitorHandles running{std::move(stop), LibraryThread()};
    if (FAILED(running.thread.Start(&MonitorThread, start.get()))) return {};
    start.release();  // the thread's now
    return running;
}

void StopMonitor(MonitorHandles monitor) {
    if (monitor.stop) {
        ::SetEvent(monitor.stop.get());
        monitor.thread.WaitEnded(kMonitorStopTimeoutMs);
    }
    // Both handles are closed by their owners, also when the monitor did not
    // end in time: it then ends by itself.
}

}  // namespace brim::detail
