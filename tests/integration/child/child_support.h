// What the child programs of the integration tests share: they link neither
// the library nor the test framework, resolve the library's functions at run
// time, and end with an exit code of their own on a fault.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace child {

// The exit code of a fault on any thread.
constexpr int kFault = 0xFA17;

// A fault on any thread (a thread of the library running on in unmapped
// code, say) ends the process at once with kFault, whatever the other
// threads are doing.
inline LONG WINAPI EndOnFault(EXCEPTION_POINTERS *) {
    TerminateProcess(GetCurrentProcess(), kFault);
    return EXCEPTION_EXECUTE_HANDLER;
}

template <class F>
bool Resolve(HMODULE module, const char *name, F *out) {
    *out = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    return *out != nullptr;
}

// What one thread of a timed run of several is given and reports.
struct TimedThread {
    DWORD runMs = 0;
    HANDLE go = nullptr;  // set once every thread is started
    int failure = 0;      // the first failure, 0 for none
    uint32_t code = 0;    // the code that came with it
    unsigned rounds = 0;
};

// Starts one thread of body per element of threads (each given its
// element, T deriving from TimedThread), lets them go at once, waits for all
// and prints each one's rounds and failure. The exit code: noThread when a
// thread cannot be started, else the first thread's failure, else noRounds
// when no thread made a round, else 0.
template <class T>
int RunTogether(std::vector<T> &threads, DWORD runMs, LPTHREAD_START_ROUTINE body, int noThread, int noRounds) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> handles;
    for (T &t : threads) {
        t.runMs = runMs;
        t.go = go;
        HANDLE thread = CreateThread(nullptr, 0, body, &t, 0, nullptr);
        if (thread == nullptr) return noThread;
        handles.push_back(thread);
    }
    SetEvent(go);
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
    for (HANDLE thread : handles) CloseHandle(thread);
    CloseHandle(go);
    int result = 0;
    unsigned rounds = 0;
    for (size_t i = 0; i < threads.size(); ++i) {
        const TimedThread &t = threads[i];
        rounds += t.rounds;
        std::printf("thread %zu: %u rounds, failure %d, code 0x%08X\n", i, t.rounds, t.failure, t.code);
        if (result == 0 && t.failure != 0) result = t.failure;
    }
    if (result == 0 && rounds == 0) result = noRounds;
    std::fflush(stdout);
    return result;
}

}  // namespace child
