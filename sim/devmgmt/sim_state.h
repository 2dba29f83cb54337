// The simulator's process-wide state: failure switches set by tests, call
// counters, open sessions. Guarded by one lock.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "profile.h"
#include "zvxsim_control.h"

namespace zvxsim {

struct Session {
    SimProfile profile;
};

class SimState {
public:
    static SimState &Get();

    void Lock() { EnterCriticalSection(&lock_); }
    void Unlock() { LeaveCriticalSection(&lock_); }

    // Set through ZvxSim_SetFailure; they override the profile's switches.
    std::map<std::string, int32_t> failures;
    ZvxSimCounters counters = {};
    std::set<Session *> sessions;
    HANDLE notifyEvent = nullptr;

    // The failure code for a switch: the tests' first, then the device's,
    // then the profile's; 0 when none is set.
    int32_t Failure(const std::string &name, const SimProfile *profile = nullptr,
                    const SimDevice *device = nullptr) const;

private:
    SimState() { InitializeCriticalSection(&lock_); }
    // The library loads and frees this DLL for every open: the lock's debug
    // record must go with each unload.
    ~SimState() { DeleteCriticalSection(&lock_); }
    CRITICAL_SECTION lock_;
};

class StateLock {
public:
    StateLock() : state_(SimState::Get()) { state_.Lock(); }
    ~StateLock() { state_.Unlock(); }
    SimState *operator->() { return &state_; }
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    SimState &state_;
};

// Simulator-owned memory lives on the process heap.
wchar_t *HeapString(const std::wstring &text);
void HeapRelease(void *block);

}  // namespace zvxsim
