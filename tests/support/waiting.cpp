#include "waiting.h"

#include <objbase.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdint>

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

std::set<DWORD> ThreadsStartedIn(HMODULE library) {
    std::set<DWORD> ids;
    MODULEINFO module = {};
    if (!library || !GetModuleInformation(GetCurrentProcess(), library, &module, sizeof module)) return ids;
    using QueryThread = LONG(WINAPI *)(HANDLE, ULONG, void *, ULONG, ULONG *);
    auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    if (!query) return ids;
    constexpr ULONG kStartAddressClass = 9;  // ThreadQuerySetWin32StartAddress
    const auto *begin = static_cast<const uint8_t *>(module.lpBaseOfDll);
    const auto *end = begin + module.SizeOfImage;

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != self) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        void *start = nullptr;
        const bool running = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
        if (running && query(thread, kStartAddressClass, &start, sizeof start, nullptr) == 0 &&
            static_cast<const uint8_t *>(start) >= begin && static_cast<const uint8_t *>(start) < end)
            ids.insert(entry.th32ThreadID);
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return ids;
}

}  // namespace testing_support
