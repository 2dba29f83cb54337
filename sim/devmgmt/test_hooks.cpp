#include "test_hooks.h"

#include <atomic>

#include "zvxsim_control.h"

#define ZVX_EXPORT extern "C" __declspec(dllexport)

namespace zvxsim {

namespace {

struct Hold {
    HANDLE entered;
    HANDLE proceed;
};
std::atomic<Hold *> g_hold{nullptr};
Hold g_holdStorage;

std::atomic<HANDLE> g_attachEvent{nullptr};
std::atomic<DWORD> g_attachedThread{0};

}  // namespace

void PassGetDeviceHold() {
    Hold *hold = g_hold.exchange(nullptr);
    if (!hold) return;
    SetEvent(hold->entered);
    WaitForSingleObject(hold->proceed, 60000);
}

void ReportThreadAttach() {
    HANDLE event = g_attachEvent.load();
    if (!event) return;
    g_attachedThread.store(GetCurrentThreadId());
    SetEvent(event);
}

}  // namespace zvxsim

using namespace zvxsim;

ZVX_EXPORT void WINAPI ZvxSim_HoldGetDevice(HANDLE entered, HANDLE proceed) {
    if (!entered || !proceed) {
        g_hold.store(nullptr);
        return;
    }
    g_holdStorage = Hold{entered, proceed};
    g_hold.store(&g_holdStorage);
}

ZVX_EXPORT DWORD WINAPI ZvxSim_ReportThreadAttach(HANDLE event) {
    g_attachEvent.store(event);
    return g_attachedThread.exchange(0);
}
