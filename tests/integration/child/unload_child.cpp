// A program that loads the library at run time, has a receiver close its own
// handle, terminates the library and unloads it at once, round after round.
// It ends with exit code 0 when every round went through; a crash ends it
// with the fault's code. Run by the integration tests as a child process.
#include <windows.h>
#include <objbase.h>

#include <cstdio>

#include "brim_sim.h"
#include "brimapi.h"
#include "child_support.h"

namespace {

using child::Resolve;

struct Api {
    decltype(&BRIMAPI_Initialize) initialize;
    decltype(&BRIMAPI_Terminate) terminate;
    decltype(&BRIMAPI_OpenHandle) open;
    decltype(&BRIMAPI_CloseHandle) close;
    decltype(&BRIMAPI_RegisterNotificationCB) registerCallback;
};

Api g_api = {};
HANDLE g_closed = nullptr;
volatile LONG g_calls = 0;

// Lives in this program, not in the library: it may run while the library
// is being unloaded.
void BRIMAPI_CALL ClosesItsOwnHandle(BRIMAPI_HANDLE h, uint32_t, RecordHeader *) {
    if (InterlockedIncrement(&g_calls) != 1) return;
    g_api.close(h);
    SetEvent(g_closed);
}

// Busy for several seconds on its first call, allocating all along: still at
// work when the library is terminated, done when the termination returns.
HANDLE g_busyEntered = nullptr;
HANDLE g_busyDone = nullptr;
void BRIMAPI_CALL BusyReceiver(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *) {
    if (kind != BRIMAPI_NTF_MESSAGE || InterlockedIncrement(&g_calls) != 1) return;
    SetEvent(g_busyEntered);
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 6000) HeapFree(GetProcessHeap(), 0, HeapAlloc(GetProcessHeap(), 0, 64));
    SetEvent(g_busyDone);
}

DWORD WINAPI Nothing(void *) { return 0; }

enum Failure : int {
    kOk = 0,
    kNoLibrary = 10,
    kNoExport,
    kNoSimulator,
    kOpenFailed,
    kNoDelivery,
    kUnloadFailed,
    kStillLoaded,
    kTerminateDidNotWaitForTheReceiver,
    kHostStuck,
    kCalledAfterTerminate,
    kFault = child::kFault,
};

struct Round {
    bool sta;
    int result = kOk;
};

int RunRound(bool sta) {
    HMODULE library = LoadLibraryW(L"QUIL_BRIMAPI64.DLL");
    if (library == nullptr) return kNoLibrary;
    if (!Resolve(library, "BRIMAPI_Initialize", &g_api.initialize) ||
        !Resolve(library, "BRIMAPI_Terminate", &g_api.terminate) ||
        !Resolve(library, "BRIMAPI_OpenHandle", &g_api.open) || !Resolve(library, "BRIMAPI_CloseHandle", &g_api.close) ||
        !Resolve(library, "BRIMAPI_RegisterNotificationCB", &g_api.registerCallback))
        return kNoExport;

    IUnknown *locator = nullptr;
    IBrimSimControl *control = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ServiceLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void **>(&locator))) ||
        FAILED(locator->QueryInterface(IID_IBrimSimControl, reinterpret_cast<void **>(&control)))) {
        if (locator) locator->Release();
        return kNoSimulator;
    }
    locator->Release();

    int result = kOk;
    g_api.initialize(BRIMAPI_VERSION);
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    g_calls = 0;
    ResetEvent(g_closed);
    if (g_api.open(L"SIMDEV-0001", &media, &h) != BRIMAPI_S_OK) {
        result = kOpenFailed;
    } else {
        g_api.registerCallback(h, BRIMAPI_NTF_REGISTER, ClosesItsOwnHandle);
        ULONG first = 0;
        control->EmitNumbered(0x6FF, 3, &first);
        DWORD index = 0;
        // An STA opener has to let COM in while it waits for the simulator.
        if (CoWaitForMultipleHandles(0, 30000, 1, &g_closed, &index) != S_OK) result = kNoDelivery;
    }
    control->Release();
    // Right after the receiver closed its handle: the library's thread that
    // ran it may still be on its way out.
    g_api.terminate();
    if (!FreeLibrary(library)) result = kUnloadFailed;
    (void)sta;
    return result;
}

DWORD WINAPI RoundThread(void *param) {
    auto *round = static_cast<Round *>(param);
    CoInitializeEx(nullptr, round->sta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
    round->result = RunRound(round->sta);
    CoUninitialize();
    return 0;
}

}  // namespace

// A receiver busy for 6 s when the library is terminated and unloaded: the
// termination returns once the receiver has returned (its thread is then on
// its way out of the library), FreeLibrary follows at once, the host can
// still allocate and start threads, no receiver call follows, and the module
// goes once the receiver's thread has left it.
int BusyRound() {
    HMODULE library = LoadLibraryW(L"QUIL_BRIMAPI64.DLL");
    if (library == nullptr) return kNoLibrary;
    if (!Resolve(library, "BRIMAPI_Initialize", &g_api.initialize) ||
        !Resolve(library, "BRIMAPI_Terminate", &g_api.terminate) || !Resolve(library, "BRIMAPI_OpenHandle", &g_api.open) ||
        !Resolve(library, "BRIMAPI_RegisterNotificationCB", &g_api.registerCallback))
        return kNoExport;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IUnknown *locator = nullptr;
    IBrimSimControl *control = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ServiceLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void **>(&locator))) ||
        FAILED(locator->QueryInterface(IID_IBrimSimControl, reinterpret_cast<void **>(&control))))
        return kNoSimulator;
    locator->Release();
    g_busyEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_busyDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_api.initialize(BRIMAPI_VERSION);
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    if (g_api.open(L"SIMDEV-0001", &media, &h) != BRIMAPI_S_OK) return kOpenFailed;
    g_api.registerCallback(h, BRIMAPI_NTF_REGISTER, BusyReceiver);
    ULONG first = 0;
    control->EmitNumbered(0x6FF, 5, &first);
    if (WaitForSingleObject(g_busyEntered, 30000) != WAIT_OBJECT_0) return kNoDelivery;
    control->WaitIdle(30000);
    control->Release();
    g_api.terminate();
    if (WaitForSingleObject(g_busyDone, 0) != WAIT_OBJECT_0) return kTerminateDidNotWaitForTheReceiver;
    if (!FreeLibrary(library)) return kUnloadFailed;
    // The host goes on: it allocates and starts threads while the receiver works.
    void *block = HeapAlloc(GetProcessHeap(), 0, 1 << 20);
    HANDLE thread = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
    if (block == nullptr || thread == nullptr || WaitForSingleObject(thread, 10000) != WAIT_OBJECT_0) return kHostStuck;
    CloseHandle(thread);
    HeapFree(GetProcessHeap(), 0, block);
    if (WaitForSingleObject(g_busyDone, 30000) != WAIT_OBJECT_0) return kNoDelivery;
    for (int i = 0; i < 1000 && GetModuleHandleW(L"QUIL_BRIMAPI64.DLL") != nullptr; ++i) Sleep(10);
    if (GetModuleHandleW(L"QUIL_BRIMAPI64.DLL") != nullptr) return kStillLoaded;
    if (g_calls != 1) return kCalledAfterTerminate;
    CoUninitialize();
    std::printf("busy receiver: terminated and unloaded while it worked\n");
    return kOk;
}

int wmain(int argc, wchar_t **argv) {
    SetUnhandledExceptionFilter(child::EndOnFault);
    if (argc > 1 && lstrcmpW(argv[1], L"busy") == 0) return BusyRound();
    int rounds = argc > 1 ? _wtoi(argv[1]) : 50;
    g_closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < rounds; ++i) {
        // Alternately an opener in the multithreaded apartment (direct mode)
        // and one in a single-threaded apartment (worker mode).
        Round round{i % 2 == 1};
        HANDLE thread = CreateThread(nullptr, 0, RoundThread, &round, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        if (round.result != kOk) {
            std::printf("round %d (%s): failure %d\n", i, round.sta ? "STA" : "MTA", round.result);
            return round.result;
        }
    }
    // The library's last thread may still be on its way out; the module goes
    // when it has left. Waited for (polling, there is nothing to wait on), so
    // a late fault is seen too.
    for (int i = 0; i < 1000 && GetModuleHandleW(L"QUIL_BRIMAPI64.DLL") != nullptr; ++i) Sleep(10);
    if (GetModuleHandleW(L"QUIL_BRIMAPI64.DLL") != nullptr) return kStillLoaded;
    std::printf("%d rounds\n", rounds);
    return 0;
}
