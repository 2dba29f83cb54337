// Several single-threaded-apartment threads open, send on and close their
// own handles at the same time, round after round: every handle is served in
// worker mode, so each open starts a service worker of its own that creates
// the service's objects in the multithreaded apartment and registers them in
// the process's global interface table while the others do the same.
//
// Arguments: threads, milliseconds, and "oop" for the out-of-process service.
// Exit code 0 when every open, send and close succeeded on every thread
// within the time; a code of its own otherwise (kFault on a fault anywhere).
// Run as a child process by the integration tests, which judge it by its
// exit code within a bound (a hang is a child that never ends) and read its
// standard error for the platform's heap warnings.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "brimapi.h"
#include "child_support.h"

namespace {

enum Failure : int {
    kOk = 0,
    kBadArguments = 10,
    kNoThread,
    kOpenFailed,
    kSendFailed,
    kCloseFailed,
    kNotWorkerMode,
    kNoRounds,
};

struct Worker : child::TimedThread {};

int Fail(Worker &w, int failure, BRIMAPI_RESULT code) {
    if (w.failure == kOk) {
        w.failure = failure;
        w.code = code;
    }
    return failure;
}

DWORD WINAPI RunWorker(void *param) {
    auto &w = *static_cast<Worker *>(param);
    // The thread's own single-threaded apartment: its handles go to worker
    // mode.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (com != S_OK) {
        Fail(w, kNotWorkerMode, com);
        return 0;
    }
    WaitForSingleObject(w.go, INFINITE);
    const DWORD start = GetTickCount();
    while (w.failure == kOk && GetTickCount() - start < w.runMs) {
        uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = nullptr;
        const BRIMAPI_RESULT opened = BRIMAPI_OpenHandle(L"SIMDEV-0001", &media, &h);
        if (opened != BRIMAPI_S_OK) {
            Fail(w, kOpenFailed, opened);
            break;
        }
        for (int i = 0; i < 3; ++i) {
            BRIMAPI_Msg0402 request = {};
            request.header.size = sizeof request;
            request.header.id = BRIMAPI_MSG_0402;
            const BRIMAPI_RESULT sent = BRIMAPI_SendMessage(h, &request, 0);
            if (sent != BRIMAPI_S_OK) Fail(w, kSendFailed, sent);
        }
        const BRIMAPI_RESULT closed = BRIMAPI_CloseHandle(h);
        if (closed != BRIMAPI_S_OK) Fail(w, kCloseFailed, closed);
        ++w.rounds;
    }
    CoUninitialize();
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    SetUnhandledExceptionFilter(child::EndOnFault);
    if (argc < 3) return kBadArguments;
    const int threads = _wtoi(argv[1]);
    const DWORD runMs = static_cast<DWORD>(_wtoi(argv[2]));
    if (threads <= 0 || threads > 64 || runMs == 0) return kBadArguments;
    if (argc > 3 && wcscmp(argv[3], L"oop") == 0) SetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", L"1");

    if (BRIMAPI_Initialize(BRIMAPI_VERSION) != BRIMAPI_S_OK) return kOpenFailed;
    std::vector<Worker> workers(static_cast<size_t>(threads));
    const int result = child::RunTogether(workers, runMs, RunWorker, kNoThread, kNoRounds);
    BRIMAPI_Terminate();
    return result;
}
