// A program that loads and unloads a DLL round after round, as an
// application that loads the library when a device arrives and frees it when
// the device leaves, and checks that the process does not grow with the
// rounds: every heap of the process, its handles, its threads and its free
// TLS indexes.
//
//   load_cycle_child library N   LoadLibrary, Initialize, open, close,
//                                Terminate, FreeLibrary of the library
//   load_cycle_child errors N    the same with errors raised and caught
//                                inside the library on several threads in
//                                every round: a refused call, a failed
//                                open, receivers that throw and fault
//   load_cycle_child devmgmt N   LoadLibrary, KORAPI_Initialize, a device
//                                information read, KORAPI_Terminate,
//                                FreeLibrary of the device-management
//                                simulator alone
//
// Prints the figures; exit code 0 when nothing grew with the rounds, else the
// failure's code. Run by the integration tests as a child process; it links
// neither the library nor the test framework.
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <stdexcept>

#include "brim_sim.h"
#include "brimapi.h"
#include "child_support.h"
#include "process_counts.h"

namespace {

using child::Resolve;

enum Failure : int {
    kOk = 0,
    kUsage = 2,
    kNoLibrary = 10,
    kNoExport,
    kNoSimulator,
    kCallFailed,
    kUnloadFailed,
    kStillLoaded,
    kGrew = 20,
    kFault = child::kFault,
};

struct Footprint {
    size_t bytes = 0;
    size_t blocks = 0;
    DWORD handles = 0;
    DWORD threads = 0;
    DWORD freeTlsIndexes = 0;
};

// The TLS indexes the process has left: every one taken until none is left,
// then all given back.
DWORD FreeTlsIndexes() {
    static DWORD taken[4096];
    DWORD count = 0;
    while (count < 4096) {
        const DWORD index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES) break;
        taken[count++] = index;
    }
    for (DWORD i = 0; i < count; ++i) TlsFree(taken[i]);
    return count;
}


// Every heap of the process, walked; the list of heaps in a fixed array so
// that taking it allocates nothing.
Footprint Measure() {
    Footprint f;
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    for (DWORD i = 0; i < count && i < 256; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                f.bytes += entry.cbData;
                ++f.blocks;
            }
        HeapUnlock(heaps[i]);
    }
    f.handles = testing_support::OpenHandleCount();
    f.threads = testing_support::ThreadsOfThisProcess();
    f.freeTlsIndexes = FreeTlsIndexes();
    return f;
}

// After FreeLibrary a thread of the module may still be on its way out; the
// module goes when it has left. There is nothing to wait on, so this polls,
// within a bound.
bool AwaitUnmapped(const wchar_t *name) {
    for (int i = 0; i < 2000 && GetModuleHandleW(name) != nullptr; ++i) Sleep(5);
    return GetModuleHandleW(name) == nullptr;
}

constexpr wchar_t kLibrary[] = L"QUIL_BRIMAPI64.DLL";
constexpr wchar_t kDeviceManagement[] = L"Zorvex64.dll";

// The service simulator stays loaded in this process (COM keeps it while
// this thread is joined); its call log is cleared every round.
IBrimSimControl *g_control = nullptr;

// ---- Errors inside the library ----------------------------------------------

struct Library {
    decltype(&BRIMAPI_Initialize) initialize;
    decltype(&BRIMAPI_Terminate) terminate;
    decltype(&BRIMAPI_OpenHandle) open;
    decltype(&BRIMAPI_CloseHandle) close;
    decltype(&BRIMAPI_SendMessage) send;
    decltype(&BRIMAPI_RegisterNotificationCB) registerCallback;
};

constexpr int kErrorThreads = 3;

struct ErrorsOnThread {
    const Library *library;
    BRIMAPI_HANDLE handle = nullptr;
    volatile LONG thrown = 0;
    volatile LONG faulted = 0;
    int result = kOk;
};
ErrorsOnThread g_jobs[kErrorThreads];

ErrorsOnThread *JobOf(BRIMAPI_HANDLE h) {
    for (ErrorsOnThread &job : g_jobs)
        if (job.handle == h) return &job;
    return nullptr;
}

void BRIMAPI_CALL Throws(BRIMAPI_HANDLE h, uint32_t, RecordHeader *) {
    if (ErrorsOnThread *job = JobOf(h)) InterlockedIncrement(&job->thrown);
    throw std::runtime_error("a receiver's own failure");
}

void BRIMAPI_CALL Faults(BRIMAPI_HANDLE h, uint32_t, RecordHeader *) {
    if (ErrorsOnThread *job = JobOf(h)) InterlockedIncrement(&job->faulted);
    *static_cast<volatile int *>(nullptr) = 1;
}

// Until the handle's receivers have both run, within a bound.
bool AwaitReceivers(const ErrorsOnThread &job) {
    for (int i = 0; i < 10000 && (job.thrown == 0 || job.faulted == 0); ++i) Sleep(1);
    return job.thrown != 0 && job.faulted != 0;
}

// One application thread's errors: calls refused at their checks, an open
// of a device that is not there, and a handle whose receivers throw and
// fault on a service event. The library catches each of them inside.
DWORD WINAPI RaiseErrors(void *param) {
    auto *job = static_cast<ErrorsOnThread *>(param);
    const Library &lib = *job->library;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    if (lib.close(reinterpret_cast<BRIMAPI_HANDLE>(static_cast<uintptr_t>(0x5A5A0))) == BRIMAPI_S_OK ||
        lib.open(L"NO-SUCH-DEVICE", &media, &h) == BRIMAPI_S_OK) {
        job->result = kCallFailed;
    } else if (lib.open(L"SIMDEV-0001", &media, &h) != BRIMAPI_S_OK) {
        job->result = kCallFailed;
    } else {
        job->handle = h;
        if (lib.send(h, nullptr, 0) == BRIMAPI_S_OK ||
            lib.registerCallback(h, BRIMAPI_NTF_REGISTER, Throws) != BRIMAPI_S_OK ||
            lib.registerCallback(h, BRIMAPI_NTF_REGISTER, Faults) != BRIMAPI_S_OK ||
            FAILED(g_control->EmitServiceEvent()) || !AwaitReceivers(*job))
            job->result = kCallFailed;
        if (lib.close(h) != BRIMAPI_S_OK) job->result = kCallFailed;
    }
    CoUninitialize();
    return 0;
}

int ErrorsRound() {
    HMODULE module = LoadLibraryW(kLibrary);
    if (module == nullptr) return kNoLibrary;
    Library lib{};
    int result = kOk;
    if (!Resolve(module, "BRIMAPI_Initialize", &lib.initialize) ||
        !Resolve(module, "BRIMAPI_Terminate", &lib.terminate) || !Resolve(module, "BRIMAPI_OpenHandle", &lib.open) ||
        !Resolve(module, "BRIMAPI_CloseHandle", &lib.close) || !Resolve(module, "BRIMAPI_SendMessage", &lib.send) ||
        !Resolve(module, "BRIMAPI_RegisterNotificationCB", &lib.registerCallback)) {
        result = kNoExport;
    } else if (lib.initialize(BRIMAPI_VERSION) != BRIMAPI_S_OK) {
        result = kCallFailed;
    } else {
        // This thread too, which lives on after the unload: a refusal.
        if (lib.close(reinterpret_cast<BRIMAPI_HANDLE>(static_cast<uintptr_t>(0x5A5A0))) == BRIMAPI_S_OK)
            result = kCallFailed;
        HANDLE threads[kErrorThreads] = {};
        for (int i = 0; i < kErrorThreads; ++i) {
            ErrorsOnThread &job = g_jobs[i];
            job.library = &lib;
            job.handle = nullptr;
            job.thrown = job.faulted = 0;
            job.result = kOk;
            threads[i] = CreateThread(nullptr, 0, RaiseErrors, &job, 0, nullptr);
            if (threads[i] == nullptr) result = kCallFailed;
        }
        for (HANDLE t : threads)
            if (t != nullptr) {
                WaitForSingleObject(t, INFINITE);
                CloseHandle(t);
            }
        for (ErrorsOnThread &job : g_jobs) {
            if (job.result != kOk) result = job.result;
            job.handle = nullptr;
        }
        if (lib.terminate() != BRIMAPI_S_OK) result = kCallFailed;
    }
    if (!FreeLibrary(module)) return kUnloadFailed;
    if (!AwaitUnmapped(kLibrary)) return kStillLoaded;
    g_control->WaitIdle(30000);
    g_control->Reset();
    return result;
}

int LibraryRound() {
    HMODULE library = LoadLibraryW(kLibrary);
    if (library == nullptr) return kNoLibrary;
    decltype(&BRIMAPI_Initialize) initialize;
    decltype(&BRIMAPI_Terminate) terminate;
    decltype(&BRIMAPI_OpenHandle) open;
    decltype(&BRIMAPI_CloseHandle) close;
    int result = kOk;
    if (!Resolve(library, "BRIMAPI_Initialize", &initialize) || !Resolve(library, "BRIMAPI_Terminate", &terminate) ||
        !Resolve(library, "BRIMAPI_OpenHandle", &open) || !Resolve(library, "BRIMAPI_CloseHandle", &close)) {
        result = kNoExport;
    } else {
        uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = nullptr;
        if (initialize(BRIMAPI_VERSION) != BRIMAPI_S_OK || open(L"SIMDEV-0001", &media, &h) != BRIMAPI_S_OK ||
            close(h) != BRIMAPI_S_OK)
            result = kCallFailed;
        if (terminate() != BRIMAPI_S_OK) result = kCallFailed;
    }
    if (!FreeLibrary(library)) return kUnloadFailed;
    if (!AwaitUnmapped(kLibrary)) return kStillLoaded;
    g_control->WaitIdle(30000);
    g_control->Reset();
    return result;
}

// The calls a device information fill makes, straight to the simulator.
int DeviceManagementRound() {
    HMODULE module = LoadLibraryW(kDeviceManagement);
    if (module == nullptr) return kNoLibrary;
    HRESULT(WINAPI * initialize)(uint32_t, void *);
    HRESULT(WINAPI * terminate)(void *);
    HRESULT(WINAPI * openDm)(void **);
    HRESULT(WINAPI * closeDm)(void *);
    HRESULT(WINAPI * getInfo)(void *, const wchar_t *, uint32_t, void **);
    HRESULT(WINAPI * freeInfo)(uint32_t, void *);
    int result = kOk;
    if (!Resolve(module, "KORAPI_Initialize", &initialize) || !Resolve(module, "KORAPI_Terminate", &terminate) ||
        !Resolve(module, "ZVXOpenDM", &openDm) || !Resolve(module, "ZVXCloseDM", &closeDm) ||
        !Resolve(module, "ZVXGetDeviceInfo", &getInfo) || !Resolve(module, "ZVXFreeDeviceInfoStructure", &freeInfo)) {
        result = kNoExport;
    } else if (FAILED(initialize(30, nullptr))) {
        result = kCallFailed;
    } else {
        void *dm = nullptr;
        void *general = nullptr;
        if (FAILED(openDm(&dm)) || FAILED(getInfo(dm, L"SIMDEV-0001", 0x10000, &general)) || general == nullptr)
            result = kCallFailed;
        else
            freeInfo(0x10000, general);
        // The property request: its header on the process heap, handed to
        // the simulator by the release call.
        struct Entry {
            uint32_t size, kind;
            const wchar_t *name;
            uint32_t status, reserved;
            BSTR value;
        } entries[] = {{32, 1, L"Generation", 0, 0, nullptr}, {}};
        struct Header {
            uint32_t size, count;
            Entry *entries;
        } *header = static_cast<Header *>(HeapAlloc(GetProcessHeap(), 0, sizeof(Header)));
        if (result == kOk && header != nullptr) {
            *header = Header{sizeof(Header), 1, entries};
            void *pointer = header;
            if (SUCCEEDED(getInfo(dm, L"SIMDEV-0001", 0x1000000, &pointer)))
                freeInfo(0x1000000, header);
            else
                HeapFree(GetProcessHeap(), 0, header);
        } else if (header != nullptr) {
            HeapFree(GetProcessHeap(), 0, header);
        }
        if (dm) closeDm(dm);
        terminate(nullptr);
    }
    if (!FreeLibrary(module)) return kUnloadFailed;
    if (!AwaitUnmapped(kDeviceManagement)) return kStillLoaded;
    return result;
}

int Run(int (*round)(), int rounds) {
    // The first rounds fill the platform's one-off caches, and so does a
    // first measurement (the thread snapshot's).
    for (int i = 0; i < 3; ++i)
        if (int r = round()) return r;
    Measure();
    const Footprint before = Measure();
    for (int i = 0; i < rounds; ++i)
        if (int r = round()) {
            std::printf("round %d: failure %d\n", i, r);
            return r;
        }
    // A thread of the library may still be on its way out of the process
    // after its module went: given a few seconds to end.
    for (int i = 0; i < 200 && testing_support::ThreadsOfThisProcess() > before.threads; ++i) Sleep(50);
    const Footprint after = Measure();
    const auto grew = [](size_t a, size_t b) { return b > a ? b - a : 0; };
    std::printf("%d rounds: heaps %zu -> %zu blocks, %zu -> %zu bytes; handles %lu -> %lu; threads %lu -> %lu; "
                "free TLS indexes %lu -> %lu\n",
                rounds, before.blocks, after.blocks, before.bytes, after.bytes, before.handles, after.handles,
                before.threads, after.threads, before.freeTlsIndexes, after.freeTlsIndexes);
    // Flat: what a one-off cache of the platform may add, far below one
    // block, sixteen bytes or one handle every twenty rounds.
    // Threads and TLS indexes are not cached: where they were.
    const size_t slack = static_cast<size_t>(rounds) / 20;
    if (grew(before.blocks, after.blocks) >= slack || grew(before.bytes, after.bytes) >= 16 * slack ||
        grew(before.handles, after.handles) >= slack || after.threads > before.threads ||
        after.freeTlsIndexes != before.freeTlsIndexes)
        return kGrew;
    return kOk;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    SetUnhandledExceptionFilter(child::EndOnFault);
    if (argc != 3) return kUsage;
    const int rounds = _wtoi(argv[2]);
    if (rounds < 20) return kUsage;
    if (std::wcscmp(argv[1], L"devmgmt") == 0) return Run(DeviceManagementRound, rounds);
    const bool errors = std::wcscmp(argv[1], L"errors") == 0;
    if (!errors && std::wcscmp(argv[1], L"library") != 0) return kUsage;

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IUnknown *locator = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ServiceLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void **>(&locator))) ||
        FAILED(locator->QueryInterface(IID_IBrimSimControl, reinterpret_cast<void **>(&g_control)))) {
        if (locator) locator->Release();
        return kNoSimulator;
    }
    locator->Release();
    const int result = Run(errors ? ErrorsRound : LibraryRound, rounds);
    g_control->Release();
    CoUninitialize();
    return result;
}
