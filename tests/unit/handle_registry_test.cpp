#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/guard.h"

#include "api/handle_registry.h"
#include "api/library.h"
#include "api/module.h"

using brim::CHandleBase;
using brim::HandleRegistry;

namespace {

std::vector<const void *> g_destroyed;

class Probe : public CHandleBase {
public:
    ~Probe() override { g_destroyed.push_back(this); }
};

class HandleRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        HandleRegistry::CloseAll();
        brim::g_initCount = 0;
        g_destroyed.clear();
    }
    void TearDown() override {
        HandleRegistry::CloseAll();
        brim::g_initCount = 0;
    }
};

}  // namespace

TEST_F(HandleRegistryTest, ObjectsAreRegisteredForTheirWholeLife) {
    auto *probe = new Probe();
    EXPECT_TRUE(HandleRegistry::Contains(probe));
    int unrelated = 0;
    EXPECT_FALSE(HandleRegistry::Contains(&unrelated));
    EXPECT_FALSE(HandleRegistry::Contains(nullptr));
    delete static_cast<CHandleBase *>(probe);
    EXPECT_FALSE(HandleRegistry::Contains(probe));
    EXPECT_EQ(0u, HandleRegistry::Count());
}

TEST_F(HandleRegistryTest, CloseAllDestroysLowestAddressFirst) {
    std::vector<Probe *> probes = {new Probe(), new Probe(), new Probe()};
    std::vector<const void *> expected(probes.begin(), probes.end());
    std::sort(expected.begin(), expected.end());
    HandleRegistry::CloseAll();
    EXPECT_EQ(expected, g_destroyed);
    EXPECT_EQ(0u, HandleRegistry::Count());
    for (Probe *p : probes) EXPECT_FALSE(HandleRegistry::Contains(p));
}

TEST_F(HandleRegistryTest, CloseAllDropsEntriesThatAreNotReadable) {
    // An address that names no memory is removed without being touched.
    void *reserved = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(nullptr, reserved);
    HandleRegistry::Register(static_cast<CHandleBase *>(reserved));
    auto *probe = new Probe();
    HandleRegistry::CloseAll();
    EXPECT_EQ(0u, HandleRegistry::Count());
    ASSERT_EQ(1u, g_destroyed.size());
    EXPECT_EQ(probe, g_destroyed[0]);
    VirtualFree(reserved, 0, MEM_RELEASE);
}

TEST_F(HandleRegistryTest, TerminationCountsInitialisations) {
    EXPECT_EQ(brim::Hr(BRIMAPI_E_VERSION_NOT_SUPPORTED), brim::Guarded([] { return brim::InitializeLibrary(9); }));
    EXPECT_EQ(brim::Hr(BRIMAPI_E_VERSION_NOT_SUPPORTED), brim::Guarded([] { return brim::InitializeLibrary(11); }));
    EXPECT_EQ(0u, brim::g_initCount);
    ASSERT_EQ(S_OK, brim::InitializeLibrary(10));
    ASSERT_EQ(S_OK, brim::InitializeLibrary(10));
    auto *probe = new Probe();

    EXPECT_EQ(S_OK, brim::TerminateLibrary());  // one user left
    EXPECT_TRUE(HandleRegistry::Contains(probe));
    EXPECT_TRUE(g_destroyed.empty());

    EXPECT_EQ(S_OK, brim::TerminateLibrary());  // the last one tears down
    EXPECT_FALSE(HandleRegistry::Contains(probe));
    EXPECT_EQ(1u, g_destroyed.size());

    new Probe();  // termination without initialisation still destroys
    EXPECT_EQ(S_OK, brim::TerminateLibrary());
    EXPECT_EQ(2u, g_destroyed.size());
    EXPECT_EQ(0u, brim::g_initCount);
}

// ---- holds, withdrawal and retirement across threads ----------------------

namespace {

// A handle object whose closing can be watched: how it ended, and on which
// thread.
class Watched : public CHandleBase {
public:
    explicit Watched(DWORD drainMs = kDrainTimeoutMs, bool callsMayWait = false)
        : drainMs_(drainMs), callsMayWait_(callsMayWait), gone_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Watched() override {
        endedOn = ::GetCurrentThreadId();
        ::SetEvent(gone_);
    }
    HANDLE gone() const { return gone_; }
    static volatile LONG closed;
    static DWORD endedOn;

protected:
    HRESULT CloseConnection() override {
        ::InterlockedIncrement(&closed);
        return HRESULT(0x00000007);  // a success code to recognise
    }
    bool CallsMayWaitForThisThread() const override { return callsMayWait_; }
    DWORD DrainTimeoutMs() const override { return drainMs_; }

private:
    DWORD drainMs_;
    bool callsMayWait_;
    HANDLE gone_;  // left open: the test reads it after the object is gone
};
volatile LONG Watched::closed = 0;
DWORD Watched::endedOn = 0;

struct ThreadResult {
    CHandleBase *object;
    CHandleBase::Ending ending;
    HRESULT result = E_FAIL;
};

DWORD WINAPI RetireOnThread(void *param) {
    auto *job = static_cast<ThreadResult *>(param);
    job->result = job->object->Retire(job->ending);
    return 0;
}

HANDLE StartRetire(ThreadResult &job) { return ::CreateThread(nullptr, 0, RetireOnThread, &job, 0, nullptr); }

}  // namespace

TEST_F(HandleRegistryTest, AHeldObjectIsClosedOnlyWhenItsCallEnds) {
    Watched::closed = 0;
    auto *object = new Watched();
    HANDLE gone = object->gone();
    brim::HandleHold hold = HandleRegistry::Hold(object);
    ASSERT_TRUE(hold);

    CHandleBase *withdrawn = HandleRegistry::Withdraw(object);
    ASSERT_EQ(static_cast<CHandleBase *>(object), withdrawn);
    EXPECT_FALSE(HandleRegistry::Contains(object)) << "new calls are refused at once";
    EXPECT_FALSE(HandleRegistry::Hold(object));
    EXPECT_EQ(nullptr, HandleRegistry::Withdraw(object)) << "a second closer finds nothing";

    ThreadResult job{withdrawn, CHandleBase::Ending::CloseAndDestroy};
    HANDLE closer = StartRetire(job);
    ASSERT_NE(nullptr, closer);
    // The closer waits for the call: the object is still whole.
    EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(closer, 200));
    EXPECT_EQ(0, Watched::closed);
    EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(gone, 0));

    hold.reset();  // the call ends
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(closer, 10000));
    EXPECT_EQ(HRESULT(7), job.result) << "the close sequence's result";
    EXPECT_EQ(1, Watched::closed);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(gone, 0));
    EXPECT_EQ(::GetThreadId(closer), Watched::endedOn) << "the closer ended it";
    ::CloseHandle(closer);
    ::CloseHandle(gone);
}

TEST_F(HandleRegistryTest, ACallOutlastingTheCloserEndsTheObjectItself) {
    // Both ways a closer leaves the end to the last call: its bounded wait
    // runs out, or waiting could never succeed on its thread.
    struct Case {
        const char *name;
        DWORD drainMs;
        bool callsMayWait;
        CHandleBase::Ending ending;
        LONG closes;
    };
    const Case cases[] = {
        {"bounded wait ran out, close", 50, false, CHandleBase::Ending::CloseAndDestroy, 1},
        {"bounded wait ran out, shutdown", 50, false, CHandleBase::Ending::DestroyOnly, 0},
        {"closer on a thread the call may wait for", CHandleBase::kDrainTimeoutMs, true,
         CHandleBase::Ending::CloseAndDestroy, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Watched::closed = 0;
        auto *object = new Watched(c.drainMs, c.callsMayWait);
        HANDLE gone = object->gone();
        brim::HandleHold hold = HandleRegistry::Hold(object);
        CHandleBase *withdrawn = HandleRegistry::Withdraw(object);
        ASSERT_NE(nullptr, withdrawn);
        EXPECT_EQ(S_OK, withdrawn->Retire(c.ending)) << "the closer returns";
        EXPECT_EQ(0, Watched::closed);
        EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(gone, 0)) << "not destroyed under the call";
        hold.reset();  // the last call leaves and ends the object
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(gone, 0));
        EXPECT_EQ(c.closes, Watched::closed);
        EXPECT_EQ(::GetCurrentThreadId(), Watched::endedOn);
        ::CloseHandle(gone);
    }
}

TEST_F(HandleRegistryTest, CloseAllWaitsForCallsInProgress) {
    Watched::closed = 0;
    auto *held = new Watched();
    HANDLE heldGone = held->gone();
    brim::HandleHold hold = HandleRegistry::Hold(held);
    struct Job {
        static DWORD WINAPI Run(void *) {
            HandleRegistry::CloseAll();
            return 0;
        }
    };
    HANDLE closer = ::CreateThread(nullptr, 0, Job::Run, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, closer);
    EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(closer, 200)) << "shutdown waits for the call";
    EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(heldGone, 0));
    EXPECT_FALSE(HandleRegistry::Contains(held)) << "but refuses new ones at once";
    hold.reset();
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(closer, 10000));
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(heldGone, 0));
    EXPECT_EQ(0, Watched::closed) << "shutdown runs no close sequence";
    EXPECT_EQ(0u, HandleRegistry::Count());
    for (HANDLE h : {closer, heldGone}) ::CloseHandle(h);
}

// Threads that each register, look up and drop their own objects while the
// others do the same: an object is found for its whole life, every time.
TEST_F(HandleRegistryTest, EachThreadsOwnObjectsAreAlwaysFound) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    static volatile LONG misses, destroyed;
    misses = destroyed = 0;
    class Counted : public CHandleBase {
    public:
        ~Counted() override { ::InterlockedIncrement(&destroyed); }
    };
    struct Job {
        static DWORD WINAPI Run(void *) {
            for (int i = 0; i < kRounds; ++i) {
                auto *mine = new Counted();
                for (int k = 0; k < 4; ++k) {
                    brim::HandleHold hold = HandleRegistry::Hold(mine);
                    if (!hold || hold.get() != mine) ::InterlockedIncrement(&misses);
                }
                CHandleBase *withdrawn = HandleRegistry::Withdraw(mine);
                if (withdrawn != mine) ::InterlockedIncrement(&misses);
                if (withdrawn != nullptr) withdrawn->Retire(CHandleBase::Ending::DestroyOnly);
            }
            return 0;
        }
    };
    HANDLE threads[kThreads];
    for (HANDLE &t : threads) t = ::CreateThread(nullptr, 0, Job::Run, nullptr, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(kThreads, threads, TRUE, 120000));
    for (HANDLE t : threads) ::CloseHandle(t);
    EXPECT_EQ(0, misses);
    EXPECT_EQ(0u, HandleRegistry::Count());
    EXPECT_EQ(kThreads * kRounds, destroyed);
}
