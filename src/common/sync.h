// The library's one lock idiom: two lock kinds, each taken only through a
// scope that the lock hands out, and the lock policy written as clang's
// thread-safety attributes, which the build checks (-Wthread-safety and its
// lock-order check -Wthread-safety-beta, an error):
// - a member or global guarded by a lock says so (BRIM_GUARDED_BY);
// - a function that must be called with a lock held says so (BRIM_REQUIRES),
//   and one that takes a lock itself and must not be called with it held says
//   that (BRIM_EXCLUDES);
// - where two locks nest, the inner one names the outer (BRIM_ACQUIRED_AFTER).
//
// SlimLock: a slim reader/writer lock (SRWLOCK), exclusive or shared, never
// recursive; constant-initialised, so a global one is usable before any
// constructor has run. CriticalSection: the recursive lock, for the locks a
// thread may take again while it holds them (the notification lock, which a
// receiver may re-enter by registering on its own handle).
#pragma once

#include <windows.h>

#if defined(__clang__)
#define BRIM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRIM_THREAD_ANNOTATION(x)
#endif

#define BRIM_CAPABILITY(name) BRIM_THREAD_ANNOTATION(capability(name))
#define BRIM_SCOPED_CAPABILITY BRIM_THREAD_ANNOTATION(scoped_lockable)
#define BRIM_GUARDED_BY(lock) BRIM_THREAD_ANNOTATION(guarded_by(lock))
#define BRIM_PT_GUARDED_BY(lock) BRIM_THREAD_ANNOTATION(pt_guarded_by(lock))
#define BRIM_ACQUIRED_AFTER(...) BRIM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define BRIM_ACQUIRED_BEFORE(...) BRIM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define BRIM_REQUIRES(...) BRIM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BRIM_REQUIRES_SHARED(...) BRIM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define BRIM_ACQUIRE(...) BRIM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BRIM_ACQUIRE_SHARED(...) BRIM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define BRIM_RELEASE(...) BRIM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BRIM_RELEASE_SHARED(...) BRIM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define BRIM_TRY_ACQUIRE(...) BRIM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define BRIM_EXCLUDES(...) BRIM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define BRIM_RETURN_CAPABILITY(lock) BRIM_THREAD_ANNOTATION(lock_returned(lock))
// For the few places whose locking the analysis cannot follow (a lock taken
// in one function and released in another by design); each says why.
#define BRIM_NO_THREAD_SAFETY_ANALYSIS BRIM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace brim {

// Initialises a critical section; E_OUTOFMEMORY when the platform raises its
// out-of-memory status while doing so. spinCount: how often a thread that
// finds the section held tries again before it waits (0: it waits at once).
HRESULT InitCriticalSection(CRITICAL_SECTION *section, DWORD spinCount = 0) noexcept;

class BRIM_CAPABILITY("mutex") SlimLock {
public:
    constexpr SlimLock() = default;
    SlimLock(const SlimLock &) = delete;
    SlimLock &operator=(const SlimLock &) = delete;

    void Lock() BRIM_ACQUIRE() { ::AcquireSRWLockExclusive(&lock_); }
    void Unlock() BRIM_RELEASE() { ::ReleaseSRWLockExclusive(&lock_); }
    void LockShared() BRIM_ACQUIRE_SHARED() { ::AcquireSRWLockShared(&lock_); }
    void UnlockShared() BRIM_RELEASE_SHARED() { ::ReleaseSRWLockShared(&lock_); }
    bool TryLock() BRIM_TRY_ACQUIRE(true) { return ::TryAcquireSRWLockExclusive(&lock_) != 0; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

// Holds a SlimLock exclusively for its scope.
class BRIM_SCOPED_CAPABILITY ExclusiveScope {
public:
    explicit ExclusiveScope(SlimLock &lock) BRIM_ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
    ~ExclusiveScope() BRIM_RELEASE() { lock_.Unlock(); }
    ExclusiveScope(const ExclusiveScope &) = delete;
    ExclusiveScope &operator=(const ExclusiveScope &) = delete;

private:
    SlimLock &lock_;
};

// Holds a SlimLock shared for its scope.
class BRIM_SCOPED_CAPABILITY SharedScope {
public:
    explicit SharedScope(SlimLock &lock) BRIM_ACQUIRE_SHARED(lock) : lock_(lock) { lock_.LockShared(); }
    ~SharedScope() BRIM_RELEASE() { lock_.UnlockShared(); }
    SharedScope(const SharedScope &) = delete;
    SharedScope &operator=(const SharedScope &) = delete;

private:
    SlimLock &lock_;
};

// The recursive lock: a critical section, initialised and deleted with its
// owner. A lock that is held only for a few instructions and taken very often
// from two threads spins before it waits: under Wine a wait and the wake
// that ends it are two calls into the server, each worth hundreds of holds.
class BRIM_CAPABILITY("mutex") CriticalSection {
public:
    explicit CriticalSection(DWORD spinCount = 0) { InitCriticalSection(&section_, spinCount); }
    ~CriticalSection() { ::DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

    void Enter() BRIM_ACQUIRE() { ::EnterCriticalSection(&section_); }
    void Leave() BRIM_RELEASE() { ::LeaveCriticalSection(&section_); }
    bool TryEnter() BRIM_TRY_ACQUIRE(true) { return ::TryEnterCriticalSection(&section_) != FALSE; }

private:
    CRITICAL_SECTION section_;
};

// Holds a CriticalSection for its scope.
class BRIM_SCOPED_CAPABILITY CAutoLock {
public:
    explicit CAutoLock(CriticalSection &section) BRIM_ACQUIRE(section) : section_(section) { section_.Enter(); }
    ~CAutoLock() BRIM_RELEASE() { section_.Leave(); }
    CAutoLock(const CAutoLock &) = delete;
    CAutoLock &operator=(const CAutoLock &) = delete;

private:
    CriticalSection &section_;
};

// Waits until done() is true, for another thread that is in the middle of a
// few instructions (a lookup, a forwarded event, a registration's change):
// a yield for a while, then a millisecond's sleep a turn, so that a thread
// preempted there is not spun against. Only for what never waits for the
// waiting thread.
template <class Done>
void YieldUntil(Done &&done) {
    for (unsigned turn = 0; !done(); ++turn) {
        if (turn < 64)
            ::SwitchToThread();
        else
            ::Sleep(1);
    }
}

}  // namespace brim
