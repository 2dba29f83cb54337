// The base of every background thread of a device connection: one platform
// thread, five events and a fixed run sequence (start, wait loop, exit) whose
// steps are the virtual operations of CHbxThreadTask.
//
// No thread is ever terminated. Stop waits its bound; past it the thread is
// left to end by itself. Such a thread may outlive the call that stopped it,
// so two things keep what it uses alive until it has finished with them:
// - a reference on the library's module, taken by Start and given back by the
//   thread as it exits (FreeLibraryAndExitThread), so FreeLibrary never
//   unmaps code a thread still runs;
// - a keeper (SetKeeper): the object that owns the thread's object is kept
//   by one reference from Start to the thread's last use of the object. An
//   owner with a keeper may release its own last reference on any thread,
//   this one included, and never needs to wait for the thread to end.
#pragma once

#include <windows.h>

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

// True on a thread that the library started (the thread of any CHbxThread:
// a handle's notification thread, a service worker), for the thread's whole
// life. A close made there runs inside a receiver of the application (the
// only code of the application such a thread runs), and never waits for a
// receiver: that one may be waiting for it.
bool IsLibraryThread() noexcept;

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

    HANDLE ThreadHandle() const { return thread_; }
    DWORD ThreadId() const { return threadId_; }
    // True on the object's own running thread.
    bool IsOwnThread() const;

protected:
    // Sets the work event; safe against Stop closing it on another thread.
    void SignalWork();
    // A stop has been asked for; cheap enough to ask between two items of
    // work (a stop seen one item late is still a stop).
    bool StopPending() const { return ::InterlockedCompareExchange(const_cast<volatile LONG *>(&stopAsked_), 0, 0) != 0; }
    void SetWaitTimeout(DWORD ms) { waitTimeout_ = ms; }
    void SetReadyTimeout(DWORD ms) { readyTimeout_ = ms; }
    HANDLE StopEvent() const { return stopEvent_; }
    HANDLE WorkEvent() const { return workEvent_; }
    HANDLE AuxEvent() const { return auxEvent_; }

private:
    static DWORD WINAPI ThreadProc(void *param);
    bool ThreadEnded() const;
    void CloseAllHandles();

    HANDLE workEvent_ = nullptr;
    HANDLE auxEvent_ = nullptr;
    HANDLE stopEvent_ = nullptr;
    DWORD waitTimeout_ = INFINITE;
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
    HANDLE readyRequest_ = nullptr;
    HANDLE readyAck_ = nullptr;

    DWORD readyTimeout_ = kReadyTimeout;
    CThreadKeeper *keeper_ = nullptr;
    // The thread's reference on the module that holds ThreadProc, taken by
    // Start and given back by the thread as it exits.
    HMODULE moduleRef_ = nullptr;
    volatile LONG stopAsked_ = 0;
    // The handle the starting thread worked for: the thread's trace lines
    // name it too.
    const void *traceHandle_ = nullptr;
    // Held only to set or close the work event, so a producer on another
    // thread never signals a closed (or reused) handle.
    CriticalSection signalLock_;
};

}  // namespace brim
