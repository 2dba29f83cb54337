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
// request events, resets them and reports that it listens.
namespace {
struct MonitorArgs {
    HANDLE stop, ready;
};

DWORD WINAPI MonitorLike(void *param) {
    auto *a = static_cast<MonitorArgs *>(param);
    HANDLE unload = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\9D14093C-8B2C-49aa-A328-35C1BDB2BC15");
    if (!unload) unload = CreateEventA(nullptr, TRUE, FALSE, "Global\\9D14093C-8B2C-49aa-A328-35C1BDB2BC15");
    HANDLE reload = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\8427ACED-9495-4cb7-A13D-B98012DF6654");
    if (!reload) reload = CreateEventA(nullptr, TRUE, FALSE, "Global\\8427ACED-9495-4cb7-A13D-B98012DF6654");
    ResetEvent(unload);
    ResetEvent(reload);
    SetEvent(a->ready);
    HANDLE waits[3] = {a->stop, unload, reload};
    WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    CloseHandle(unload);
    CloseHandle(reload);
    return 0;
}

}  // namespace

void MonitorCycle() {
        MonitorArgs a{CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
        HANDLE t = CreateThread(nullptr, 0, MonitorLike, &a, 0, nullptr);
        WaitForSingleObject(a.ready, 1000);
        SetEvent(a.stop);
        WaitForSingleObject(t, 1000);
        CloseHandle(t);
        CloseHandle(a.stop);
        CloseHandle(a.ready);
}

double MonitorCycles(int n) { return TimePerCall(n, MonitorCycle); }

// The delivery thread as the library builds it, beyond a bare thread: five
// events, a COM join and leave on the thread, and a stop signalled to it.
namespace {
DWORD WINAPI ComThread(void *param) {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_SPEED_OVER_MEMORY);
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

}  // namespace bench
