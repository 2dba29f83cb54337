#include "open_steps.h"

#include <windows.h>
#include <objbase.h>

#include "bench_support.h"
#include "common/product_key.h"

namespace bench {

namespace {
DWORD WINAPI EmptyThread(void *) { return 0; }
}  // namespace

void StartAndJoinThread() {
    HANDLE t = CreateThread(nullptr, 0, EmptyThread, nullptr, 0, nullptr);
    if (t) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
}

// The loader reads its two registry values at every load.
void RegistryReadStep() {
    for (const char *value : {"KORAPI64", "Options"}) {
            HKEY key = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, brim::kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
                continue;
            char buffer[260];
            DWORD size = sizeof buffer;
            RegQueryValueExA(key, value, nullptr, nullptr, reinterpret_cast<BYTE *>(buffer), &size);
            RegCloseKey(key);
    }
}

double RegistryReads(int n) { return TimePerCall(n, RegistryReadStep); }

// The reload monitor of the device-management library, started with every
// load and stopped with every unload: a thread that opens the two named
// request events, resets them and waits; the stop signals it and waits for
// it within the monitor's bound. Nobody waits for it to start.
namespace {
DWORD WINAPI MonitorLike(void *stop) {
    HANDLE unload = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\9D14093C-8B2C-49aa-A328-35C1BDB2BC15");
    if (!unload) unload = CreateEventA(nullptr, TRUE, FALSE, "Global\\9D14093C-8B2C-49aa-A328-35C1BDB2BC15");
    HANDLE reload = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\8427ACED-9495-4cb7-A13D-B98012DF6654");
    if (!reload) reload = CreateEventA(nullptr, TRUE, FALSE, "Global\\8427ACED-9495-4cb7-A13D-B98012DF6654");
    ResetEvent(unload);
    ResetEvent(reload);
    HANDLE waits[3] = {stop, unload, reload};
    WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    CloseHandle(unload);
    CloseHandle(reload);
    return 0;
}

}  // namespace

void MonitorCycle() {
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, MonitorLike, stop, 0, nullptr);
    SetEvent(stop);
    WaitForSingleObject(t, 1000);
    CloseHandle(t);
    CloseHandle(stop);
}

double MonitorCycles(int n) { return TimePerCall(n, MonitorCycle); }

// The delivery thread as the library builds it, beyond a bare thread: five
// events, a COM join and leave on the thread, and a stop signalled to it.
namespace {
DWORD WINAPI ComThread(void *param) {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_SPEED_OVER_MEMORY);
    // The run sequence's operations are each handed the thread's id.
    (void)GetCurrentThreadId();
    HANDLE stop = static_cast<HANDLE>(param);
    DWORD index = 0;
    CoWaitForMultipleHandles(0, INFINITE, 1, &stop, &index);
    if (hr == S_OK) CoUninitialize();
    return 0;
}

}  // namespace

void QueueThreadCycle() {
        HANDLE events[5];
        for (HANDLE &e : events) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE t = CreateThread(nullptr, 0, ComThread, events[0], 0, nullptr);
        SetEvent(events[0]);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        for (HANDLE e : events) CloseHandle(e);
}

double QueueThreadCycles(int n) { return TimePerCall(n, QueueThreadCycle); }

void ControlObjectLocks() {
    CRITICAL_SECTION locks[3];
    for (CRITICAL_SECTION &lock : locks) InitializeCriticalSectionEx(&lock, 0, CRITICAL_SECTION_NO_DEBUG_INFO);
    for (CRITICAL_SECTION &lock : locks) DeleteCriticalSection(&lock);
}

void OpeningThreadJoin() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (hr == RPC_E_CHANGED_MODE) hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(hr)) CoUninitialize();
}

}  // namespace bench
