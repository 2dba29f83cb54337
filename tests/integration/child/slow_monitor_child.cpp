// A program whose reload monitor is slow to stop: on a busy machine the
// monitor thread the library starts during an open may not run for longer
// than the open's release waits for it. Here it is held (suspended) from the
// moment it has started until after the application has terminated and
// freed the library; the library must stay mapped until the monitor has left
// its code, and then go. A fault in unmapped code would end the process, so
// it runs as a child process judged by its exit code.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>

#include "brim_sim.h"
#include "brimapi.h"
#include "child_support.h"
#include "../../../sim/devmgmt/zvxsim_control.h"

namespace {

using child::Resolve;

enum Failure : int {
    kOk = 0,
    kNoLibrary = 10,
    kNoExport,
    kNoSimulator,
    kNoHold,
    kNoMonitor,
    kOpenDidNotEnd,
    kUnmappedUnderTheMonitor,
    kMonitorDidNotEnd,
    kStillLoaded,
    kFault = child::kFault,
};

// The platform's loader lock, taken and given back: once this returns, a
// thread that held it (a new thread running its start notifications) has
// left it.
bool PassLoaderLock() {
    using LockFn = LONG(NTAPI *)(ULONG, ULONG *, ULONG_PTR *);
    using UnlockFn = LONG(NTAPI *)(ULONG, ULONG_PTR);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    LockFn lock;
    UnlockFn unlock;
    if (!Resolve(ntdll, "LdrLockLoaderLock", &lock) || !Resolve(ntdll, "LdrUnlockLoaderLock", &unlock)) return false;
    ULONG_PTR cookie = 0;
    if (lock(0, nullptr, &cookie) != 0) return false;
    unlock(0, cookie);
    return true;
}

// Whether a thread started at an address inside a module's image.
bool StartsIn(DWORD threadId, HMODULE module) {
    using QueryFn = LONG(NTAPI *)(HANDLE, int, void *, ULONG, ULONG *);
    QueryFn query;
    if (!Resolve(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread", &query)) return false;
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
    if (!thread) return false;
    void *start = nullptr;
    const LONG status = query(thread, 9 /* ThreadQuerySetWin32StartAddress */, &start, sizeof start, nullptr);
    CloseHandle(thread);
    const auto *base = reinterpret_cast<const BYTE *>(module);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const auto *at = static_cast<const BYTE *>(start);
    return status == 0 && at >= base && at < base + nt->OptionalHeader.SizeOfImage;
}

struct Open {
    decltype(&BRIMAPI_OpenHandle) open;
    BRIMAPI_HANDLE handle = nullptr;
    BRIMAPI_RESULT result = 0;
};

DWORD WINAPI OpenerMain(void *param) {
    auto *o = static_cast<Open *>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    uint32_t media = BRIMAPI_MEDIA_ANY;
    o->result = o->open(L"SIMDEV-0001", &media, &o->handle);
    CoUninitialize();
    return 0;
}

constexpr wchar_t kLibrary[] = L"QUIL_BRIMAPI64.DLL";

int Run() {
    wchar_t folder[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, folder, MAX_PATH);
    std::wstring bin(folder);
    bin.resize(bin.find_last_of(L'\\') + 1);
    // The device-management simulator, loaded here first: the library's
    // loads and unloads of it then keep its test controls' state.
    HMODULE simulator = LoadLibraryW((bin + L"Zorvex64.dll").c_str());
    ZvxSim_HoldGetDeviceFn hold;
    ZvxSim_ReportThreadAttachFn reportAttach;
    ZvxSim_AttachedThreadFn attachedThread;
    if (!simulator || !Resolve(simulator, "ZvxSim_HoldGetDevice", &hold) ||
        !Resolve(simulator, "ZvxSim_ReportThreadAttach", &reportAttach) ||
        !Resolve(simulator, "ZvxSim_AttachedThread", &attachedThread))
        return kNoSimulator;

    HMODULE library = LoadLibraryW(kLibrary);
    if (!library) return kNoLibrary;
    decltype(&BRIMAPI_Initialize) initialize;
    decltype(&BRIMAPI_Terminate) terminate;
    decltype(&BRIMAPI_CloseHandle) close;
    Open o;
    if (!Resolve(library, "BRIMAPI_Initialize", &initialize) || !Resolve(library, "BRIMAPI_Terminate", &terminate) ||
        !Resolve(library, "BRIMAPI_OpenHandle", &o.open) || !Resolve(library, "BRIMAPI_CloseHandle", &close))
        return kNoExport;
    initialize(BRIMAPI_VERSION);

    // The open stops inside the device-management library, after the
    // acquisition has started the monitor.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE proceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE attached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hold(entered, proceed);
    reportAttach(attached);
    HANDLE opener = CreateThread(nullptr, 0, OpenerMain, &o, 0, nullptr);
    if (!opener) return kNoLibrary;
    const DWORD openerId = GetThreadId(opener);
    if (WaitForSingleObject(entered, 30000) != WAIT_OBJECT_0) return kNoHold;
    // The thread of the library started since the opener: the monitor.
    // Held once it has left its start notifications (never inside the
    // loader lock).
    DWORD monitorId = 0;
    for (unsigned next = 0; monitorId == 0;) {
        for (DWORD id; monitorId == 0 && (id = attachedThread(next)) != 0; ++next)
            if (id != openerId && StartsIn(id, library)) monitorId = id;
        if (monitorId != 0 || WaitForSingleObject(attached, 30000) != WAIT_OBJECT_0) break;
        ResetEvent(attached);
    }
    reportAttach(nullptr);
    if (monitorId == 0 || !PassLoaderLock()) return kNoMonitor;
    HANDLE monitor = OpenThread(SYNCHRONIZE | THREAD_SUSPEND_RESUME, FALSE, monitorId);
    if (!monitor || SuspendThread(monitor) == static_cast<DWORD>(-1)) return kNoMonitor;

    // The open's release waits for the monitor its bound, then leaves it.
    SetEvent(proceed);
    if (WaitForSingleObject(opener, 60000) != WAIT_OBJECT_0) return kOpenDidNotEnd;
    CloseHandle(opener);
    if (o.result == BRIMAPI_S_OK) close(o.handle);
    terminate();
    FreeLibrary(library);
    // The monitor still holds the module: its code is still mapped.
    const bool mapped = GetModuleHandleW(kLibrary) != nullptr;
    ResumeThread(monitor);
    if (!mapped) return kUnmappedUnderTheMonitor;
    if (WaitForSingleObject(monitor, 30000) != WAIT_OBJECT_0) return kMonitorDidNotEnd;
    CloseHandle(monitor);
    // The monitor was the last to hold the module unless the handle's own
    // threads are still on their way out of its code (the close does not
    // wait for them): the module goes once they have left too.
    for (int i = 0; i < 1000 && GetModuleHandleW(kLibrary) != nullptr; ++i) Sleep(10);
    if (GetModuleHandleW(kLibrary) != nullptr) return kStillLoaded;
    hold(nullptr, nullptr);
    FreeLibrary(simulator);
    std::printf("open 0x%08X; the library stayed mapped until the monitor ended\n", o.result);
    return kOk;
}

}  // namespace

int wmain() {
    SetUnhandledExceptionFilter(child::EndOnFault);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const int result = Run();
    CoUninitialize();
    return result;
}
