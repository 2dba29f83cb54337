// A program that traces through the library loaded at run time and then
// ends in one of two ways the trace's buffer must survive:
//   unload N   N rounds of initialise, open, close, terminate and unload;
//              exits 0 once the module is gone
//   exit N     N calls, then the process ends without terminating the
//              library or unloading it
//   cut-before N, cut-after N, cut-buffer N
//              as exit, with the process ending while another thread is in
//              the middle of the trace's work: the writer thread cut off
//              in a write of a batch before it landed or after it landed
//              (the lock on the file held), or a thread of the application
//              cut off in the middle of buffering its line (the lock on the
//              buffer just taken). Each first makes calls
//              until the thread is held there, then N more where they can.
//              The calls that returned are counted in "<trace file>.returned".
// Every call is a refused send of a record whose id is the call's number.
// Run by the integration tests as a child process, with the trace switched
// on in its environment; a fault ends it with a code of its own.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "brimapi.h"

namespace {

enum Failure : int {
    kOk = 0,
    kNoLibrary = 10,
    kNoExport,
    kStillLoaded,
    kBadArguments,
    kFault = 0xFA17,
};

LONG WINAPI EndOnFault(EXCEPTION_POINTERS *) {
    TerminateProcess(GetCurrentProcess(), kFault);
    return EXCEPTION_EXECUTE_HANDLER;
}

struct Api {
    decltype(&BRIMAPI_Initialize) initialize;
    decltype(&BRIMAPI_Terminate) terminate;
    decltype(&BRIMAPI_OpenHandle) open;
    decltype(&BRIMAPI_CloseHandle) close;
    decltype(&BRIMAPI_SendMessage) send;
};

template <class F>
bool Resolve(HMODULE module, const char *name, F *out) {
    *out = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    return *out != nullptr;
}

int Load(HMODULE *module, Api *api) {
    *module = LoadLibraryW(L"QUIL_BRIMAPI64.DLL");
    if (*module == nullptr) return kNoLibrary;
    if (!Resolve(*module, "BRIMAPI_Initialize", &api->initialize) ||
        !Resolve(*module, "BRIMAPI_Terminate", &api->terminate) || !Resolve(*module, "BRIMAPI_OpenHandle", &api->open) ||
        !Resolve(*module, "BRIMAPI_CloseHandle", &api->close) || !Resolve(*module, "BRIMAPI_SendMessage", &api->send))
        return kNoExport;
    return kOk;
}

int UnloadRounds(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        HMODULE module = nullptr;
        Api api = {};
        if (int failure = Load(&module, &api)) return failure;
        api.initialize(BRIMAPI_VERSION);
        uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = nullptr;
        if (api.open(L"SIMDEV-0001", &media, &h) == BRIMAPI_S_OK) api.close(h);
        api.terminate();
        FreeLibrary(module);
    }
    // The trace's thread leaves the module after the last termination; the
    // module goes when it has. Polled: there is nothing to wait on.
    for (int i = 0; i < 2000 && GetModuleHandleW(L"QUIL_BRIMAPI64.DLL") != nullptr; ++i) Sleep(10);
    return GetModuleHandleW(L"QUIL_BRIMAPI64.DLL") != nullptr ? kStillLoaded : kOk;
}

int CallsThenExit(int calls) {
    HMODULE module = nullptr;
    Api api = {};
    if (int failure = Load(&module, &api)) return failure;
    api.initialize(BRIMAPI_VERSION);
    RecordHeader record = {sizeof(RecordHeader), 0xFFFF};
    for (int i = 0; i < calls; ++i) api.send(nullptr, &record, 0);
    ExitProcess(kOk);
}

// ---- The process ends while a thread is in the middle of the trace --------

enum class Cut { BeforeWrite, AfterWrite, Buffering };

Cut g_cut;
DWORD g_mainThread = 0;
HANDLE g_held = nullptr;  // set once a thread is held where the process ends
volatile LONG g_holding = 0;
decltype(&WriteFile) g_writeFile = nullptr;
decltype(&EnterCriticalSection) g_enter = nullptr;

// Only the first thread to get here is held, forever: the process ends
// around it.
[[noreturn]] void HoldHere() {
    SetEvent(g_held);
    for (;;) Sleep(INFINITE);
}

bool ThisThreadIsHeld() {
    return GetCurrentThreadId() != g_mainThread && InterlockedCompareExchange(&g_holding, 1, 0) == 0;
}

BOOL WINAPI HeldWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (g_cut == Cut::BeforeWrite && ThisThreadIsHeld()) HoldHere();
    const BOOL ok = g_writeFile(file, data, size, written, overlapped);
    if (g_cut == Cut::AfterWrite && ThisThreadIsHeld()) HoldHere();
    return ok;
}

// The calls of a refused send take one lock of the library's critical
// sections, the trace's buffer's: the other thread is held with it taken,
// once it has made a few hundred calls.
volatile LONG *g_otherReturned = nullptr;

void WINAPI HeldEnterCriticalSection(CRITICAL_SECTION *section) {
    g_enter(section);
    if (g_cut == Cut::Buffering && g_otherReturned != nullptr && *g_otherReturned >= 500 && ThisThreadIsHeld())
        HoldHere();
}

// Points the module's import of name (from KERNEL32.dll) at replacement.
bool RedirectImport(HMODULE module, const char *name, void *replacement, void **original) {
    auto *base = reinterpret_cast<uint8_t *>(module);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         imports.VirtualAddress != 0 && d->Name; ++d) {
        if (lstrcmpiA(reinterpret_cast<const char *>(base + d->Name), "KERNEL32.dll") != 0) continue;
        auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + d->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto *byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char *>(byName->Name), name) != 0) continue;
            DWORD old = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return false;
            *original = reinterpret_cast<void *>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return true;
        }
    }
    return false;
}

struct Caller {
    Api api;
    volatile LONG returned = 0;
    RecordHeader record = {sizeof(RecordHeader), 0};
    // One refused send numbered by its order; counted once it returned.
    void Call() {
        record.id = static_cast<uint32_t>(returned);
        api.send(nullptr, &record, 0);
        InterlockedIncrement(&returned);
    }
};

// The application's other thread for Cut::Buffering: calls until it is
// held.
DWORD WINAPI CallUntilHeld(void *param) {
    auto *caller = static_cast<Caller *>(param);
    for (;;) caller->Call();
}

bool WriteReturned(LONG returned) {
    char path[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA("BRIMAPI_TRACE_FILE", path, MAX_PATH - 16);
    if (n == 0 || n >= MAX_PATH - 16) return false;
    lstrcatA(path, ".returned");
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) return false;
    std::fprintf(f, "%ld\n", returned);
    return std::fclose(f) == 0;
}

int CutThenExit(Cut cut, int calls) {
    g_cut = cut;
    g_mainThread = GetCurrentThreadId();
    g_held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The writer wakes often: held in its write of the first batch.
    if (cut != Cut::Buffering) SetEnvironmentVariableA("BRIMAPI_TRACE_FLUSH_MS", "5");
    HMODULE module = nullptr;
    static Caller caller;
    if (int failure = Load(&module, &caller.api)) return failure;
    if (!RedirectImport(module, "WriteFile", reinterpret_cast<void *>(&HeldWriteFile),
                        reinterpret_cast<void **>(&g_writeFile)) ||
        !RedirectImport(module, "EnterCriticalSection", reinterpret_cast<void *>(&HeldEnterCriticalSection),
                        reinterpret_cast<void **>(&g_enter)))
        return kNoExport;
    caller.api.initialize(BRIMAPI_VERSION);
    if (cut == Cut::Buffering) {
        g_otherReturned = &caller.returned;
        HANDLE thread = CreateThread(nullptr, 0, CallUntilHeld, &caller, 0, nullptr);
        if (thread == nullptr || WaitForSingleObject(g_held, 60000) != WAIT_OBJECT_0) return kBadArguments;
        CloseHandle(thread);
        // The held thread has the buffer: this one makes no more lines.
    } else {
        while (WaitForSingleObject(g_held, 0) != WAIT_OBJECT_0) {
            caller.Call();
            if (caller.returned > 1000000) return kBadArguments;
        }
        for (int i = 0; i < calls; ++i) caller.Call();
    }
    if (!WriteReturned(caller.returned)) return kBadArguments;
    ExitProcess(kOk);
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    SetUnhandledExceptionFilter(EndOnFault);
    if (argc != 3) return kBadArguments;
    const int count = _wtoi(argv[2]);
    if (wcscmp(argv[1], L"unload") == 0) return UnloadRounds(count);
    if (wcscmp(argv[1], L"exit") == 0) return CallsThenExit(count);
    if (wcscmp(argv[1], L"cut-before") == 0) return CutThenExit(Cut::BeforeWrite, count);
    if (wcscmp(argv[1], L"cut-after") == 0) return CutThenExit(Cut::AfterWrite, count);
    if (wcscmp(argv[1], L"cut-buffer") == 0) return CutThenExit(Cut::Buffering, count);
    return kBadArguments;
}
