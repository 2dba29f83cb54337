#include "devinfo/dm_loader.h"

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/guard.h"
#include "common/owners.h"
#include "common/sync.h"
#include "common/trace.h"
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
// Load generation: the number of the current load, and the tokens given out
// for the library's handles with the load each was opened on.
uint64_t g_load = 0;
struct DmSession {
    ZvxHandle handle;
    uint64_t load;
};
std::map<uintptr_t, DmSession> g_sessions;
uintptr_t g_lastToken = 0;
bool g_pretendNoSearchFlags = false;

// Tokens lie outside every address a process can use, so one handed to the
// library by mistake faults at once instead of naming something.
constexpr uintptr_t kTokenBase = 0xD0000000'00000000ull;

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

// Whether LoadLibraryEx takes the LOAD_LIBRARY_SEARCH_* flags: Windows 7 and
// Server 2008 R2 only with their loader update, which brought
// AddDllDirectory along.
bool SearchFlagsAvailable() {
    if (g_pretendNoSearchFlags) return false;
    HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
    return kernel != nullptr && ::GetProcAddress(kernel, "AddDllDirectory") != nullptr;
}

// The folder of a module, with its trailing backslash; empty when unknown.
std::string ModuleFolder(HMODULE module) {
    char path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameA(module, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    std::string folder(path, n);
    const size_t slash = folder.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

// This library's own module (the code of this file lives in it).
HMODULE OwnModule() {
    HMODULE self = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&OwnModule), &self);
    return self;
}

// A drive and a root ("C:\..."), or a UNC name ("\\server\...").
bool IsFullPath(const char *path) {
    const auto slash = [](char c) { return c == '\\' || c == '/'; };
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && slash(path[2])) return true;
    return slash(path[0]) && slash(path[1]);
}

// folder + name, loaded by that full path; null when it does not fit.
HMODULE LoadFromFolder(const std::string &folder, const char *name) {
    if (folder.empty()) return nullptr;
    const std::string full = folder + name;
    if (full.size() >= MAX_PATH) return nullptr;
    return ::LoadLibraryA(full.c_str());
}

// The registry's path: a full path as it is; a relative one in the folder of
// this library's module. A path that names a root or a drive without a full
// path ("\\x.dll", "C:x.dll") depends on the current drive or directory and
// is not loaded.
HMODULE LoadRegistryPath(const char *path) {
    if (path[0] == 0) return nullptr;
    if (IsFullPath(path)) return ::LoadLibraryA(path);
    if (path[0] == '\\' || path[0] == '/' || std::strchr(path, ':') != nullptr) return nullptr;
    return LoadFromFolder(ModuleFolder(OwnModule()), path);
}

// The default name is looked for only in the application's folder and the
// system folder, never in the current directory or along PATH, so a copy
// planted there is not picked up.
HMODULE LoadDefaultLibrary() {
    if (SearchFlagsAvailable())
        return ::LoadLibraryExA(kDmDefaultLibrary, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (HMODULE module = LoadFromFolder(ModuleFolder(nullptr), kDmDefaultLibrary)) return module;
    char system[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryA(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    return LoadFromFolder(std::string(system, n) + "\\", kDmDefaultLibrary);
}

// Unloads the library at the monitor's request; the use counter stays. A
// library without KORAPI_Terminate stays loaded. Lock held.
void UnloadOnRequest() {
    if (!g_module) return;
    FARPROC terminate = ::GetProcAddress(g_module, "KORAPI_Terminate");
    BRIM_TRACE(trace::kSteps, trace::event::kDmUnload, trace::Text("reason", "unload request"),
               trace::Bool("unloaded", terminate != nullptr));
    if (!terminate) return;
    UniqueModule module(std::exchange(g_module, nullptr));
    CallTerminate(terminate, nullptr);
}

// Loads and initialises the library again at the monitor's request. Only
// while a use is counted: a request arriving after the last release must not
// load a library nobody will release. Lock held.
void ReloadOnRequest() {
    if (g_module || g_useCount == 0) {
        BRIM_TRACE(trace::kSteps, trace::event::kDmReload, trace::Text("reason", "reload request"),
                   trace::Text("skipped", g_module ? "already loaded" : "no use counted"));
        return;
    }
    const HRESULT loaded = LoadDeviceManagementLibrary();
    HRESULT initialized = S_OK;
    if (SUCCEEDED(loaded)) {
        if (FARPROC initialize = ::GetProcAddress(g_module, "KORAPI_Initialize"))
            initialized = CallInitialize(initialize, g_savedVersion, nullptr);
        else
            initialized = Hr(BRIMAPI_E_DM_FUNCTION_NOT_FOUND);
    }
    BRIM_TRACE(trace::kSteps, trace::event::kDmReload, trace::Text("reason", "reload request"),
               trace::Code("load_result", loaded), trace::Code("initialize_result", initialized));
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
    const bool wasLoaded = g_module != nullptr;
    DWORD pathError = 0;
    if (havePath) {
        g_module = LoadRegistryPath(path);
        // A path refused before any load (relative to a drive or folder) has
        // no error of its own.
        if (!g_module) pathError = ::GetLastError() ? ::GetLastError() : ERROR_BAD_PATHNAME;
        if (!g_module) g_module = LoadDefaultLibrary();
    } else if (!g_module) {
        g_module = LoadDefaultLibrary();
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
    MonitorHandles previous;
    {
        CAutoLock lock(g_lock);
        ++g_useCount;
        if (g_module) return S_OK;
        HRESULT hr = LoadDeviceManagementLibrary();
        if (FAILED(hr)) return hr;
        const uint64_t start = trace::StartTime(trace::kSteps);
        FARPROC initialize = ::GetProcAddress(g_module, "KORAPI_Initialize");
        if (!initialize) {
            BRIM_TRACE(trace::kSteps, trace::event::kDmCall, trace::Text("function", "KORAPI_Initialize"),
                       trace::Number("version", version), trace::Pointer("reserved", reserved),
                       trace::Code("result", Hr(BRIMAPI_E_DM_FUNCTION_NOT_FOUND)), trace::Since(start));
            return Hr(BRIMAPI_E_DM_FUNCTION_NOT_FOUND);
        }
        g_savedVersion = version;
        hr = CallInitialize(initialize, version, reserved);
        BRIM_TRACE(trace::kSteps, trace::event::kDmCall, trace::Text("function", "KORAPI_Initialize"),
                   trace::Number("version", version), trace::Pointer("reserved", reserved), trace::Code("result", hr),
                   trace::Since(start));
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
            BRIM_TRACE(trace::kSteps, trace::event::kDmUnload, trace::Text("reason", "last release"));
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

uint64_t DeviceManagementLoad() {
    CAutoLock lock(g_lock);
    return g_load;
}

namespace detail {

void PretendNoSearchFlags(bool pretend) {
    CAutoLock lock(g_lock);
    g_pretendNoSearchFlags = pretend;
}

namespace {

// Lock held. A new token of the current load for the library's handle;
// false when it cannot be recorded.
bool AddSession(ZvxHandle *opened) {
    try {
        const uintptr_t token = kTokenBase + ++g_lastToken;
        g_sessions.emplace(token, DmSession{*opened, g_load});
        *opened = reinterpret_cast<ZvxHandle>(token);
        return true;
    } catch (...) {
        return false;
    }
}

// Lock held, library loaded: closes a handle of the library that could not
// be given out.
void CloseUnrecorded(ZvxHandle handle) {
    using CloseFn = HRESULT(WINAPI *)(ZvxHandle);
    if (FARPROC function = ::GetProcAddress(g_module, "ZVXCloseDM")) {
        auto close = reinterpret_cast<CloseFn>(reinterpret_cast<void *>(function));
        CallForeign([&] { return close(handle); });
    }
}

// Frees a block the library may have freed (DmCall::blockItMayFree) when it
// is still the caller's; the heap's lock is held only for the check and the
// free.
void FreeIfStillOurs(const MarkedBlock &marked) {
    HANDLE heap = ::GetProcessHeap();
    ::HeapLock(heap);
    const auto *bytes = static_cast<const uint8_t *>(marked.block);
    const bool ours = ::HeapValidate(heap, 0, marked.block) && ::HeapSize(heap, 0, marked.block) == marked.size &&
                      std::memcmp(bytes + marked.markOffset, &marked.mark, sizeof marked.mark) == 0;
    if (ours) ::HeapFree(heap, 0, marked.block);
    ::HeapUnlock(heap);
}

// The call itself; CallDeviceManagement adds what follows it.
HRESULT CallLocked(DmCall &call) {
    DmSession session{};
    if (call.handle != nullptr) {
        const auto it = g_sessions.find(reinterpret_cast<uintptr_t>(*call.handle));
        const bool known = it != g_sessions.end();
        if (known) session = it->second;
        if (known && call.closes) g_sessions.erase(it);
        if (!known || session.load != g_load || !g_module) return Hr(BRIMAPI_E_NOT_INITIALIZED);
    }
    if (!g_module) return Hr(BRIMAPI_E_NOT_INITIALIZED);
    FARPROC function = ::GetProcAddress(g_module, call.name);
    if (!function) return Hr(BRIMAPI_E_DM_FUNCTION_NOT_FOUND);
    if (call.handle != nullptr) *call.handle = session.handle;
    call.reached = true;
    const HRESULT hr = CallForeign([&] { return call.invoke(function, call.context); });
    if (call.opened != nullptr && SUCCEEDED(hr) && !AddSession(call.opened)) {
        CloseUnrecorded(*call.opened);
        *call.opened = nullptr;
        return kUnexpected;
    }
    return hr;
}

}  // namespace

HRESULT CallDeviceManagement(DmCall &call) {
    CAutoLock lock(g_lock);
    const HRESULT hr = CallLocked(call);
    if (call.blockItMayFree != nullptr) {
        if (call.reached)
            FreeIfStillOurs(*call.blockItMayFree);
        else
            ::HeapFree(::GetProcessHeap(), 0, call.blockItMayFree->block);
    }
    return hr;
}

}  // namespace detail
}  // namespace brim
