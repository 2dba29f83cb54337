#include "waiting.h"

#include <objbase.h>

namespace testing_support {

bool Event::Wait(DWORD timeoutMs) const { return AwaitEvent(h_, timeoutMs); }

bool AwaitEvent(HANDLE event, DWORD timeoutMs) {
    DWORD index = 0;
    const HRESULT hr = ::CoWaitForMultipleHandles(0, timeoutMs, 1, &event, &index);
    if (hr == S_OK) return true;
    if (hr == RPC_S_CALLPENDING) return false;
    // No apartment on this thread: nothing to pump.
    return ::WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0;
}

bool AwaitCondition(const std::function<bool()> &condition, DWORD timeoutMs, HANDLE changed) {
    // Without an event to wake on, a short look-again interval; with one,
    // the interval only bounds a wake-up the observed code might miss.
    const DWORD interval = changed ? 100 : 5;
    const ULONGLONG end = ::GetTickCount64() + timeoutMs;
    for (;;) {
        if (condition()) return true;
        const ULONGLONG now = ::GetTickCount64();
        if (now >= end) return false;
        const DWORD left = static_cast<DWORD>(end - now);
        const DWORD slice = left < interval ? left : interval;
        if (changed) ::WaitForSingleObject(changed, slice);
        else ::Sleep(slice);
    }
}

bool ReturnsWithin(DWORD timeoutMs, std::function<void()> call) {
    struct Job {
        std::function<void()> call;
        static DWORD WINAPI Run(void *p) {
            const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            static_cast<Job *>(p)->call();
            if (SUCCEEDED(com)) ::CoUninitialize();
            return 0;
        }
    };
    auto *job = new Job{std::move(call)};
    HANDLE thread = ::CreateThread(nullptr, 0, Job::Run, job, 0, nullptr);
    if (!thread) {
        delete job;
        return false;
    }
    const bool returned = ::WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
    ::CloseHandle(thread);
    if (returned) delete job;  // a hung call keeps its job
    return returned;
}

}  // namespace testing_support
