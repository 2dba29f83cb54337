// Background thread base: start, the wait loop's dispatch order, ready
// requests, a stop past its bound that leaves the thread to end by itself,
// the keeper of a thread's object, and a stop from the thread itself.
#include <gtest/gtest.h>
#include <objbase.h>

#include "common/owners.h"
#include "common/result.h"
#include "service/hbx_thread.h"
#include "waiting.h"

namespace {

using brim::CHbxThread;
using brim::UniqueHandle;

constexpr DWORD kLongWait = 10000;


bool Signalled(HANDLE h, DWORD ms = kLongWait) { return ::WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }

UniqueHandle Duplicate(HANDLE h) {
    HANDLE copy = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    return UniqueHandle(copy);
}

// A thread whose steps can be held, failed and observed by the test.
class ProbeThread : public CHbxThread {
public:
    ~ProbeThread() override { Stop(kDestructorStopTimeout); }

    HRESULT OnThreadStart(DWORD) override {
        APTTYPE type;
        APTTYPEQUALIFIER qualifier;
        apartmentOk = ::CoGetApartmentType(&type, &qualifier) == S_OK && type == APTTYPE_MTA;
        if (signalStopAndWorkAtStart) {
            ::SetEvent(WorkEvent());
            ::SetEvent(StopEvent());
        }
        if (holdStart) ::WaitForSingleObject(startGate.get(), INFINITE);
        return startResult;
    }
    HRESULT OnThreadExit(DWORD) override {
        ::SetEvent(exited.get());
        return S_OK;
    }
    HRESULT OnWorkEvent(DWORD) override {
        ::InterlockedIncrement(&workCalls);
        if (stopSelfInWork) selfStopResult = Stop(30000);
        if (holdWork) ::WaitForSingleObject(workGate.get(), INFINITE);
        ::SetEvent(worked.get());
        return S_OK;
    }

    using CHbxThread::AuxEvent;
    using CHbxThread::SetReadyTimeout;
    using CHbxThread::SetWaitTimeout;
    using CHbxThread::SignalWork;

    bool holdStart = false;
    bool holdWork = false;
    bool stopSelfInWork = false;
    bool signalStopAndWorkAtStart = false;
    HRESULT startResult = S_OK;
    volatile LONG workCalls = 0;
    bool apartmentOk = false;
    HRESULT selfStopResult = E_PENDING;
    testing_support::Event startGate{testing_support::Event::Manual};
    testing_support::Event workGate{testing_support::Event::Manual};
    testing_support::Event worked{testing_support::Event::Manual};
    testing_support::Event exited{testing_support::Event::Manual};
};

TEST(HbxThread, StopOnAnIdleObjectChangesNothing) {
    ProbeThread t;
    EXPECT_EQ(t.Stop(0), S_OK);
    EXPECT_EQ(t.Stop(1000), S_OK);
    EXPECT_EQ(t.ThreadHandle(), nullptr);
    EXPECT_FALSE(t.WaitThreadReady());
    EXPECT_FALSE(Signalled(t.exited.get(), 0));
}

TEST(HbxThread, RunsInTheMultithreadedApartmentAndDispatchesWork) {
    ProbeThread t;
    ASSERT_EQ(t.Start(), S_OK);
    ASSERT_TRUE(t.WaitThreadReady());
    EXPECT_TRUE(t.apartmentOk);
    t.SignalWork();
    ASSERT_TRUE(Signalled(t.worked.get()));
    EXPECT_EQ(t.Stop(kLongWait), S_OK);
    EXPECT_TRUE(Signalled(t.exited.get(), 0));
    EXPECT_EQ(t.ThreadHandle(), nullptr);
    EXPECT_EQ(t.workCalls, 1);
}

TEST(HbxThread, PendingStopWinsOverPendingWork) {
    ProbeThread t;
    t.signalStopAndWorkAtStart = true;
    ASSERT_EQ(t.Start(), S_OK);
    ASSERT_TRUE(Signalled(t.exited.get()));
    EXPECT_EQ(t.workCalls, 0);
    EXPECT_EQ(t.Stop(kLongWait), S_OK);
}

TEST(HbxThread, ReadyOnlyOnceStartHasReturned) {
    ProbeThread t;
    t.holdStart = true;
    t.SetReadyTimeout(200);
    ASSERT_EQ(t.Start(), S_OK);
    EXPECT_FALSE(t.WaitThreadReady());
    ::SetEvent(t.startGate.get());
    EXPECT_TRUE(t.WaitThreadReady());
    EXPECT_EQ(t.Stop(kLongWait), S_OK);
}

TEST(HbxThread, FailedStartStillRunsTheLoop) {
    ProbeThread t;
    t.startResult = E_FAIL;
    ASSERT_EQ(t.Start(), S_OK);
    EXPECT_TRUE(t.WaitThreadReady());
    t.SignalWork();
    EXPECT_TRUE(Signalled(t.worked.get()));
    EXPECT_EQ(t.Stop(kLongWait), S_OK);
    EXPECT_TRUE(Signalled(t.exited.get(), 0));
}

// A stop past its bound leaves the thread to end by itself: the thread is not
// terminated, runs its exit step when it gets to it, keeps its handles until
// it has ended. (That it keeps the library's module loaded until it has
// left its code is shown by the unload tests of the built library.)
TEST(HbxThread, StopPastItsBoundLeavesTheThreadToEndByItself) {
    for (const char *where : {"start", "work"}) {
        SCOPED_TRACE(where);
        ProbeThread t;
        const bool inStart = where[0] == 's';
        t.holdStart = inStart;
        t.holdWork = !inStart;
        ASSERT_EQ(t.Start(), S_OK);
        UniqueHandle thread = Duplicate(t.ThreadHandle());
        ASSERT_TRUE(thread);
        if (!inStart) {
            t.SignalWork();
            while (t.workCalls == 0) ::SwitchToThread();
        }
        EXPECT_EQ(t.Stop(100), S_FALSE) << "past its bound";
        EXPECT_FALSE(Signalled(thread.get(), 0)) << "still running, not terminated";
        EXPECT_NE(t.ThreadHandle(), nullptr) << "its handles stay with it";
        EXPECT_EQ(t.Start(), brim::kUnexpected) << "no second thread while it runs";
        ::SetEvent(inStart ? t.startGate.get() : t.workGate.get());
        ASSERT_TRUE(Signalled(thread.get()));
        DWORD code = 1234;
        ASSERT_TRUE(::GetExitCodeThread(thread.get(), &code));
        EXPECT_EQ(code, 0u);
        EXPECT_TRUE(Signalled(t.exited.get(), 0)) << "the exit step of the thread ran";
        EXPECT_EQ(t.Stop(kLongWait), S_OK) << "ended: the handles are closed";
        EXPECT_EQ(t.ThreadHandle(), nullptr);
    }
}

// A keeper holds the thread's object from Start to the thread's last use of
// it, so its owner never waits for the thread and may even let the object go
// on the thread itself.
TEST(HbxThread, AKeeperHoldsTheObjectUntilTheThreadsLastUseOfIt) {
    struct Keeper : brim::CThreadKeeper {
        volatile LONG keeps = 0;
        ProbeThread *owned = nullptr;
        testing_support::Event released{testing_support::Event::Manual};
        DWORD releasedOn = 0;
        void KeepForThread() override { ::InterlockedIncrement(&keeps); }
        void ReleaseFromThread() override {
            releasedOn = ::GetCurrentThreadId();
            if (::InterlockedDecrement(&keeps) == 0) delete owned;  // on the thread itself
            ::SetEvent(released.get());
        }
    } keeper;
    auto *t = new ProbeThread;
    keeper.owned = t;
    t->SetKeeper(&keeper);
    t->holdWork = true;
    ASSERT_EQ(t->Start(), S_OK);
    EXPECT_EQ(keeper.keeps, 1);
    const DWORD id = t->ThreadId();
    UniqueHandle thread = Duplicate(t->ThreadHandle());
    t->SignalWork();
    while (t->workCalls == 0) ::SwitchToThread();
    t->RequestStop();  // never waits
    EXPECT_FALSE(Signalled(keeper.released.get(), 0));
    ::SetEvent(t->workGate.get());
    ASSERT_TRUE(Signalled(keeper.released.get()));
    EXPECT_EQ(keeper.releasedOn, id);
    EXPECT_EQ(keeper.keeps, 0);
    ASSERT_TRUE(Signalled(thread.get()));
}

// Counts the depth of calls into each handler: the base versions must return
// instead of calling back into the object they belong to.
class BaseHandlerThread : public CHbxThread {
public:
    ~BaseHandlerThread() override { Stop(kDestructorStopTimeout); }
    HRESULT OnAuxEvent(DWORD id) override { return Track(&auxCalls, [&] { return CHbxThread::OnAuxEvent(id); }); }
    HRESULT OnWaitTimeout(DWORD id) override {
        const HRESULT hr = Track(&timeoutCalls, [&] { return CHbxThread::OnWaitTimeout(id); });
        if (timeoutCalls >= 3) ::SetEvent(timedOut.get());
        return hr;
    }
    HRESULT OnWorkEvent(DWORD id) override { return Track(&workCalls, [&] { return CHbxThread::OnWorkEvent(id); }); }
    HRESULT OnThreadExit(DWORD) override {
        ::SetEvent(exited.get());
        return S_OK;
    }

    template <class F>
    HRESULT Track(LONG *calls, F base) {
        ++*calls;
        if (++depth > 1) recursed = true;
        const HRESULT hr = depth > 1 ? S_OK : base();
        --depth;
        return hr;
    }

    using CHbxThread::AuxEvent;
    using CHbxThread::SetWaitTimeout;
    using CHbxThread::SignalWork;

    LONG auxCalls = 0, timeoutCalls = 0, workCalls = 0, depth = 0;
    bool recursed = false;
    testing_support::Event timedOut{testing_support::Event::Manual};
    testing_support::Event exited{testing_support::Event::Manual};
};

TEST(HbxThread, BaseHandlersEndWithoutRecursion) {
    BaseHandlerThread t;
    t.SetWaitTimeout(5);
    ASSERT_EQ(t.Start(), S_OK);
    ASSERT_TRUE(t.WaitThreadReady());
    ::SetEvent(t.AuxEvent());
    t.SignalWork();
    ASSERT_TRUE(Signalled(t.timedOut.get()));
    ASSERT_TRUE(t.WaitThreadReady());  // the loop is still alive
    EXPECT_EQ(t.Stop(kLongWait), S_OK);
    EXPECT_FALSE(t.recursed);
    EXPECT_GE(t.auxCalls, 1);
    EXPECT_GE(t.workCalls, 1);
    EXPECT_GE(t.timeoutCalls, 3);
}

class FailingTimeoutThread : public BaseHandlerThread {
public:
    HRESULT OnWaitTimeout(DWORD) override { return E_FAIL; }
};

TEST(HbxThread, NegativeTimeoutResultEndsTheLoop) {
    FailingTimeoutThread t;
    t.SetWaitTimeout(5);
    ASSERT_EQ(t.Start(), S_OK);
    EXPECT_TRUE(Signalled(t.exited.get()));
    EXPECT_EQ(t.Stop(kLongWait), S_OK);
}

TEST(HbxThread, StopFromTheThreadItselfEndsItAfterTheHandler) {
    ProbeThread t;
    t.stopSelfInWork = true;
    t.holdWork = true;
    ASSERT_EQ(t.Start(), S_OK);
    UniqueHandle thread = Duplicate(t.ThreadHandle());
    t.SignalWork();
    while (t.workCalls == 0) ::SwitchToThread();

    // While the thread is still in its handler, a stop from the owner with a
    // short bound neither terminates it nor closes its handles.
    EXPECT_EQ(t.Stop(50), S_FALSE);
    EXPECT_NE(t.ThreadHandle(), nullptr);
    EXPECT_FALSE(Signalled(thread.get(), 0));
    EXPECT_EQ(t.Start(), brim::kUnexpected);

    ::SetEvent(t.workGate.get());
    ASSERT_TRUE(Signalled(thread.get()));
    EXPECT_EQ(t.selfStopResult, S_FALSE) << "the thread cannot wait for itself";
    EXPECT_TRUE(Signalled(t.exited.get(), 0)) << "the exit step runs";
    DWORD code = 1234;
    ASSERT_TRUE(::GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(t.Stop(kLongWait), S_OK);

    // The object can be started again afterwards.
    t.stopSelfInWork = false;
    ::ResetEvent(t.worked.get());
    ASSERT_EQ(t.Start(), S_OK);
    t.SignalWork();
    EXPECT_TRUE(Signalled(t.worked.get()));
    EXPECT_EQ(t.Stop(kLongWait), S_OK);
}

// The thread's COM join falls back to the apartment a thread is already in,
// and only an exact S_OK is matched by an uninitialisation.
TEST(HbxThread, ApartmentJoinAndLeave) {
    struct Result {
        HRESULT fresh = E_PENDING, inSta = E_PENDING;
        APTTYPE freshType = APTTYPE_CURRENT, staType = APTTYPE_CURRENT;
        bool freshLeft = false, stillInitialisedAfterLeave = false;
    } r;
    auto body = [](void *p) -> DWORD {
        auto &r = *static_cast<Result *>(p);
        APTTYPEQUALIFIER q;
        r.fresh = brim::JoinThreadApartment();
        ::CoGetApartmentType(&r.freshType, &q);
        brim::LeaveThreadApartment(r.fresh);
        APTTYPE after;
        // Left, unless another thread keeps the MTA alive and this one counts
        // as an implicit member of it.
        q = APTTYPEQUALIFIER_NONE;
        const HRESULT left = ::CoGetApartmentType(&after, &q);
        r.freshLeft = left == CO_E_NOTINITIALIZED || q == APTTYPEQUALIFIER_IMPLICIT_MTA;

        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        r.inSta = brim::JoinThreadApartment();
        ::CoGetApartmentType(&r.staType, &q);
        brim::LeaveThreadApartment(r.inSta);
        ::CoUninitialize();  // the thread's own initialisation
        r.stillInitialisedAfterLeave = ::CoGetApartmentType(&after, &q) == S_OK;
        ::CoUninitialize();  // the S_FALSE join's count
        return 0;
    };
    UniqueHandle thread(::CreateThread(nullptr, 0, body, &r, 0, nullptr));
    ASSERT_TRUE(Signalled(thread.get()));
    EXPECT_EQ(r.fresh, S_OK);
    EXPECT_EQ(r.freshType, APTTYPE_MTA);
    EXPECT_TRUE(r.freshLeft);
    EXPECT_EQ(r.inSta, S_FALSE);
    EXPECT_TRUE(r.staType == APTTYPE_STA || r.staType == APTTYPE_MAINSTA);
    EXPECT_TRUE(r.stillInitialisedAfterLeave);
}

}  // namespace
