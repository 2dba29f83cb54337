// Load, acquire and release, the handling of the monitor's requests, and the
// one road into the library.
#include "devinfo/dm_loader.h"

#include <utility>

#include "common/guard.h"
#include "common/owners.h"
#include "common/sync.h"
#include "common/trace.h"
#include "devinfo/dm_call.h"
#include "devinfo/dm_monitor.h"
#include "devinfo/dm_search.h"

namespace brim {

namespace detail {
CriticalSection g_loaderLock;
}  // namespace detail

namespace {

using InitializeFn = HRESULT(WINAPI *)(uint32_t version, void *reserved);
using TerminateFn = HRESULT(WINAPI *)(void *reserved);
using CloseFn = HRESULT(WINAPI *)(ZvxHandle);

// The monitor's handles are taken out under the loader lock and waited on
// after leaving it.
using detail::g_loaderLock;
HMODULE g_module BRIM_GUARDED_BY(g_loaderLock) = nullptr;
uint32_t g_savedVersion BRIM_GUARDED_BY(g_loaderLock) = 0;
uint32_t g_useCount BRIM_GUARDED_BY(g_loaderLock) = 0;
uint64_t g_load BRIM_GUARDED_BY(g_loaderLock) = 0;  // the number of the current load (dm_tokens.h)
detail::MonitorHandles g_monitor BRIM_GUARDED_BY(g_loaderLock);

template <class Fn>
Fn Lookup(const char *name) BRIM_REQUIRES(g_loaderLock) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(::GetProcAddress(g_module, name)));
}

// The initialise step, at an acquisition and at a reload: lock held, library
// loaded. BRIMAPI_E_DM_FUNCTION_NOT_FOUND without KORAPI_Initialize (*found
// false), else its result (a fault in it: BRIMAPI_E_UNEXPECTED, the lock
// still left).
HRESULT InitializeLoaded(uint32_t version, void *reserved, bool *found) BRIM_REQUIRES(g_loaderLock) {
    const auto initialize = Lookup<InitializeFn>("KORAPI_Initialize");
    *found = initialize != nullptr;
    if (!initialize) return Hr(BRIMAPI_E_DM_FUNCTION_NOT_FOUND);
    return Guarded([&] { return initialize(version, reserved); });
}

// The terminate step, at the last release and at an unload request: lock
// held, library loaded. Clears the module first, so no call starts on a
// library on its way out, then terminates and frees it.
void TerminateAndFree(TerminateFn terminate, void *reserved) BRIM_REQUIRES(g_loaderLock) {
    UniqueModule module(std::exchange(g_module, nullptr));
    if (terminate) Guarded([&] { return terminate(reserved); });
}

// Unloads the library at the monitor's request; the use counter stays. A
// library without KORAPI_Terminate stays loaded. Lock held.
void UnloadOnRequest() BRIM_REQUIRES(g_loaderLock) {
    if (!g_module) return;
    const auto terminate = Lookup<TerminateFn>("KORAPI_Terminate");
    BRIM_TRACE(trace::kSteps, trace::event::kDmUnload, trace::Text("reason", "unload request"),
               trace::Bool("unloaded", terminate != nullptr));
    if (terminate) TerminateAndFree(terminate, nullptr);
}

// Loads and initialises the library again at the monitor's request. Only
// while a use is counted: a request arriving after the last release must not
// load a library nobody will release. A failing initialisation leaves the
// library loaded. Lock held.
void ReloadOnRequest() BRIM_REQUIRES(g_loaderLock) {
    if (g_module || g_useCount == 0) {
        BRIM_TRACE(trace::kSteps, trace::event::kDmReload, trace::Text("reason", "reload request"),
                   trace::Text("skipped", g_module ? "already loaded" : "no use counted"));
        return;
    }
    const HRESULT loaded = LoadDeviceManagementLibrary();
    bool found = false;
    const HRESULT initialized = SUCCEEDED(loaded) ? InitializeLoaded(g_savedVersion, nullptr, &found) : S_OK;
    BRIM_TRACE(trace::kSteps, trace::event::kDmReload, trace::Text("reason", "reload request"),
               trace::Code("load_result", loaded), trace::Code("initialize_result", initialized));
}

}  // namespace

namespace detail {

bool HandleMonitorRequest(MonitorRequest request, HANDLE event) {
    CAutoLock lock(g_loaderLock);
    if (request == MonitorRequest::Unload)
        UnloadOnRequest();
    else
        ReloadOnRequest();
    // Reset while still holding the lock, so that whoever takes the lock
    // next sees the request both handled and withdrawn.
    return ::ResetEvent(event) != FALSE;
}

}  // namespace detail

HRESULT LoadDeviceManagementLibrary() {
    char path[260];
    const bool havePath = detail::ReadRegistryPath(path);
    const bool wasLoaded = g_module != nullptr;
    DWORD pathError = 0;
    if (havePath) {
        g_module = detail::LoadRegistryPath(path);
        // A path refused before any load (relative to a drive or folder) has
        // no error of its own.
        if (!g_module) pathError = ::GetLastError() ? ::GetLastError() : ERROR_BAD_PATHNAME;
        if (!g_module) g_module = detail::LoadDefaultLibrary();
    } else if (!g_module) {
        g_module = detail::LoadDefaultLibrary();
    }
    if (g_module && !wasLoaded) ++g_load;
    const HRESULT result = g_module ? S_OK : Hr(BRIMAPI_E_DM_LIBRARY_NOT_FOUND);
    if (pathError)
        BRIM_TRACE(trace::kSteps, trace::event::kDmLoad, trace::Text("registry_path", havePath ? path : nullptr),
                   trace::Code("registry_path_error", HRESULT_FROM_WIN32(pathError)),
                   trace::Text("fallback", kDmDefaultLibrary), trace::Code("result", result));
    else
        BRIM_TRACE(trace::kSteps, trace::event::kDmLoad, trace::Text("registry_path", havePath ? path : nullptr),
                   trace::Code("result", result));
    return result;
}

HRESULT AcquireDeviceManagement(uint32_t version, void *reserved) {
    detail::MonitorHandles previous;
    {
        CAutoLock lock(g_loaderLock);
        ++g_useCount;
        if (g_module) return S_OK;
        HRESULT hr = LoadDeviceManagementLibrary();
        if (FAILED(hr)) return hr;
        g_savedVersion = version;
        const uint64_t start = trace::StartTime(trace::kSteps);
        bool found = false;
        hr = InitializeLoaded(version, reserved, &found);
        BRIM_TRACE(trace::kSteps, trace::event::kDmCall, trace::Text("function", "KORAPI_Initialize"),
                   trace::Number("version", version), trace::Pointer("reserved", reserved), trace::Code("result", hr),
                   trace::Since(start));
        // Without the function the library stays loaded until the balancing
        // release; a failed initialisation unloads it.
        if (!found) return hr;
        if (FAILED(hr)) {
            UniqueModule failed(std::exchange(g_module, nullptr));
            return hr;
        }
        // A monitor left from an earlier load (the library was unloaded at
        // request) is replaced by a new one.
        previous = std::move(g_monitor);
        if (!(ReadLoaderOptions() & kDmOptionNoMonitor)) g_monitor = detail::StartMonitor();
    }
    detail::StopMonitor(std::move(previous));
    return S_OK;
}

HRESULT ReleaseDeviceManagement(void *reserved) {
    detail::MonitorHandles monitor;
    {
        CAutoLock lock(g_loaderLock);
        if (g_useCount == 0) return Hr(BRIMAPI_E_NOT_INITIALIZED);
        if (--g_useCount > 0) return S_OK;
        if (g_module) {
            TerminateAndFree(Lookup<TerminateFn>("KORAPI_Terminate"), reserved);
            BRIM_TRACE(trace::kSteps, trace::event::kDmUnload, trace::Text("reason", "last release"));
        }
        monitor = std::move(g_monitor);
    }
    detail::StopMonitor(std::move(monitor));
    return S_OK;
}

HMODULE LoadedDeviceManagementModule() {
    CAutoLock lock(g_loaderLock);
    return g_module;
}

uint32_t DeviceManagementUseCount() {
    CAutoLock lock(g_loaderLock);
    return g_useCount;
}

HANDLE DuplicateMonitorThreadHandle() {
    CAutoLock lock(g_loaderLock);
    HANDLE copy = nullptr;
    if (g_monitor.thread.Started())
        ::DuplicateHandle(::GetCurrentProcess(), g_monitor.thread.Handle(), ::GetCurrentProcess(), &copy, 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
    return copy;
}

uint64_t DeviceManagementLoad() {
    CAutoLock lock(g_loaderLock);
    return g_load;
}

namespace detail {

DmOutcome CallDeviceManagement(const char *name, DmInvocation &invocation) {
    CAutoLock lock(g_loaderLock);
    const HRESULT entered = invocation.Enter(g_load);
    if (FAILED(entered)) return {entered, false};
    if (!g_module) return {Hr(BRIMAPI_E_NOT_INITIALIZED), false};
    FARPROC function = ::GetProcAddress(g_module, name);
    if (!function) return {Hr(BRIMAPI_E_DM_FUNCTION_NOT_FOUND), false};
    const HRESULT hr = Guarded([&] { return invocation.Invoke(function); });
    return {invocation.Leave(hr, g_load), true};
}

void CloseUnrecordedHandle(ZvxHandle handle) {
    // Reached from a call's crossing, inside CallDeviceManagement's lock.
    if (const auto close = Lookup<CloseFn>("ZVXCloseDM")) Guarded([&] { return close(handle); });
}

}  // namespace detail
}  // namespace brim
