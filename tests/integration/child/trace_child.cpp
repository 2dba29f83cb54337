// A program that traces through the library loaded at run time and then
// ends in one of two ways the trace's buffer must survive:
//   unload N   N rounds of initialise, open, close, terminate and unload;
//              exits 0 once the module is gone
//   exit N     N calls, then the process ends without terminating the
//              library or unloading it
// Run by the integration tests as a child process, with the trace switched
// on in its environment; a fault ends it with a code of its own.
#include <windows.h>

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

}  // namespace

int wmain(int argc, wchar_t **argv) {
    SetUnhandledExceptionFilter(EndOnFault);
    if (argc != 3) return kBadArguments;
    const int count = _wtoi(argv[2]);
    if (wcscmp(argv[1], L"unload") == 0) return UnloadRounds(count);
    if (wcscmp(argv[1], L"exit") == 0) return CallsThenExit(count);
    return kBadArguments;
}
