// The base of every background thread of a device connection: one library
// thread (common/library_thread.h), five events and a fixed run sequence
// (start, wait loop, exit) whose steps are the virtual operations of
// CHbxThreadTask.
//
// No thread is ever terminated. Stop waits its bound; past it the thread is
// left to end by itself. Such a thread may outlive the call that stopped it,
// so two things keep what it uses alive until it has finished with them:
// - the library thread's reference on the module, given back as the thread
//   leaves the library's code;
// - a keeper (SetKeeper): the object that owns the thread's object is kept
//   by one reference from Start to the thread's last use of the object. An
//   owner with a keeper may release its own last reference on any thread,
//   this one included, and never needs to wait for the thread to end.
#pragma once

#include <windows.h>

#include "common/library_thread.h"
#include "common/owners.h"
#include "common/sync.h"
#include "common/thread_keeper.h"

namespace brim {

// The operations a background thread runs, in their table order. Each gets
// the platform thread id and returns an HRESULT.
class CHbxThreadTask {
public:
    virtual HRESULT OnThreadStart(DWORD threadId) = 0;
    virtual HRESULT OnThreadExit(DWORD threadId) = 0;
    virtual HRESULT Run(DWORD threadId) = 0;
    virtual HRESULT OnWorkEvent(DWORD threadId) = 0;
    virtual HRESULT OnAuxEvent(DWORD threadId) = 0;
    // A negative result ends Run.
    virtual HRESULT OnWaitTimeout(DWORD threadId) = 0;
    virtual ~CHbxThreadTask() = default;
};

// COM join of a library thread: the multithreaded apartment, or the
// single-threaded one the thread already is in. The result decides the leave:
// only an exact S_OK is matched by CoUninitialize.
HRESULT JoinThreadApartment() noexcept;
void LeaveThreadApartment(HRESULT joined) noexcept;

// Keeps the process's multithreaded apartment alive from the first call on,
// for the rest of the process. Objects the library creates there stay usable
// after the application thread that created them has left the apartment
// again, and an out-of-process service may hold proxies to event sinks that
// live in it: if the apartment were torn down, the service's calls to them
// would not fail but hang.
void KeepMultithreadedApartment() noexcept;

class CHbxThread : public CHbxThreadTask {
public:
    static constexpr DWORD kDestructorStopTimeout = 5000;
    static constexpr DWORD kReadyTimeout = 10000;

    CHbxThread() = default;
    // Without a keeper: stops the thread with kDestructorStopTimeout. With
    // one: the thread has made its last use of the object (or this is that
    // thread), so only the handles are closed.
    ~CHbxThread() override;
    CHbxThread(const CHbxThread &) = delete;
    CHbxThread &operator=(const CHbxThread &) = delete;

    // Creates the events and the thread. S_OK; BRIMAPI_E_OUT_OF_MEMORY when
    // the platform gives no event or thread (what was made is closed again
    // and no thread runs); BRIMAPI_E_UNEXPECTED while a thread of an earlier
    // start is still running.
    HRESULT Start();
    // Signals the stop event and waits up to timeoutMs for the thread to end
    // (0: no wait). S_OK when it has ended: every handle is closed and the
    // object may be started again. S_FALSE when it has not (past the bound,
    // or called on the thread itself, which ends after the current handler):
    // the thread is left to end by itself and keeps its handles; a later
    // Stop or the destructor closes them.
    HRESULT Stop(DWORD timeoutMs);
    // Signals the stop event only; never waits.
    void RequestStop();
    // True when the wait loop answered a ready request in time, which proves
    // that OnThreadStart has returned.
    bool WaitThreadReady();

    // Set before Start; the keeper must outlive nothing but the thread.
    void SetKeeper(CThreadKeeper *keeper) { keeper_ = keeper; }

    HRESULT OnThreadStart(DWORD threadId) override;
    HRESULT OnThreadExit(DWORD threadId) override;
    HRESULT Run(DWORD threadId) override;
    HRESULT OnWorkEvent(DWORD threadId) override;
    HRESULT OnAuxEvent(DWORD threadId) override;
    HRESULT OnWaitTimeout(DWORD threadId) override;

    HANDLE ThreadHandle() const { return thread_.Handle(); }
    // The thread's id; kept after the thread has gone.
    DWORD ThreadId() const { return threadId_; }
    // True on the object's own running thread.
    bool IsOwnThread() const { return thread_.IsCurrent(); }

protected:
    // Guards the stop and work events (below); a derived queue also guards
    // its items with it, so that a push and its signal take one lock.
    mutable CriticalSection signalLock_;
    // Sets the work event; safe against Stop closing it on another thread.
    void SignalWork() BRIM_EXCLUDES(signalLock_);
    // The same, for a caller that already holds the signal lock (a queue
    // whose lock it is: the push and its signal are one hold).
    void SignalWorkLocked() BRIM_REQUIRES(signalLock_);
    // A stop has been asked for; cheap enough to ask between two items of
    // work (a stop seen one item late is still a stop).
    // A plain acquiring load, no locked instruction: it is asked per item.
    bool StopPending() const { return __atomic_load_n(&stopAsked_, __ATOMIC_ACQUIRE) != 0; }
    // The wait loop's time-out and the ready wait's bound, which the base
    // leaves infinite and at kReadyTimeout; a derived class may set them
    // before Start.
    void SetWaitTimeout(DWORD ms) { waitTimeout_ = ms; }
    void SetReadyTimeout(DWORD ms) { readyTimeout_ = ms; }
    HANDLE StopEvent() const {
        CAutoLock lock(signalLock_);
        return stopEvent_.get();
    }
    HANDLE WorkEvent() const {
        CAutoLock lock(signalLock_);
        return workEvent_.get();
    }
    HANDLE AuxEvent() const { return auxEvent_.get(); }

private:
    // The library thread's body: the run sequence on the thread's apartment.
    static void ThreadBody(void *self);
    // Closes every handle; only once the thread has ended (or never ran).
    void CloseAllHandles() BRIM_EXCLUDES(signalLock_);

    // Made by Start and closed by Stop only while no thread runs. The stop
    // and work events are also set by other threads, so they are made, set,
    // read and closed under signalLock_ (the thread reads them once, as its
    // loop starts); the other three only the owner and the thread touch.
    UniqueHandle stopEvent_ BRIM_GUARDED_BY(signalLock_);
    UniqueHandle workEvent_ BRIM_GUARDED_BY(signalLock_);
    UniqueHandle auxEvent_;
    UniqueHandle readyRequest_;
    UniqueHandle readyAck_;
    LibraryThread thread_;
    DWORD threadId_ = 0;
    DWORD waitTimeout_ = INFINITE;
    DWORD readyTimeout_ = kReadyTimeout;
    CThreadKeeper *keeper_ = nullptr;
    volatile LONG stopAsked_ = 0;
    // The handle the starting thread worked for: the thread's trace lines
    // name it too.
    const void *traceHandle_ = nullptr;
};

}  // namespace brim
