// Threads as applications use them: a UI thread (single-threaded apartment)
// that opens a handle and then blocks without pumping messages, or exits;
// several threads with handles of their own; a handle closed on one thread
// while another sends on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brimapi.h"
#include "sim_session.h"
#include "test_support.h"

using namespace integration;

namespace {

// Counts the indications delivered to it and signals once it has `wanted`.
struct Counter {
    volatile LONG delivered = 0;
    volatile LONG wanted = 0;
    volatile LONG onOpener = 0;  // calls made on the thread that opened
    DWORD opener = 0;
    HANDLE enough = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Counter() { CloseHandle(enough); }
    void Expect(LONG count, DWORD openerThread) {
        delivered = 0;
        onOpener = 0;
        wanted = count;
        opener = openerThread;
        ResetEvent(enough);
    }
};
Counter *g_counter = nullptr;

void BRIMAPI_CALL Count(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *) {
    if (kind != BRIMAPI_NTF_MESSAGE || g_counter == nullptr) return;
    if (GetCurrentThreadId() == g_counter->opener) InterlockedIncrement(&g_counter->onOpener);
    if (InterlockedIncrement(&g_counter->delivered) >= g_counter->wanted) SetEvent(g_counter->enough);
}

constexpr ULONG kIndications = 25;

// Emits numbered indications from a thread of its own (in the multithreaded
// apartment, with its own line to the simulator), as the device would while
// the application's thread is busy elsewhere.
class Emitter {
public:
    explicit Emitter(ULONG count) : count_(count) { thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    ~Emitter() { Join(); }
    // The emission's result once the thread has ended.
    HRESULT Join() {
        if (thread_ != nullptr) {
            WaitForSingleObject(thread_, 60000);
            CloseHandle(thread_);
            thread_ = nullptr;
        }
        return result_;
    }

private:
    static DWORD WINAPI Run(void *param) {
        auto *self = static_cast<Emitter *>(param);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            ComPtr<IBrimSimControl> control = ReachSimulator();
            ULONG first = 0;
            if (control) self->result_ = control->EmitNumbered(0x6FF, self->count_, &first);
        }
        CoUninitialize();
        return 0;
    }
    ULONG count_;
    HANDLE thread_ = nullptr;
    HRESULT result_ = E_FAIL;
};

// The opener, in a single-threaded apartment, waits with a plain wait that
// dispatches no messages while the device sends indications.
void StaOpenerBlockedWithoutPumping() {
    RunIn(Apartment::Sta, [] {
        SimSession sim(COINIT_APARTMENTTHREADED);
        ASSERT_NE(nullptr, sim.control());
        Counter counter;
        g_counter = &counter;
        BRIMAPI_HANDLE h = OpenDefault();
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Count));
        counter.Expect(kIndications, GetCurrentThreadId());
        Emitter emitter(kIndications);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(counter.enough, 30000))
            << counter.delivered << " of " << kIndications << " delivered while the opener did not pump";
        EXPECT_EQ(S_OK, emitter.Join());
        EXPECT_EQ(static_cast<LONG>(kIndications), counter.delivered);
        EXPECT_EQ(0, counter.onOpener) << "receivers run on the library's queue thread";
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        g_counter = nullptr;
    });
}

// The opener's thread has ended; the handle lives on and is used, and
// closed, from another thread.
void HandleOutlivesItsStaOpener() {
    Counter counter;
    g_counter = &counter;
    BRIMAPI_HANDLE h = nullptr;
    RunIn(Apartment::Sta, [&] {
        SimSession sim(COINIT_APARTMENTTHREADED);
        ASSERT_NE(nullptr, sim.control());
        h = OpenDefault();
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Count));
    });  // the opener has left COM and exited
    ASSERT_NE(nullptr, h);
    RunIn(Apartment::Mta, [&] {
        counter.Expect(kIndications, 0);
        Emitter emitter(kIndications);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(counter.enough, 30000))
            << counter.delivered << " of " << kIndications << " delivered after the opener exited";
        EXPECT_EQ(S_OK, emitter.Join());
        EXPECT_EQ(BRIMAPI_S_OK, SendProbe(h));
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    });
    g_counter = nullptr;
}

// ---- several threads ----------------------------------------------------

struct OwnHandles {
    Apartment apartment;
    int rounds;
    int failures = 0;      // anything but success on the thread's own handle
    int reportedInvalid = 0;
    std::string firstFailure;  // which call, with what code
};

DWORD WINAPI OwnHandlesLoop(void *param) {
    auto *job = static_cast<OwnHandles *>(param);
    const HRESULT com = CoInitializeEx(nullptr, ComModel(job->apartment));
    for (int i = 0; i < job->rounds; ++i) {
        uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = nullptr;
        const BRIMAPI_RESULT opened = BRIMAPI_OpenHandle(kDefaultDevice, &media, &h);
        if (opened != BRIMAPI_S_OK) {
            if (job->failures++ == 0) job->firstFailure = "open: " + std::to_string(opened);
            continue;
        }
        const BRIMAPI_RESULT results[] = {
            SendProbe(h),
            BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Count),
            SendProbe(h),
            BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_UNREGISTER, Count),
            BRIMAPI_CloseHandle(h),
        };
        for (size_t k = 0; k < sizeof results / sizeof results[0]; ++k) {
            if (results[k] == BRIMAPI_E_INVALID_HANDLE) ++job->reportedInvalid;
            if (results[k] != BRIMAPI_S_OK && job->failures++ == 0)
                job->firstFailure = "call " + std::to_string(k) + ": " + std::to_string(results[k]);
        }
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return 0;
}

// A sender that keeps sending until its handle is refused. The close does
// not wait for a send in flight: that one send may meet the connection
// already disconnected by the close and end with the device service's
// answer to it, BRIMAPI_E_NOT_CONNECTED.
struct Sender {
    BRIMAPI_HANDLE handle;
    HANDLE started;  // set after the first send
    volatile LONG closing = 0;  // set just before the close
    int sent = 0;
    int racedTheClose = 0;  // BRIMAPI_E_NOT_CONNECTED once the close had begun
    int unexpected = 0;  // anything else but success or BRIMAPI_E_INVALID_HANDLE
    BRIMAPI_RESULT firstUnexpected = BRIMAPI_S_OK;
    bool refused = false;
};

DWORD WINAPI SendUntilRefused(void *param) {
    auto *s = static_cast<Sender *>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (int i = 0; i < 100000 && !s->refused; ++i) {
        const BRIMAPI_RESULT r = SendProbe(s->handle);
        if (r == BRIMAPI_E_INVALID_HANDLE) {
            s->refused = true;
        } else if (r == BRIMAPI_E_NOT_CONNECTED && InterlockedCompareExchange(&s->closing, 0, 0) != 0) {
            ++s->racedTheClose;
        } else if (r != BRIMAPI_S_OK) {
            if (s->unexpected++ == 0) s->firstUnexpected = r;
        } else {
            ++s->sent;
        }
        if (i == 0) SetEvent(s->started);
    }
    SetEvent(s->started);
    CoUninitialize();
    return 0;
}

}  // namespace

TEST(Threads, StaOpenerThatBlocksWithoutPumpingGetsEveryIndication) { StaOpenerBlockedWithoutPumping(); }

TEST(Threads, HandleOutlivesTheStaThreadThatOpenedIt) { HandleOutlivesItsStaOpener(); }

TEST(ThreadsSerial, OutOfProcessServiceReachesAnStaOpenerThatBlocksOrExits) {
    UseOutOfProcessService();
    StaOpenerBlockedWithoutPumping();
    HandleOutlivesItsStaOpener();
}

TEST(Threads, EightThreadsWithTheirOwnHandlesNeverSeeThemRefused) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    std::vector<OwnHandles> jobs;
    for (int i = 0; i < 8; ++i) jobs.push_back({Apartment::Mta, 6});
    std::vector<HANDLE> threads;
    for (OwnHandles &job : jobs) threads.push_back(CreateThread(nullptr, 0, OwnHandlesLoop, &job, 0, nullptr));
    ASSERT_EQ(WAIT_OBJECT_0,
              WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 150000));
    for (HANDLE t : threads) CloseHandle(t);
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(std::string("thread ") + std::to_string(i) + ", " + Name(jobs[i].apartment));
        EXPECT_EQ(0, jobs[i].reportedInvalid);
        EXPECT_EQ(0, jobs[i].failures) << jobs[i].firstFailure;
    }
    EXPECT_TRUE(LibraryThreadsEndWithin()) << "every handle was closed";
}

TEST(Threads, HandleClosedWhileAnotherThreadSendsOnIt) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        BRIMAPI_HANDLE h = OpenDefault();
        ASSERT_NE(nullptr, h);
        Sender sender{h, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        HANDLE thread = CreateThread(nullptr, 0, SendUntilRefused, &sender, 0, nullptr);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sender.started, 30000));
        InterlockedExchange(&sender.closing, 1);
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
        CloseHandle(thread);
        CloseHandle(sender.started);
        EXPECT_EQ(0, sender.unexpected) << std::hex << "first: 0x" << sender.firstUnexpected;
        // One sender thread: at most its one send in flight meets the close.
        EXPECT_LE(sender.racedTheClose, 1);
        EXPECT_TRUE(sender.refused) << "after the close the handle is refused";
        EXPECT_GT(sender.sent, 0);
    }
    EXPECT_TRUE(LibraryThreadsEndWithin());
}

// A termination on another thread while an open is under way ends the open's
// period instead of destroying the object under it; the open then reports the
// termination and hands nothing out.
TEST(Threads, TerminationDuringAnOpenFailsItAndTheOpenHandsNothingOut) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    ASSERT_EQ(S_OK, sim.control()->DelayCall(kEnableResource, 100));
    BRIMAPI_RESULT terminated = 0xFFFFFFFF;
    DuringCall during(kEnableResource, [&](IBrimSimControl *) { terminated = BRIMAPI_Terminate(); });
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    const BRIMAPI_RESULT opened = BRIMAPI_OpenHandle(kDefaultDevice, &media, &h);
    during.Finish();
    EXPECT_EQ(BRIMAPI_E_NOT_INITIALIZED, opened);
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(BRIMAPI_S_OK, terminated);
    EXPECT_TRUE(LibraryThreadsEndWithin()) << "the object was destroyed, with its threads";
    // The library goes on.
    BRIMAPI_HANDLE again = OpenDefault();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(BRIMAPI_S_OK, SendProbe(again));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(again));
}
