#include "service/hbx_thread.h"

#include <objbase.h>

#include "common/guard.h"
#include "common/trace.h"
#include "common/validate.h"

namespace brim {

namespace {

// Set at the start of every thread of the library, never cleared: the thread
// runs the library's code to its end.
thread_local bool t_libraryThread = false;

HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

void CloseAndClear(HANDLE &h) {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
}

}  // namespace

bool IsLibraryThread() noexcept { return t_libraryThread; }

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
    HANDLE mark = ::CreateEventW(nullptr, TRUE, FALSE, name);
    if (mark == nullptr) {
        ::InterlockedExchange(&kept, 0);
        return;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mark);  // an earlier load of this process took it
        return;
    }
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
        ::CloseHandle(mark);
        ::InterlockedExchange(&kept, 0);
    }
}

CHbxThread::~CHbxThread() {
    // With a keeper the thread has already let go of this object (or this is
    // that thread, releasing it): nothing to wait for.
    if (keeper_ != nullptr || IsOwnThread() || Stop(kDestructorStopTimeout) == S_OK) {
        RequestStop();
        CloseAllHandles();
    }
    // Otherwise a keeper-less thread outlived its bound: its handles are
    // left to it rather than closed under it.
}

bool CHbxThread::IsOwnThread() const {
    return thread_ != nullptr && ::GetCurrentThreadId() == threadId_;
}

bool CHbxThread::ThreadEnded() const {
    return thread_ == nullptr || ::WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0;
}

void CHbxThread::SignalWork() {
    CAutoLock lock(signalLock_);
    if (workEvent_ != nullptr) ::SetEvent(workEvent_);
}

void CHbxThread::RequestStop() {
    ::InterlockedExchange(&stopAsked_, 1);
    CAutoLock lock(signalLock_);
    if (stopEvent_ != nullptr) ::SetEvent(stopEvent_);
}

HRESULT CHbxThread::Start() {
    return Guarded([&]() -> HRESULT {
        // A thread of an earlier start that was left to end by itself still
        // uses its handles.
        if (!ThreadEnded()) return kUnexpected;
        Stop(0);
        ::InterlockedExchange(&stopAsked_, 0);
        {
            CAutoLock lock(signalLock_);
            stopEvent_ = NewEvent();
            workEvent_ = NewEvent();
        }
        auxEvent_ = NewEvent();
        readyRequest_ = NewEvent();
        readyAck_ = NewEvent();
        // The thread is not started without the events its loop waits on:
        // the start fails, and what was made goes again at once. (The ready
        // events only serve WaitThreadReady, which answers false without
        // them.)
        if (stopEvent_ == nullptr || workEvent_ == nullptr || auxEvent_ == nullptr) {
            CloseAllHandles();
            return Hr(BRIMAPI_E_OUT_OF_MEMORY);
        }
        // The module stays loaded until the thread has left its code, and the
        // keeper keeps this object until the thread's last use of it.
        moduleRef_ = nullptr;
        traceHandle_ = trace::CurrentHandle();
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             reinterpret_cast<LPCWSTR>(&CHbxThread::ThreadProc), &moduleRef_);
        if (keeper_ != nullptr) keeper_->KeepForThread();
        // Created suspended so that the handle and id fields are written
        // before the thread can look at them.
        thread_ = ::CreateThread(nullptr, 0, &CHbxThread::ThreadProc, this, CREATE_SUSPENDED, &threadId_);
        if (thread_ == nullptr) {
            if (moduleRef_ != nullptr) ::FreeLibrary(moduleRef_);
            moduleRef_ = nullptr;
            threadId_ = 0;
            if (keeper_ != nullptr) keeper_->ReleaseFromThread();
            CloseAllHandles();
            return Hr(BRIMAPI_E_OUT_OF_MEMORY);
        }
        ::ResumeThread(thread_);
        return S_OK;
    });
}

HRESULT CHbxThread::Stop(DWORD timeoutMs) {
    return Guarded([&]() -> HRESULT {
        RequestStop();
        if (thread_ == nullptr) {
            CloseAllHandles();
            return S_OK;
        }
        // The thread cannot wait for itself: it ends after the current
        // handler.
        if (IsOwnThread()) return S_FALSE;
        if (timeoutMs != 0) ::WaitForSingleObject(thread_, timeoutMs);
        // Past the bound the thread is left to end by itself, never killed.
        if (!ThreadEnded()) return S_FALSE;
        CloseAllHandles();
        return S_OK;
    });
}

void CHbxThread::CloseAllHandles() {
    CloseAndClear(thread_);
    {
        CAutoLock lock(signalLock_);
        CloseAndClear(stopEvent_);
        CloseAndClear(workEvent_);
    }
    CloseAndClear(auxEvent_);
    CloseAndClear(readyRequest_);
    CloseAndClear(readyAck_);
}

bool CHbxThread::WaitThreadReady() {
    bool ready = false;
    Guarded([&]() -> HRESULT {
        if (readyRequest_ == nullptr || readyAck_ == nullptr || thread_ == nullptr) return S_OK;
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
    t_libraryThread = true;
    auto *self = static_cast<CHbxThread *>(param);
    if (!IsValidPointer(self)) return 0;
    // Read now: the object may be gone by the end.
    const HMODULE module = self->moduleRef_;
    CThreadKeeper *keeper = self->keeper_;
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
    // The thread's last use of the object: with a keeper, releasing it may
    // destroy the object here. Only locals from here on.
    if (keeper != nullptr) Guarded([&] { keeper->ReleaseFromThread(); });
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
                    Guarded([&] { return OnWorkEvent(threadId_); });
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

// The thread object is its own task: the base handlers have nothing to
// forward to (forwarding to the object would call these very functions
// again), so they end at once.
HRESULT CHbxThread::OnWorkEvent(DWORD) { return S_OK; }

HRESULT CHbxThread::OnAuxEvent(DWORD) { return S_OK; }

HRESULT CHbxThread::OnWaitTimeout(DWORD) { return S_OK; }

}  // namespace brim
