#include "devinfo/dm_loader.h"

#include <memory>
#include <utility>

#include "common/guard.h"
#include "common/owners.h"
#include "common/sync.h"
#include "devinfo/dm_call.h"

namespace brim {

namespace {

using InitializeFn = HRESULT(WINAPI *)(uint32_t version, void *reserved);
using TerminateFn = HRESULT(WINAPI *)(void *reserved);

constexpr REGSAM kReadAccess = 0x20019;  // KEY_READ
constexpr DWORD kEventAllAccess = 0x1F0003;
constexpr DWORD kMonitorStopTimeoutMs = 1000;

// The loader state is one unit: every read and change of it, and every call
// into the library, happens under this lock. The monitor thread takes it
// too; nobody waits for the monitor while holding it (the monitor's handles
// are taken out under the lock and waited on after leaving it).
CriticalSection g_lock;
HMODULE g_module = nullptr;
uint32_t g_savedVersion = 0;
uint32_t g_useCount = 0;
UniqueHandle g_monitorStop;
UniqueHandle g_monitorThread;

struct MonitorHandles {
    UniqueHandle stop;
    UniqueHandle thread;
};

// Foreign calls run inside a guard so that a fault in the library cannot
// leave the loader lock held.
HRESULT CallInitialize(FARPROC function, uint32_t version, void *reserved) {
    auto initialize = reinterpret_cast<InitializeFn>(reinterpret_cast<void *>(function));
    return Guarded([&] { return initialize(version, reserved); });
}

void CallTerminate(FARPROC function, void *reserved) {
    auto terminate = reinterpret_cast<TerminateFn>(reinterpret_cast<void *>(function));
    Guarded([&] { return terminate(reserved); });
}

// The default name is looked for only in the application's folder and the
// system folders, never in the current directory or along PATH, so a
// planted copy cannot be picked up.
HMODULE LoadDefaultLibrary() {
    return ::LoadLibraryExA(kDmDefaultLibrary, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

// Unloads the library at the monitor's request; the use counter stays. A
// library without KORAPI_Terminate stays loaded. Lock held.
void UnloadOnRequest() {
    if (!g_module) return;
    FARPROC terminate = ::GetProcAddress(g_module, "KORAPI_Terminate");
    if (!terminate) return;
    UniqueModule module(std::exchange(g_module, nullptr));
    CallTerminate(terminate, nullptr);
}

// Loads and initialises the library again at the monitor's request. Only
// while a use is counted: a request arriving after the last release must not
// load a library nobody will release. Lock held.
void ReloadOnRequest() {
    if (g_module || g_useCount == 0) return;
    if (FAILED(LoadDeviceManagementLibrary())) return;
    if (FARPROC initialize = ::GetProcAddress(g_module, "KORAPI_Initialize"))
        CallInitialize(initialize, g_savedVersion, nullptr);
}

HANDLE OpenOrCreateRequestEvent(const char *name) {
    HANDLE event = ::OpenEventA(kEventAllAccess, FALSE, name);
    if (!event) event = ::CreateEventA(nullptr, TRUE, FALSE, name);
    return event;
}

// The request events are opened (or created) and reset by whoever starts the
// monitor, before the acquisition returns: a request signalled before that is
// dropped, and one signalled after it stays set until the monitor waits, so
// it is seen even when the thread is still starting. Nobody waits for the
// thread to start (under Wine that takes over a millisecond).
struct RequestEvents {
    UniqueHandle unload;
    UniqueHandle reload;
};

RequestEvents OpenRequestEvents() {
    RequestEvents events{UniqueHandle(OpenOrCreateRequestEvent(kUnloadRequestEventName)),
                         UniqueHandle(OpenOrCreateRequestEvent(kReloadRequestEventName))};
    if (events.unload && events.reload) {
        ::ResetEvent(events.unload.get());
        ::ResetEvent(events.reload.get());
    }
    return events;
}

void RunMonitor(HANDLE stop, const RequestEvents &events) {
    if (!events.unload || !events.reload) return;
    HANDLE waitSet[3] = {stop, events.unload.get(), events.reload.get()};
    for (;;) {
        DWORD wait = ::WaitForMultipleObjects(3, waitSet, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0 || wait == WAIT_FAILED) return;
        if (wait != WAIT_OBJECT_0 + 1 && wait != WAIT_OBJECT_0 + 2) continue;
        CAutoLock lock(g_lock);
        HANDLE request = waitSet[wait - WAIT_OBJECT_0];
        if (request == events.unload.get())
            UnloadOnRequest();
        else
            ReloadOnRequest();
        // Reset while still holding the lock, so that whoever takes the lock
        // next sees the request both handled and withdrawn.
        if (!::ResetEvent(request)) return;
    }
}

// What a monitor thread is started with, and owns. It has its own duplicate
// of the stop event, so the starter may close its handle (after the stop
// time-out, say) without pulling a handle out from under a running wait.
struct MonitorStart {
    UniqueHandle stop;
    RequestEvents events;
};

DWORD WINAPI MonitorThreadProc(void *parameter) {
    std::unique_ptr<MonitorStart> start(static_cast<MonitorStart *>(parameter));
    Guarded([&] { RunMonitor(start->stop.get(), start->events); });
    return 0;
}

HANDLE Duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    return copy;
}

// Lock held. Failures to create the events or the thread are not reported:
// loading and unloading by acquisition work without a monitor.
void StartMonitor() {
    UniqueHandle stop(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!stop) return;
    auto start = std::make_unique<MonitorStart>();
    start->stop.reset(Duplicate(stop.get()));
    if (!start->stop) return;
    start->events = OpenRequestEvents();
    UniqueHandle thread(::CreateThread(nullptr, 0, MonitorThreadProc, start.get(), 0, nullptr));
    if (!thread) return;
    start.release();  // the thread's now
    g_monitorStop = std::move(stop);
    g_monitorThread = std::move(thread);
}

// Lock held: the recorded monitor leaves the loader state.
MonitorHandles TakeMonitor() {
    return MonitorHandles{std::move(g_monitorStop), std::move(g_monitorThread)};
}

// Lock NOT held: the monitor may be waiting for the lock to handle a request.
void StopMonitor(MonitorHandles monitor) {
    if (monitor.stop) {
        ::SetEvent(monitor.stop.get());
        if (monitor.thread) ::WaitForSingleObject(monitor.thread.get(), kMonitorStopTimeoutMs);
    }
    // Both handles are closed by their owners, also when the monitor did not
    // end in time.
}

}  // namespace

uint32_t ReadLoaderOptions() {
    UniqueHKey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDmRegistryKey, 0, kReadAccess, key.put()) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    LONG rc = ::RegQueryValueExA(key.get(), kDmOptionsValue, nullptr, &type,
                                 reinterpret_cast<BYTE *>(&value), &size);
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? value : 0;
}

HRESULT LoadDeviceManagementLibrary() {
    char path[260] = {};
    bool havePath = false;
    UniqueHKey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDmRegistryKey, 0, kReadAccess, key.put()) == ERROR_SUCCESS) {
        // One byte less than the buffer, so the path is terminated whatever
        // was stored in the value.
        DWORD size = sizeof path - 1;
        havePath = ::RegQueryValueExA(key.get(), kDmPathValue, nullptr, nullptr,
                                      reinterpret_cast<BYTE *>(path), &size) == ERROR_SUCCESS;
        key.reset();
    }
    if (havePath) {
        g_module = ::LoadLibraryA(path);
        if (!g_module) g_module = LoadDefaultLibrary();
    } else if (!g_module) {
        g_module = LoadDefaultLibrary();
    }
    return g_module ? S_OK : Hr(BRIMAPI_E_DM_LIBRARY_NOT_FOUND);
}

HRESULT AcquireDeviceManagement(uint32_t version, void *reserved) {
    MonitorHandles previous;
    {
        CAutoLock lock(g_lock);
        ++g_useCount;
        if (g_module) return S_OK;
        HRESULT hr = LoadDeviceManagementLibrary();
        if (FAILED(hr)) return hr;
        FARPROC initialize = ::GetProcAddress(g_module, "KORAPI_Initialize");
        if (!initialize) return Hr(BRIMAPI_E_DM_FUNCTION_NOT_FOUND);
        g_savedVersion = version;
        hr = CallInitialize(initialize, version, reserved);
        if (FAILED(hr)) {
            ::FreeLibrary(std::exchange(g_module, nullptr));
            return hr;
        }
        // A monitor left from an earlier load (the library was unloaded at
        // request) is replaced by a new one.
        previous = TakeMonitor();
        if (!(ReadLoaderOptions() & kDmOptionNoMonitor)) StartMonitor();
    }
    StopMonitor(std::move(previous));
    return S_OK;
}

HRESULT ReleaseDeviceManagement(void *reserved) {
    MonitorHandles monitor;
    {
        CAutoLock lock(g_lock);
        if (g_useCount == 0) return Hr(BRIMAPI_E_NOT_INITIALIZED);
        if (--g_useCount > 0) return S_OK;
        if (g_module) {
            FARPROC terminate = ::GetProcAddress(g_module, "KORAPI_Terminate");
            UniqueModule module(std::exchange(g_module, nullptr));
            if (terminate) CallTerminate(terminate, reserved);
        }
        monitor = TakeMonitor();
    }
    StopMonitor(std::move(monitor));
    return S_OK;
}

HMODULE LoadedDeviceManagementModule() {
    CAutoLock lock(g_lock);
    return g_module;
}

uint32_t DeviceManagementUseCount() {
    CAutoLock lock(g_lock);
    return g_useCount;
}

HANDLE DuplicateMonitorThreadHandle() {
    CAutoLock lock(g_lock);
    return g_monitorThread ? Duplicate(g_monitorThread.get()) : nullptr;
}

namespace detail {

HRESULT CallDeviceManagement(const char *name, DmInvoker invoke, void *context) {
    CAutoLock lock(g_lock);
    if (!g_module) return Hr(BRIMAPI_E_NOT_INITIALIZED);
    FARPROC function = ::GetProcAddress(g_module, name);
    if (!function) return Hr(BRIMAPI_E_DM_FUNCTION_NOT_FOUND);
    return Guarded([&] { return invoke(function, context); });
}

}  // namespace detail
}  // namespace brim
