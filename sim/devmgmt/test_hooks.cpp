/*
 * Lets a test stall one call and watch thread starts, through two switches kept in atomics. The
 * exported ZvxSim_ functions arm and disarm them; PassGetDeviceHold and ReportThreadAttach act on
 * them and return at once while nothing is armed.
 */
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

// The ids of the threads that started while a report was armed, in order;
// an entry is 0 until its thread has written it.
constexpr unsigned kAttachRoom = 256;
std::atomic<HANDLE> g_attachEvent{nullptr};
std::atomic<unsigned> g_attachCount{0};
std::atomic<DWORD> g_attached[kAttachRoom];

}  // namespace

void PassGetDeviceHold() {
    // Taking and disarming the hold is one atomic step, so of several threads arriving together
    // only one waits.
    Hold *hold = g_hold.exchange(nullptr);
    if (!hold) return;
    SetEvent(hold->entered);
    WaitForSingleObject(hold->proceed, 60000);
}

void ReportThreadAttach() {
    HANDLE event = g_attachEvent.load();
    if (!event) return;
    const unsigned index = g_attachCount.fetch_add(1);
    // From the 257th thread on, the id is dropped, but the thread is still counted and the event
    // still set.
    if (index < kAttachRoom) g_attached[index].store(GetCurrentThreadId());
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

ZVX_EXPORT void WINAPI ZvxSim_ReportThreadAttach(HANDLE event) {
    if (event) {
        for (auto &id : g_attached) id.store(0);
        g_attachCount.store(0);
    }
    // Stored last, so a thread that sees a newly armed event finds the record already cleared.
    g_attachEvent.store(event);
}

ZVX_EXPORT DWORD WINAPI ZvxSim_AttachedThread(unsigned index) {
    return index < kAttachRoom && index < g_attachCount.load() ? g_attached[index].load() : 0;
}
