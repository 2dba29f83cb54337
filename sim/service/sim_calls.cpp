// The call log and the faults a test injects into a call: every service
// call begins a record, may be failed, delayed or made to fault as the test
// asked, and ends with its result.
#include "simulator.h"

#include <algorithm>

namespace brimsim {

using brim::CAutoLock;

ULONG Simulator::IdleMs() const {
    return GetTickCount() - static_cast<ULONG>(InterlockedCompareExchange(const_cast<LONG *>(&lastActivity_), 0, 0));
}

size_t Simulator::Begin(CallRecord record) {
    InterlockedExchange(&lastActivity_, static_cast<LONG>(GetTickCount()));
    CAutoLock hold(lock_);
    log_.push_back(std::move(record));
    return log_.size() - 1;
}

HRESULT Simulator::Injected(size_t index) {
    ULONG method, resource, type, delay;
    LONG generation;
    {
        CAutoLock hold(lock_);
        const CallRecord &r = log_[index];
        method = r.method;
        resource = r.resource;
        type = r.a1;
        delay = method < kMethodCount ? delays_[method] : 0;
        generation = generation_;
    }
    // The delay is cut short by a Reset, so a test never leaves a call hanging.
    for (ULONG waited = 0; waited < delay;) {
        ULONG slice = std::min<ULONG>(delay - waited, 20);
        Sleep(slice);
        waited += slice;
        if (InterlockedCompareExchange(&generation_, 0, 0) != generation) break;
    }
    CAutoLock hold(lock_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->method != method) continue;
        if (it->resource != kAny && it->resource != resource) continue;
        if (method == kSend && it->messageType != kAny && it->messageType != type) continue;
        HRESULT code = it->code;
        if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
        return code;
    }
    return S_OK;
}

void RaiseAccessViolation() {
    volatile int *volatile unwritable = reinterpret_cast<int *>(uintptr_t{0x10});
    *unwritable = 1;
    ::RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    for (;;) {
    }
}

void Simulator::End(size_t index, HRESULT hr) {
    CAutoLock hold(lock_);
    if (index < log_.size()) log_[index].result = hr;
}

void Simulator::AmendLog(size_t index, ULONG a1) {
    CAutoLock hold(lock_);
    if (index < log_.size()) log_[index].a1 = a1;
}

}  // namespace brimsim
