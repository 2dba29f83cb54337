#include "api/handle_registry.h"

#include "common/guard.h"
#include "common/validate.h"

namespace brim {

namespace {

// Constructed when the module loads, before any exported function can run;
// its destruction at unload frees the set's storage only.
std::set<CHandleBase *> g_entries;
SRWLOCK g_lock = SRWLOCK_INIT;

enum Handover : LONG { kCloserWaits = 0, kCallerEnds = 1, kDrained = 2 };

class SharedLock {
public:
    SharedLock() { ::AcquireSRWLockShared(&g_lock); }
    ~SharedLock() { ::ReleaseSRWLockShared(&g_lock); }
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;
};

class ExclusiveLock {
public:
    ExclusiveLock() { ::AcquireSRWLockExclusive(&g_lock); }
    ~ExclusiveLock() { ::ReleaseSRWLockExclusive(&g_lock); }
    ExclusiveLock(const ExclusiveLock &) = delete;
    ExclusiveLock &operator=(const ExclusiveLock &) = delete;
};

LONG Read(volatile LONG *value) { return ::InterlockedCompareExchange(value, 0, 0); }

}  // namespace

CHandleBase::CHandleBase() { HandleRegistry::Register(this); }

CHandleBase::~CHandleBase() {
    HandleRegistry::Unregister(this);
    if (drained_ != nullptr) ::CloseHandle(drained_);
}

HRESULT CHandleBase::Finish(Ending ending) {
    HRESULT r = S_OK;
    if (ending == Ending::CloseAndDestroy) r = CloseConnection();
    Destroy();
    return r;
}

HRESULT CHandleBase::Retire(Ending ending) {
    ending_ = ending;
    // Withdrawn: no new call can take a hold, so a count of 0 stays 0.
    if (Read(&holds_) == 0) return Finish(ending);

    const bool wait = !CallsMayWaitForThisThread();
    if (wait) {
        drained_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (drained_ == nullptr) ThrowResult(HRESULT_FROM_WIN32(::GetLastError()));
    }
    ::InterlockedExchange(&handover_, wait ? kCloserWaits : kCallerEnds);
    // From here the last call to leave sees the mark.
    if (::InterlockedOr(&holds_, kRetiring) == 0) return Finish(ending);
    if (!wait) return S_OK;  // the last call ends the object

    if (::WaitForSingleObject(drained_, DrainTimeoutMs()) != WAIT_OBJECT_0) {
        if (::InterlockedCompareExchange(&handover_, kCallerEnds, kCloserWaits) == kCloserWaits)
            return S_OK;  // handed over: the object is no longer ours to touch
        // The last call drained it just now; its signal follows at once.
        ::WaitForSingleObject(drained_, INFINITE);
    }
    return Finish(ending);
}

void CHandleBase::ReleaseHold() {
    const LONG left = ::InterlockedExchangeAdd(&holds_, -kOneHold) - kOneHold;
    if (left != kRetiring) return;
    // The last call on a withdrawn object.
    HANDLE drained = drained_;
    if (::InterlockedCompareExchange(&handover_, kDrained, kCloserWaits) == kCloserWaits) {
        ::SetEvent(drained);  // the closer ends the object; do not touch it again
        return;
    }
    Guarded([&] { return Finish(ending_); });
}

void HandleHold::reset() {
    CHandleBase *object = object_;
    object_ = nullptr;
    if (object != nullptr) object->ReleaseHold();
}

void HandleRegistry::Register(CHandleBase *object) {
    ExclusiveLock lock;
    g_entries.insert(object);
}

void HandleRegistry::Unregister(CHandleBase *object) {
    ExclusiveLock lock;
    g_entries.erase(object);
}

bool HandleRegistry::Contains(const void *value) {
    SharedLock lock;
    // The set compares addresses only; the value is never dereferenced.
    return g_entries.find(static_cast<CHandleBase *>(const_cast<void *>(value))) != g_entries.end();
}

HandleHold HandleRegistry::Hold(const void *value) {
    SharedLock lock;
    auto found = g_entries.find(static_cast<CHandleBase *>(const_cast<void *>(value)));
    if (found == g_entries.end()) return HandleHold();
    // Taken under the lock, so a withdrawal (exclusive) either comes first
    // and the value is refused, or comes after and waits for this hold.
    (*found)->AddHold();
    return HandleHold(*found);
}

CHandleBase *HandleRegistry::Withdraw(const void *value) {
    ExclusiveLock lock;
    auto found = g_entries.find(static_cast<CHandleBase *>(const_cast<void *>(value)));
    if (found == g_entries.end()) return nullptr;
    CHandleBase *object = *found;
    g_entries.erase(found);
    return object;
}

size_t HandleRegistry::Count() {
    SharedLock lock;
    return g_entries.size();
}

void HandleRegistry::CloseAll() noexcept {
    Guarded([] {
        size_t passes = Count();
        while (passes != 0) {
            CHandleBase *first = nullptr;
            {
                ExclusiveLock lock;
                if (g_entries.empty()) break;
                first = *g_entries.begin();
                g_entries.erase(g_entries.begin());
            }
            // An entry that names no readable object is only dropped.
            if (first != nullptr && IsValidPointer(first)) first->Retire(CHandleBase::Ending::DestroyOnly);
            --passes;
        }
        ExclusiveLock lock;
        g_entries.clear();
    });
}

}  // namespace brim
