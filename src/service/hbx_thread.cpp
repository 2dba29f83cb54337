#include "service/hbx_thread.h"

#include <objbase.h>

#include "common/guard.h"
#include "common/trace.h"
#include "common/validate.h"

namespace brim {

namespace {

enum StopState : LONG { kNoStop = 0, kOwnerStopping = 1, kDetached = 2 };

HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

void CloseAndClear(HANDLE &h) {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
}

// Resets the owner's claim on the stop when Stop leaves, also by an error.
class OwnerStopScope {
public:
    explicit OwnerStopScope(volatile LONG *state) : state_(state) {}
    ~OwnerStopScope() { ::InterlockedExchange(state_, kNoStop); }
    OwnerStopScope(const OwnerStopScope &) = delete;
    OwnerStopScope &operator=(const OwnerStopScope &) = delete;

private:
    volatile LONG *state_;
};

}  // namespace

HRESULT JoinThreadApartment() noexcept {
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_SPEED_OVER_MEMORY);
    if (hr == RPC_E_CHANGED_MODE)
        hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_SPEED_OVER_MEMORY);
    return hr;
}

void LeaveThreadApartment(HRESULT joined) noexcept {
    if (joined == S_OK) ::CoUninitialize();
}

void KeepMultithreadedApartment() noexcept {
    static volatile LONG kept = 0;
    if (::InterlockedCompareExchange(&kept, 1, 0) != 0) return;
    // CoIncrementMTAUsage exists from Windows 8 on; the library also runs
    // where it does not, so it is looked up.
    using IncrementMtaUsage = HRESULT(WINAPI *)(void **cookie);
    HMODULE ole = ::GetModuleHandleW(L"ole32.dll");
    auto increment = ole != nullptr ? reinterpret_cast<IncrementMtaUsage>(reinterpret_cast<void *>(
                                          ::GetProcAddress(ole, "CoIncrementMTAUsage")))
                                    : nullptr;
    void *cookie = nullptr;
    // Never given back: the apartment is the platform's and outlives the
    // module safely.
    if (increment == nullptr || FAILED(increment(&cookie))) ::InterlockedExchange(&kept, 0);
}

CHbxThread::~CHbxThread() { Stop(kDestructorStopTimeout); }

bool CHbxThread::IsOwnThread() const {
    return thread_ != nullptr && ::GetCurrentThreadId() == threadId_;
}

bool CHbxThread::IsDetached() const {
    return ::InterlockedCompareExchange(const_cast<volatile LONG *>(&stopState_), 0, 0) ==
           kDetached;
}

void CHbxThread::SignalWork() {
    // A work handler re-arming itself on its own thread needs no event: Run
    // calls it again directly (see DispatchWork).
    if (::GetCurrentThreadId() == threadId_ && inWorkDispatch_) {
        rearmed_ = true;
        return;
    }
    CAutoLock lock(signalLock_);
    if (workEvent_ != nullptr) ::SetEvent(workEvent_);
}

bool CHbxThread::StopRequested() const {
    return ::InterlockedCompareExchange(const_cast<volatile LONG *>(&stopState_), 0, 0) != kNoStop;
}

// Each event operation is a round trip to the platform; a handler that leaves
// work behind (one item per call) would pay three per item. So a handler that
// re-arms itself is called again at once, up to a burst, unless a stop has
// been asked for; after the burst the work event is set, and the next wait
// lets a stop, an auxiliary event or a ready request in first.
void CHbxThread::DispatchWork() {
    inWorkDispatch_ = true;
    bool again = false;
    for (unsigned calls = 1;; ++calls) {
        rearmed_ = false;
        Guarded([&] { return OnWorkEvent(threadId_); });
        if (!rearmed_) break;
        if (StopRequested() || calls >= kWorkBurst) {
            again = true;
            break;
        }
    }
    inWorkDispatch_ = false;
    if (again) SignalWork();
}

HRESULT CHbxThread::Start() {
    return Guarded([&]() -> HRESULT {
        // A thread stopped from itself still owns its handles until it ends.
        if (IsDetached()) return kUnexpected;
        Stop(0);
        task_ = this;
        stopEvent_ = NewEvent();
        {
            CAutoLock lock(signalLock_);
            workEvent_ = NewEvent();
        }
        auxEvent_ = NewEvent();
        readyRequest_ = NewEvent();
        readyAck_ = NewEvent();
        // Created suspended so that the handle and id fields are written
        // before the thread can look at them (a Stop on the thread itself).
        // The thread keeps the module loaded until it has left the module's
        // code (FreeLibraryAndExitThread), so an application may unload the
        // library while a thread that was stopped from itself still ends.
        moduleRef_ = nullptr;
        traceHandle_ = trace::CurrentHandle();
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             reinterpret_cast<LPCWSTR>(&CHbxThread::ThreadProc), &moduleRef_);
        thread_ = ::CreateThread(nullptr, 0, &CHbxThread::ThreadProc, this, CREATE_SUSPENDED,
                                 &threadId_);
        if (thread_ != nullptr) {
            ::ResumeThread(thread_);
        } else if (moduleRef_ != nullptr) {
            ::FreeLibrary(moduleRef_);
            moduleRef_ = nullptr;
        }
        if (thread_ == nullptr || stopEvent_ == nullptr || workEvent_ == nullptr ||
            auxEvent_ == nullptr)
            return kUnexpected;
        return S_OK;
    });
}

HRESULT CHbxThread::Stop(DWORD timeoutMs) {
    return Guarded([&]() -> HRESULT {
        if (IsOwnThread()) {
            // The thread cannot wait for itself: it ends after the current
            // handler and cleans up after itself. If the owner is already
            // stopping it, the owner keeps the handles.
            ::InterlockedCompareExchange(&stopState_, kDetached, kNoStop);
            if (stopEvent_ != nullptr) ::SetEvent(stopEvent_);
            return S_OK;
        }
        if (::InterlockedCompareExchange(&stopState_, kOwnerStopping, kNoStop) == kDetached)
            return S_OK;  // the detached thread closes its own handles
        OwnerStopScope scope(&stopState_);

        if (stopEvent_ != nullptr) ::SetEvent(stopEvent_);
        if (thread_ != nullptr) {
            if (timeoutMs != 0 && ::WaitForSingleObject(thread_, timeoutMs) == WAIT_TIMEOUT)
                ::TerminateThread(thread_, 0);
        }
        CloseAllHandles();
        return S_OK;
    });
}

void CHbxThread::CloseAllHandles() {
    CloseAndClear(thread_);
    CloseAndClear(stopEvent_);
    {
        CAutoLock lock(signalLock_);
        CloseAndClear(workEvent_);
    }
    CloseAndClear(auxEvent_);
    CloseAndClear(readyRequest_);
    CloseAndClear(readyAck_);
    task_ = nullptr;
}

void CHbxThread::FinishDetached() {
    if (!IsDetached()) return;
    CloseAllHandles();
    ::InterlockedExchange(&stopState_, kNoStop);
    OnDetachedExit();  // may delete this object
}

bool CHbxThread::WaitThreadReady() {
    bool ready = false;
    Guarded([&]() -> HRESULT {
        if (readyRequest_ == nullptr || readyAck_ == nullptr || thread_ == nullptr)
            return S_OK;
        ::ResetEvent(readyAck_);
        ::SetEvent(readyRequest_);
        // A thread that has already ended cannot answer; don't wait for it.
        HANDLE waits[2] = {readyAck_, thread_};
        ready = ::WaitForMultipleObjects(2, waits, FALSE, readyTimeout_) == WAIT_OBJECT_0;
        return S_OK;
    });
    return ready;
}

DWORD WINAPI CHbxThread::ThreadProc(void *param) {
    auto *self = static_cast<CHbxThread *>(param);
    if (!IsValidPointer(self)) return 0;
    // The module reference Start took for this thread; read now, since the
    // object may be gone by the end.
    const HMODULE module = self->moduleRef_;
    trace::HandleScope traced(self->traceHandle_);  // for the thread's whole life

    HRESULT joined = E_FAIL;
    const HRESULT ran = Guarded([&]() -> HRESULT {
        joined = JoinThreadApartment();
        CHbxThreadTask *task = self;
        const DWORD id = ::GetCurrentThreadId();
        task->OnThreadStart(id);
        task->Run(id);
        task->OnThreadExit(id);
        return S_OK;
    });
    // After this the object may be gone: only locals from here on.
    Guarded([&] { self->FinishDetached(); });
    if (ran == S_OK) LeaveThreadApartment(joined);
    // Never returns into the module: the last reference may unmap it.
    if (module != nullptr) ::FreeLibraryAndExitThread(module, 0);
    return 0;
}

HRESULT CHbxThread::OnThreadStart(DWORD) { return S_OK; }

HRESULT CHbxThread::OnThreadExit(DWORD) { return S_OK; }

HRESULT CHbxThread::Run(DWORD) {
    return Guarded([&]() -> HRESULT {
        HANDLE waits[4] = {stopEvent_, workEvent_, auxEvent_, readyRequest_};
        const DWORD count = readyRequest_ != nullptr ? 4 : 3;
        HRESULT last = S_OK;
        while (SUCCEEDED(last)) {
            DWORD index = 0;
            const HRESULT hr = ::CoWaitForMultipleHandles(0, waitTimeout_, count, waits, &index);
            if (hr == RPC_S_CALLPENDING) {
                last = Guarded([&] { return OnWaitTimeout(threadId_); });
                continue;
            }
            if (FAILED(hr)) break;
            switch (index) {
                case 1:
                    if (!::ResetEvent(waits[1])) return S_OK;
                    DispatchWork();
                    break;
                case 2:
                    if (!::ResetEvent(waits[2])) return S_OK;
                    Guarded([&] { return OnAuxEvent(threadId_); });
                    break;
                case 3:
                    if (!::ResetEvent(waits[3])) return S_OK;
                    if (readyAck_ != nullptr) ::SetEvent(readyAck_);
                    break;
                default:  // 0: stop
                    return S_OK;
            }
        }
        return S_OK;
    });
}

// The task is the object itself: forwarding to it would call these very
// functions again, so the base handlers forward only to another task.
HRESULT CHbxThread::OnWorkEvent(DWORD) {
    Guarded([&]() -> HRESULT {
        CHbxThreadTask *task = task_;
        if (task != this && IsValidPointer(task)) task->OnWorkEvent(threadId_);
        return S_OK;
    });
    return S_OK;
}

HRESULT CHbxThread::OnAuxEvent(DWORD) {
    Guarded([&]() -> HRESULT {
        CHbxThreadTask *task = task_;
        if (task != this && IsValidPointer(task)) task->OnAuxEvent(threadId_);
        return S_OK;
    });
    return S_OK;
}

HRESULT CHbxThread::OnWaitTimeout(DWORD) {
    Guarded([&]() -> HRESULT {
        CHbxThreadTask *task = task_;
        if (task != this && IsValidPointer(task)) task->OnWaitTimeout(threadId_);
        return S_OK;
    });
    return S_OK;
}

}  // namespace brim
