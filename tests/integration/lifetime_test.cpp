// Handle lifetime as applications meet it: a close while a send is in flight
// and a receiver is busy, receivers of two handles closing each other's
// handle, terminations racing opens, registrations from several threads, a
// handle opened on one thread and closed on another, and a UI thread that
// closes its handle from inside a call on it. A close that waited for the
// wrong thread would hang: every such call runs on a thread (or in a child
// process) of its own, awaited with a bound.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "brimapi.h"
#include "child_process.h"
#include "sim_session.h"

using namespace integration;

namespace {

HANDLE g_entered = nullptr;
HANDLE g_release = nullptr;
volatile LONG g_calls = 0;

// Counts its calls; the first one waits until the test releases it.
void BRIMAPI_CALL HeldReceiver(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *) {
    if (kind != BRIMAPI_NTF_MESSAGE) return;
    if (InterlockedIncrement(&g_calls) == 1) {
        SetEvent(g_entered);
        WaitForSingleObject(g_release, 30000);
    }
}

struct Events {
    Events() {
        g_entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_calls = 0;
    }
    ~Events() {
        SetEvent(g_release);
        CloseHandle(g_entered);
        CloseHandle(g_release);
    }
};

}  // namespace

// A send is in flight on one thread and a receiver is busy with the first of
// several queued notifications when another thread closes the handle: the
// close waits for the receiver (what the application cannot see) and not for
// the send (its own call in flight), and once it has returned no receiver is
// called again, though notifications were still queued.
TEST(Lifetime, ACloseWaitsForABusyReceiverButNotForASendInFlightAndNoReceiverFollowsIt) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    Events events;
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, HeldReceiver));
    ULONG first = 0;
    ASSERT_EQ(S_OK, sim.control()->EmitNumbered(0x6FF, 10, &first));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_entered, 30000));
    ASSERT_EQ(S_OK, sim.control()->WaitIdle(30000)) << "the other nine are queued";

    ASSERT_EQ(S_OK, sim.control()->DelayCall(kSend, 5000));
    struct Closer {
        BRIMAPI_HANDLE h;
        BRIMAPI_RESULT closed = 0xFFFFFFFF;
        static DWORD WINAPI Run(void *p) {
            auto *self = static_cast<Closer *>(p);
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            self->closed = BRIMAPI_CloseHandle(self->h);
            CoUninitialize();
            return 0;
        }
    } closer{h};
    DWORD whileHeld = WAIT_FAILED, afterRelease = WAIT_FAILED;
    LONG callsWhenClosed = -1;
    DuringCall during(kSend, [&](IBrimSimControl *) {
        HANDLE thread = CreateThread(nullptr, 0, Closer::Run, &closer, 0, nullptr);
        // Correct code cannot return here, however slow the machine: the
        // receiver is held until the event below.
        whileHeld = WaitForSingleObject(thread, 1000);
        SetEvent(g_release);
        afterRelease = WaitForSingleObject(thread, 20000);
        callsWhenClosed = g_calls;
        CloseHandle(thread);
    });
    const BRIMAPI_RESULT sent = SendProbe(h);
    EXPECT_TRUE(during.Finish()) << "the close returned while the send was still in flight";
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), whileHeld) << "the close returned while its receiver was busy";
    EXPECT_EQ(WAIT_OBJECT_0, afterRelease) << "the close returned once the receiver had";
    EXPECT_EQ(BRIMAPI_S_OK, closer.closed);
    EXPECT_EQ(1, callsWhenClosed);
    EXPECT_NE(0xFFFFFFFFu, sent) << "the send in flight ended with a result of its own";
    EXPECT_TRUE(LibraryThreadsEndWithin());
    EXPECT_EQ(1, g_calls) << "no receiver call after the close returned";
    EXPECT_EQ(BRIMAPI_E_INVALID_HANDLE, SendProbe(h));
}

namespace {

BRIMAPI_HANDLE g_pair[2] = {};
BRIMAPI_RESULT g_pairClosed[2] = {0xFFFFFFFF, 0xFFFFFFFF};
HANDLE g_pairEntered[2] = {};
HANDLE g_pairDone[2] = {};

// Each handle's receiver waits until the other one is inside its own
// delivery too, then closes the other handle.
void BRIMAPI_CALL ClosesTheOther(BRIMAPI_HANDLE h, uint32_t kind, RecordHeader *) {
    if (kind != BRIMAPI_NTF_MESSAGE) return;
    const int mine = h == g_pair[0] ? 0 : 1;
    if (WaitForSingleObject(g_pairDone[mine], 0) == WAIT_OBJECT_0) return;
    SetEvent(g_pairEntered[mine]);
    WaitForSingleObject(g_pairEntered[1 - mine], 10000);
    g_pairClosed[mine] = BRIMAPI_CloseHandle(g_pair[1 - mine]);
    SetEvent(g_pairDone[mine]);
}

}  // namespace

TEST(Lifetime, ReceiversOfTwoHandlesClosingEachOthersHandleBothReturn) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    for (int i = 0; i < 2; ++i) {
        g_pairEntered[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_pairDone[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_pair[i] = OpenDefault();
        ASSERT_NE(nullptr, g_pair[i]);
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(g_pair[i], BRIMAPI_NTF_REGISTER, ClosesTheOther));
    }
    ULONG first = 0;
    ASSERT_EQ(S_OK, sim.control()->EmitNumbered(0x6FF, 3, &first));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, g_pairDone, TRUE, 20000)) << "both closes returned";
    EXPECT_EQ(BRIMAPI_S_OK, g_pairClosed[0]);
    EXPECT_EQ(BRIMAPI_S_OK, g_pairClosed[1]);
    EXPECT_TRUE(LibraryThreadsEndWithin());
    ULONG sinks = 9, a, b, c, d;
    sim.control()->GetCounters(&sinks, &a, &b, &c, &d);
    EXPECT_EQ(0u, sinks) << "both sinks were withdrawn";
    for (int i = 0; i < 2; ++i) {
        CloseHandle(g_pairEntered[i]);
        CloseHandle(g_pairDone[i]);
    }
}

// Terminations on one thread while another opens, uses and closes handles:
// every open either hands out a usable handle or fails cleanly, nothing
// faults, and the library works afterwards.
TEST(Lifetime, TerminationsRacingOpensNeverDestroyAnObjectUnderItsOpen) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    volatile LONG stop = 0;
    int opened = 0, refused = 0, unexpected = 0;
    struct Terminator {
        volatile LONG *stop;
        static DWORD WINAPI Run(void *p) {
            auto *self = static_cast<Terminator *>(p);
            while (InterlockedCompareExchange(self->stop, 0, 0) == 0) BRIMAPI_Terminate();
            return 0;
        }
    } terminator{&stop};
    HANDLE thread = CreateThread(nullptr, 0, Terminator::Run, &terminator, 0, nullptr);
    for (int i = 0; i < 40; ++i) {
        uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = nullptr;
        const BRIMAPI_RESULT r = BRIMAPI_OpenHandle(kDefaultDevice, &media, &h);
        if (r == BRIMAPI_E_NOT_INITIALIZED && h == nullptr) {
            ++refused;
            continue;
        }
        if (r != BRIMAPI_S_OK) {
            ++unexpected;
            continue;
        }
        ++opened;
        // Terminated meanwhile, or still open: nothing else.
        const BRIMAPI_RESULT sent = SendProbe(h);
        if (sent != BRIMAPI_S_OK && sent != BRIMAPI_E_INVALID_HANDLE) ++unexpected;
        const BRIMAPI_RESULT closed = BRIMAPI_CloseHandle(h);
        if (closed != BRIMAPI_S_OK && closed != BRIMAPI_E_INVALID_HANDLE) ++unexpected;
    }
    InterlockedExchange(&stop, 1);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
    CloseHandle(thread);
    EXPECT_EQ(0, unexpected) << opened << " opened, " << refused << " refused";
    EXPECT_EQ(40, opened + refused);
    EXPECT_TRUE(LibraryThreadsEndWithin());
    BRIMAPI_HANDLE again = OpenDefault();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(BRIMAPI_S_OK, SendProbe(again));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(again));
}

namespace {
volatile LONG g_typeDeliveries = 0;
void BRIMAPI_CALL CountsBFD(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *record) {
    if (kind == BRIMAPI_NTF_MESSAGE && record != nullptr && record->id == 0x0BFD)
        InterlockedIncrement(&g_typeDeliveries);
}
}  // namespace

// Two to six threads registering and unregistering message types on one
// handle while indications arrive: no call fails or hangs, the handle goes
// on working, and a type unregistered is no longer delivered, though the
// device (not told until the next registration) still sends it.
TEST(Lifetime, RegistrationFromSeveralThreadsWhileIndicationsFlow) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, CountsBFD));
    for (int threads : {2, 6}) {
        SCOPED_TRACE(threads);
        struct Job {
            BRIMAPI_HANDLE h;
            int index;
            int failures = 0;
            static DWORD WINAPI Run(void *p) {
                auto *job = static_cast<Job *>(p);
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                const uint32_t id = 0x0BF0 + static_cast<uint32_t>(job->index % 3);
                for (int i = 0; i < 60; ++i) {
                    if (BRIMAPI_RegisterNotification(job->h, BRIMAPI_NTF_REGISTER, id) != BRIMAPI_S_OK) ++job->failures;
                    if (BRIMAPI_RegisterNotification(job->h, BRIMAPI_NTF_UNREGISTER, id) != BRIMAPI_S_OK)
                        ++job->failures;
                }
                CoUninitialize();
                return 0;
            }
        };
        std::vector<Job> jobs;
        for (int i = 0; i < threads; ++i) jobs.push_back({h, i});
        std::vector<HANDLE> handles;
        for (Job &job : jobs) handles.push_back(CreateThread(nullptr, 0, Job::Run, &job, 0, nullptr));
        ULONG first = 0;
        sim.control()->EmitNumbered(0x6FF, 200, &first);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE,
                                                        60000));
        for (HANDLE t : handles) CloseHandle(t);
        for (const Job &job : jobs) EXPECT_EQ(0, job.failures) << "thread " << job.index;
    }
    EXPECT_EQ(S_OK, sim.control()->WaitIdle(30000));

    g_typeDeliveries = 0;
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0x0BFD));
    ULONG first = 0;
    ASSERT_EQ(S_OK, sim.control()->EmitNumbered(0xBFD, 3, &first));
    ASSERT_EQ(S_OK, sim.control()->WaitIdle(30000));
    EXPECT_EQ(BRIMAPI_S_OK, SendProbe(h)) << "the handle works; its queue has caught up by this reply's time";
    for (int i = 0; i < 1000 && g_typeDeliveries < 3; ++i) Sleep(10);
    EXPECT_EQ(3, g_typeDeliveries);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_UNREGISTER, 0x0BFD));
    ASSERT_EQ(S_OK, sim.control()->EmitNumbered(0xBFD, 3, &first));
    ASSERT_EQ(S_OK, sim.control()->WaitIdle(30000));
    // Closing ends delivery after what the queue held; a delivery of the
    // unregistered type would have been made by then.
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    EXPECT_TRUE(LibraryThreadsEndWithin());
    EXPECT_EQ(3, g_typeDeliveries) << "no delivery of a type after its unregistration returned";
}

// A handle opened on thread A (no COM of its own) and closed on thread B
// (in the multithreaded apartment by itself): both threads leave as they
// came. A can then join a single-threaded apartment; B's own join still
// stands.
TEST(Lifetime, AHandleOpenedOnOneThreadAndClosedOnAnotherLeavesBothThreadsAsFound) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    BRIMAPI_HANDLE h = nullptr;
    HRESULT openerStaJoin = E_PENDING, closerRejoin = E_PENDING;
    BRIMAPI_RESULT closed = 0xFFFFFFFF;
    HANDLE openedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE closedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Opener {
        BRIMAPI_HANDLE *h;
        HRESULT *staJoin;
        HANDLE opened, closed;
        static DWORD WINAPI Run(void *p) {
            auto *o = static_cast<Opener *>(p);
            uint32_t media = BRIMAPI_MEDIA_ANY;
            BRIMAPI_OpenHandle(kDefaultDevice, &media, o->h);
            SetEvent(o->opened);
            WaitForSingleObject(o->closed, 30000);
            *o->staJoin = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            if (SUCCEEDED(*o->staJoin)) CoUninitialize();
            return 0;
        }
    } opener{&h, &openerStaJoin, openedEvent, closedEvent};
    HANDLE a = CreateThread(nullptr, 0, Opener::Run, &opener, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(openedEvent, 30000));
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(ReturnsWithin(30000, [&] {
        // This thread's own join (made by ReturnsWithin) before the close.
        closed = BRIMAPI_CloseHandle(h);
        closerRejoin = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(closerRejoin)) CoUninitialize();
    }));
    SetEvent(closedEvent);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a, 30000));
    CloseHandle(a);
    CloseHandle(openedEvent);
    CloseHandle(closedEvent);
    EXPECT_EQ(BRIMAPI_S_OK, closed);
    EXPECT_EQ(S_OK, openerStaJoin) << "the opener was left out of the multithreaded apartment";
    EXPECT_EQ(S_FALSE, closerRejoin) << "the closer's own join was not taken away";
}

namespace {
volatile LONG g_sentFromReceiver = 0;
HANDLE g_sentEvent = nullptr;
void BRIMAPI_CALL SendsOnItsOwnHandle(BRIMAPI_HANDLE h, uint32_t kind, RecordHeader *) {
    if (kind != BRIMAPI_NTF_MESSAGE || WaitForSingleObject(g_sentEvent, 0) == WAIT_OBJECT_0) return;
    BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 3, 0};
    InterlockedExchange(&g_sentFromReceiver, static_cast<LONG>(BRIMAPI_SendMessage(h, &request, 0)));
    SetEvent(g_sentEvent);
}
}  // namespace

// A receiver may send on its own handle: the send gets its reply on the
// notification thread.
TEST(Lifetime, AReceiverSendsOnItsOwnHandle) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    g_sentFromReceiver = -1;
    g_sentEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, SendsOnItsOwnHandle));
    ULONG first = 0;
    ASSERT_EQ(S_OK, sim.control()->EmitNumbered(0x6FF, 2, &first));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_sentEvent, 30000));
    EXPECT_EQ(static_cast<LONG>(BRIMAPI_S_OK), g_sentFromReceiver);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    CloseHandle(g_sentEvent);
}

// A UI thread (single-threaded apartment, worker mode, with a window) inside
// a send the simulator holds for 2 s; another thread sends it a window
// message whose window procedure closes the handle. The close returns
// without waiting for the call its own thread is in, and the handle is gone.
// In a child process: a close that waited for itself would never end.
TEST(Lifetime, AUiThreadClosingItsHandleFromInsideASendOnItDoesNotWaitForItself) {
    std::string why;
    const DWORD code = RunChild(L"reentrant_close_child.exe", L"", 120000, &why);
    EXPECT_EQ(0u, code) << "exit code " << code << " " << why;
}

// A close on an application thread returns only once the receiver in
// progress has returned, and no receiver is entered after it; for
// BRIMAPI_CloseHandle and for the BRIMAPI_Terminate that ends the handle.
// Each case is an application of its own in a child process (see
// receiver_close_child.cpp): a close that never returns is a child that never
// ends.
TEST(Lifetime, ACloseOnAnApplicationThreadReturnsAfterTheReceiverInProgress) {
    const wchar_t *cases[] = {
        L"busy close",   L"busy terminate",   // 3 s in the receiver; its state freed right after
        L"fault close",  L"fault terminate",  // 20 rounds, the way in held 300 ms by a fault
        L"window close", L"window terminate", // the receiver sends to the closing UI thread's window
        L"window-mta close",                  // the same from a thread with a window in the MTA
    };
    for (const wchar_t *arguments : cases) {
        std::string why;
        const DWORD code = RunChild(L"receiver_close_child.exe", arguments, 150000, &why);
        EXPECT_EQ(0u, code) << std::hex << "receiver_close_child " << std::string(arguments, arguments + wcslen(arguments))
                            << ": exit code 0x" << code << " " << why;
    }
}
