// The base of every background thread of a device connection: one platform
// thread, five events and a fixed run sequence (start, wait loop, exit) whose
// steps are the virtual operations of CHbxThreadTask.
#pragma once

#include <windows.h>

#include "common/sync.h"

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
// for the rest of the process. An out-of-process service may hold proxies to
// event sinks that live in this apartment (a handle ended by library
// shutdown is not unadvised); if the apartment were torn down when the last
// worker leaves it, the service's calls to them would not fail but hang.
void KeepMultithreadedApartment() noexcept;

class CHbxThread : public CHbxThreadTask {
public:
    static constexpr DWORD kDestructorStopTimeout = 5000;
    static constexpr DWORD kReadyTimeout = 10000;

    CHbxThread() = default;
    // Derived classes stop the thread in their own destructors while their
    // handlers still exist; this one is the last resort.
    ~CHbxThread() override;
    CHbxThread(const CHbxThread &) = delete;
    CHbxThread &operator=(const CHbxThread &) = delete;

    // Creates the events and the thread. S_OK or BRIMAPI_E_UNEXPECTED.
    HRESULT Start();
    // Signals the stop event, waits up to timeoutMs for the thread (0: no
    // wait), terminates it after that, and closes every handle. Called on the
    // thread itself, it only signals the stop event: the thread leaves Run
    // after the current handler, closes its own handles and calls
    // OnDetachedExit.
    HRESULT Stop(DWORD timeoutMs);
    // True when the wait loop answered a ready request in time, which proves
    // that OnThreadStart has returned.
    bool WaitThreadReady();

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
    // Stop was called on the thread itself and the thread has not ended yet.
    bool IsDetached() const;

protected:
    // Last use of the object by a thread that was stopped from itself, after
    // it has closed its handles; the owner may delete the object here, and
    // only here when the deletion runs on the object's own thread.
    virtual void OnDetachedExit() {}

    // Sets the work event; safe against Stop closing it on another thread.
    void SignalWork();
    // A stop has been asked for (by the owner or the thread itself); a plain
    // read of the aligned state, cheap enough to ask between two items of
    // work (a stop seen one item late is still a stop).
    bool StopPending() const { return stopState_ != 0; }
    void SetWaitTimeout(DWORD ms) { waitTimeout_ = ms; }
    void SetReadyTimeout(DWORD ms) { readyTimeout_ = ms; }
    HANDLE StopEvent() const { return stopEvent_; }
    HANDLE WorkEvent() const { return workEvent_; }
    HANDLE AuxEvent() const { return auxEvent_; }

private:
    static DWORD WINAPI ThreadProc(void *param);
    void DispatchWork();
    bool StopRequested() const;
    void CloseAllHandles();
    void FinishDetached();

    HANDLE workEvent_ = nullptr;
    HANDLE auxEvent_ = nullptr;
    HANDLE stopEvent_ = nullptr;
    DWORD waitTimeout_ = INFINITE;
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
    CHbxThreadTask *task_ = nullptr;
    HANDLE readyRequest_ = nullptr;
    HANDLE readyAck_ = nullptr;

    DWORD readyTimeout_ = kReadyTimeout;
    // The thread's reference on the module that holds ThreadProc, taken by
    // Start and given up by the thread as it exits. A thread terminated by
    // Stop never gives it up: the module then stays loaded, which is safe.
    HMODULE moduleRef_ = nullptr;
    // The handle the starting thread worked for: the thread's trace lines
    // name it too.
    const void *traceHandle_ = nullptr;
    // Who is ending the thread: nobody, the owner (a Stop on another thread),
    // or the thread itself (detached).
    volatile LONG stopState_ = 0;
    // Touched only on the thread itself, while Run dispatches work.
    static constexpr unsigned kWorkBurst = 64;
    bool inWorkDispatch_ = false;
    bool rearmed_ = false;
    // Held only to set or close the work event, so a producer on another
    // thread never signals a closed (or reused) handle.
    CriticalSection signalLock_;
};

}  // namespace brim
