#include "service/hbx_thread.h"

#include <objbase.h>

#include "common/guard.h"
#include "common/trace.h"

namespace brim {

namespace {

HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// A reset that failed: the loop ends.
constexpr HRESULT kResetFailed = HRESULT(0x80070006);  // E_HANDLE

// One wait of the loop and the reset of the event it returned (a stop stays
// set), in a function of its own: a loop may keep the address of a platform
// function in a register across its turns, and a count of the library's
// calls through its import table (the benchmarks make one) would then miss
// every wait of a thread that was already running.
__attribute__((noinline)) HRESULT WaitAndReset(DWORD timeout, DWORD count, HANDLE *waits, DWORD *index) {
    const HRESULT hr = ::CoWaitForMultipleHandles(0, timeout, count, waits, index);
    if (hr != S_OK || *index == 0 || *index >= count) return hr;
    return ::ResetEvent(waits[*index]) ? S_OK : kResetFailed;
}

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
    // The keep is the process's, not this load's: a module loaded and freed
    // again and again would otherwise take one more apartment reference at
    // every load. A named event of this process marks that one was taken; its
    // handle is the one thing the keep holds, kept for the process's life.
    wchar_t name[] = L"Local\\QuilBrimApi.MtaKept.00000000";
    DWORD pid = ::GetCurrentProcessId();
    for (size_t i = sizeof name / sizeof name[0] - 2; pid != 0; --i, pid >>= 4)
        name[i] = L"0123456789abcdef"[pid & 0xF];
    UniqueHandle mark(::CreateEventW(nullptr, TRUE, FALSE, name));
    if (!mark) {
        ::InterlockedExchange(&kept, 0);
        return;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return;  // an earlier load of this process took it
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
    if (increment == nullptr || FAILED(increment(&cookie))) {
        ::InterlockedExchange(&kept, 0);
        return;
    }
    (void)mark.release();  // kept for the process's life
}

CHbxThread::~CHbxThread() {
    // A thread that never ran, or that a stop saw end, has left nothing:
    // its handles are made by Start and closed by it on failure, or by the
    // stop.
    if (!thread_.Started()) return;
    // With a keeper the thread has already let go of this object (or this is
    // that thread, releasing it): nothing to wait for.
    if (keeper_ != nullptr || IsOwnThread() || Stop(kDestructorStopTimeout) == S_OK) {
        RequestStop();
        CloseAllHandles();
        return;
    }
    // A keeper-less thread outlived its bound: it still waits on its events,
    // which are left to it rather than closed under it (a few handles, given
    // up for the process's life; every thread of a handle has a keeper).
    CAutoLock lock(signalLock_);
    (void)stopEvent_.release();
    (void)workEvent_.release();
    (void)auxEvent_.release();
    (void)readyRequest_.release();
    (void)readyAck_.release();
}

void CHbxThread::SignalWork() {
    CAutoLock lock(signalLock_);
    SignalWorkLocked();
}

void CHbxThread::SignalWorkLocked() {
    if (workEvent_) ::SetEvent(workEvent_.get());
}

void CHbxThread::RequestStop() {
    // Asked once per start: the first ask sets the stop event, which stays
    // set (manual reset) until the next start makes a new one.
    if (::InterlockedExchange(&stopAsked_, 1) != 0) return;
    CAutoLock lock(signalLock_);
    if (stopEvent_) ::SetEvent(stopEvent_.get());
}

HRESULT CHbxThread::Start() {
    // A thread of an earlier start that was left to end by itself still uses
    // its handles.
    if (!thread_.Ended()) return kUnexpected;
    // An earlier run that ended by itself leaves its handles to close.
    if (thread_.Started()) Stop(0);
    ::InterlockedExchange(&stopAsked_, 0);
    bool loopEvents;
    {
        CAutoLock lock(signalLock_);
        stopEvent_.reset(NewEvent());
        workEvent_.reset(NewEvent());
        loopEvents = stopEvent_ && workEvent_;
    }
    auxEvent_.reset(NewEvent());
    readyRequest_.reset(NewEvent());
    readyAck_.reset(NewEvent());
    // The thread is not started without the events its loop waits on: the
    // start fails, and what was made goes again at once. (The ready events
    // only serve WaitThreadReady, which answers false without them.)
    if (!loopEvents || !auxEvent_) {
        CloseAllHandles();
        return Hr(BRIMAPI_E_OUT_OF_MEMORY);
    }
    traceHandle_ = trace::CurrentHandle();
    // The keeper keeps this object until the thread's last use of it.
    if (keeper_ != nullptr) keeper_->KeepForThread();
    const HRESULT started = thread_.Start(&CHbxThread::ThreadBody, this);
    if (FAILED(started)) {
        if (keeper_ != nullptr) keeper_->ReleaseFromThread();
        CloseAllHandles();
        return started;
    }
    threadId_ = thread_.Id();
    return S_OK;
}

HRESULT CHbxThread::Stop(DWORD timeoutMs) {
    RequestStop();
    if (!thread_.Started()) {
        CloseAllHandles();
        return S_OK;
    }
    // The thread cannot wait for itself: it ends after the current handler.
    if (IsOwnThread()) return S_FALSE;
    // Past the bound the thread is left to end by itself, never killed; it
    // keeps its handles until a later Stop finds it ended.
    if (!thread_.WaitEnded(timeoutMs)) return S_FALSE;
    CloseAllHandles();
    return S_OK;
}

void CHbxThread::CloseAllHandles() {
    thread_.Forget();
    {
        CAutoLock lock(signalLock_);
        stopEvent_.reset();
        workEvent_.reset();
    }
    auxEvent_.reset();
    readyRequest_.reset();
    readyAck_.reset();
}

bool CHbxThread::WaitThreadReady() {
    if (!readyRequest_ || !readyAck_ || !thread_.Started()) return false;
    ::ResetEvent(readyAck_.get());
    ::SetEvent(readyRequest_.get());
    // A thread that has already ended cannot answer; don't wait for it.
    HANDLE waits[2] = {readyAck_.get(), thread_.Handle()};
    return ::WaitForMultipleObjects(2, waits, FALSE, readyTimeout_) == WAIT_OBJECT_0;
}

void CHbxThread::ThreadBody(void *param) {
    auto *self = static_cast<CHbxThread *>(param);
    // Read now: the object may be gone by the end.
    CThreadKeeper *keeper = self->keeper_;
    trace::HandleScope traced(self->traceHandle_);  // for the thread's whole life

    const HRESULT joined = JoinThreadApartment();
    // The thread's boundary: anything raised or a fault in the run sequence
    // ends it here, and the remaining steps are skipped.
    const HRESULT ran = Guarded([&] {
        CHbxThreadTask *task = self;
        const DWORD id = ::GetCurrentThreadId();
        task->OnThreadStart(id);
        task->Run(id);
        task->OnThreadExit(id);
    });
    // The thread's last use of the object: with a keeper, releasing it may
    // destroy the object here. Only locals from here on.
    if (keeper != nullptr) keeper->ReleaseFromThread();
    if (ran == S_OK) LeaveThreadApartment(joined);
}

HRESULT CHbxThread::OnThreadStart(DWORD) { return S_OK; }

HRESULT CHbxThread::OnThreadExit(DWORD) { return S_OK; }

HRESULT CHbxThread::Run(DWORD threadId) {
    HANDLE waits[4];
    {
        CAutoLock lock(signalLock_);
        waits[0] = stopEvent_.get();
        waits[1] = workEvent_.get();
    }
    waits[2] = auxEvent_.get();
    waits[3] = readyRequest_.get();
    const DWORD count = waits[3] != nullptr ? 4 : 3;
    HRESULT last = S_OK;
    while (SUCCEEDED(last)) {
        DWORD index = 0;
        const HRESULT hr = WaitAndReset(waitTimeout_, count, waits, &index);
        if (hr == RPC_S_CALLPENDING) {
            last = OnWaitTimeout(threadId);
            continue;
        }
        if (hr == kResetFailed) return S_OK;
        if (FAILED(hr)) break;
        switch (index) {
            case 1:
                OnWorkEvent(threadId);
                break;
            case 2:
                OnAuxEvent(threadId);
                break;
            case 3:
                if (readyAck_) ::SetEvent(readyAck_.get());
                break;
            default:  // 0: stop
                return S_OK;
        }
    }
    return S_OK;
}

// The thread object is its own task: the base handlers have nothing to
// forward to (forwarding to the object would call these very functions
// again), so they end at once.
HRESULT CHbxThread::OnWorkEvent(DWORD) { return S_OK; }

HRESULT CHbxThread::OnAuxEvent(DWORD) { return S_OK; }

HRESULT CHbxThread::OnWaitTimeout(DWORD) { return S_OK; }

}  // namespace brim
