// The simulator's process-wide state: failure switches set by tests, call
// counters, open sessions. Guarded by one lock.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "profile.h"
#include "zvxsim_control.h"

namespace zvxsim {

struct Session {
    SimProfile profile;
    uint64_t load = 0;  // SimState::loads when it was opened
};

// The choices the device-management contract leaves to the library, with
// the harshest legal one as each default (docs/simulators.md):
//   freesPropertyHeader      what becomes of the caller's 16-byte request
//                            header given to ZVXFreeDeviceInfoStructure
//                            (kind 0x1000000): 2 (ZVXSIM_HEADER_FREED_LATER)
//                            kept and freed at the next call or at unload;
//                            1 (ZVXSIM_HEADER_FREED_AT_RELEASE) freed in that
//                            call; 0 (ZVXSIM_HEADER_NEVER_FREED) never freed.
//   valueForMissingProperty  1: a property without a value gets a non-zero
//                            status and an empty value all the same (freed
//                            with the others); 0: a null value.
//   sessionsOutliveReload    1: a handle opened before KORAPI_Terminate still
//                            names its session after the next
//                            KORAPI_Initialize; 0: KORAPI_Terminate closes
//                            every session.
int32_t DefaultChoice(const std::string &name);  // -1 for an unknown name

class SimState {
public:
    static SimState &Get();
    SimState() { InitializeCriticalSection(&lock_); }
    // The library loads and frees this DLL for every open: the lock's debug
    // record must go with each unload.
    ~SimState() { DeleteCriticalSection(&lock_); }
    SimState(const SimState &) = delete;
    SimState &operator=(const SimState &) = delete;

    void Lock() { EnterCriticalSection(&lock_); }
    void Unlock() { LeaveCriticalSection(&lock_); }

    // Set through ZvxSim_SetFailure; they override the profile's switches.
    std::map<std::string, int32_t> failures;
    std::map<std::string, int32_t> choices;  // set through ZvxSim_SetChoice
    ZvxSimCounters counters = {};
    uint64_t loads = 0;  // KORAPI_Initialize calls since the module was loaded
    std::set<Session *> sessions;
    HANDLE notifyEvent = nullptr;
    // Request headers taken over at their release call and not freed yet
    // (freesPropertyHeader 2). Room is reserved before a header is taken,
    // so keeping one cannot fail.
    std::vector<void *> keptHeaders;
    void FreeKeptHeaders();

    // The failure code for a switch: the tests' first, then the device's,
    // then the profile's; 0 when none is set.
    int32_t Failure(const std::string &name, const SimProfile *profile = nullptr,
                    const SimDevice *device = nullptr) const;

    // The top level of the profile last read (at KORAPI_Initialize and
    // ZVXOpenDM), for the functions that take no handle.
    std::map<std::string, int32_t> profileFailures;
    std::map<std::string, int32_t> profileContract;
    void Remember(const SimProfile &profile) {
        profileFailures = profile.failures;
        profileContract = profile.contract;
    }

    // A choice: the tests' first, then the profile's, then the default.
    int32_t Choice(const std::string &name) const;
    // A failure switch of a function that takes no handle.
    int32_t GlobalFailure(const std::string &name) const;

private:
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

// The state lock taken by a function of the component (not by a test
// control): the call frees the request headers an earlier release call kept.
class CallLock : public StateLock {
public:
    CallLock() { (*this)->FreeKeptHeaders(); }
};

// Simulator-owned memory lives on the process heap.
wchar_t *HeapString(const std::wstring &text);
// Writes through an address no process can write to.
[[noreturn]] void RaiseAccessViolation();
void HeapRelease(const void *block);

}  // namespace zvxsim
