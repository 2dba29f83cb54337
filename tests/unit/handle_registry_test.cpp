// Handle objects and the registry: references own the object, publication of
// complete objects only, values that never name a later object, close-all of
// one period of initialisation, and all of it across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/guard.h"

#include "handle/handle_registry.h"
#include "api/library.h"

using brim::CHandleBase;
using brim::HandleRef;
using brim::HandleRegistry;

namespace {

std::vector<const void *> g_destroyed;
volatile LONG g_endings = 0;

class Probe : public CHandleBase {
public:
    ~Probe() override { g_destroyed.push_back(this); }
    HRESULT End(Ending ending) override {
        ::InterlockedIncrement(&g_endings);
        lastEnding = ending;
        return HRESULT(0x00000007);  // a success code to recognise
    }
    Ending lastEnding = Ending::DestroyOnly;
};

// A new object published in the current period; the opener's reference has
// gone, so the registry holds the only one.
const void *PublishNew(CHandleBase *object) {
    HandleRef opener(object);
    EXPECT_TRUE(HandleRegistry::Publish(object, HandleRegistry::Period()));
    return object->Value();
}

class HandleRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        HandleRegistry::CloseAll();
        brim::ResetInitCount();
        g_destroyed.clear();
        g_endings = 0;
    }
    void TearDown() override {
        HandleRegistry::CloseAll();
        brim::ResetInitCount();
    }
};

}  // namespace

TEST_F(HandleRegistryTest, PublishedObjectsAreFoundUntilWithdrawnAndGoWithTheirLastReference) {
    auto *probe = new Probe();
    const void *value = probe->Value();
    EXPECT_NE(static_cast<const void *>(probe), value) << "the value carries a generation";
    EXPECT_EQ(static_cast<const void *>(probe), CHandleBase::AddressOf(value));
    EXPECT_FALSE(HandleRegistry::Contains(value)) << "not published while it is built";
    PublishNew(probe);
    EXPECT_TRUE(HandleRegistry::Contains(value));
    EXPECT_FALSE(HandleRegistry::Contains(probe)) << "the bare address is no handle";
    int unrelated = 0;
    EXPECT_FALSE(HandleRegistry::Contains(&unrelated));
    EXPECT_FALSE(HandleRegistry::Contains(nullptr));
    {
        HandleRef withdrawn = HandleRegistry::Withdraw(value);
        ASSERT_TRUE(withdrawn);
        EXPECT_FALSE(HandleRegistry::Contains(value));
        EXPECT_FALSE(HandleRegistry::Withdraw(value)) << "a second closer finds nothing";
        EXPECT_TRUE(g_destroyed.empty()) << "the withdrawer holds the registry's reference";
    }
    EXPECT_EQ(1u, g_destroyed.size());
    EXPECT_EQ(0u, HandleRegistry::Count());
}

TEST_F(HandleRegistryTest, CloseAllEndsEveryObjectLowestAddressFirstWithoutItsCloseSequence) {
    std::vector<Probe *> probes = {new Probe(), new Probe(), new Probe()};
    std::vector<const void *> expected(probes.begin(), probes.end());
    std::sort(expected.begin(), expected.end());
    std::vector<const void *> values;
    for (Probe *p : probes) values.push_back(PublishNew(p));
    HandleRegistry::CloseAll();
    EXPECT_EQ(expected, g_destroyed);
    EXPECT_EQ(3, g_endings);
    EXPECT_EQ(0u, HandleRegistry::Count());
    for (const void *v : values) EXPECT_FALSE(HandleRegistry::Contains(v));
}

// A value once withdrawn is refused even when a later object lands at the
// same address: the generation differs.
TEST_F(HandleRegistryTest, AStaleValueIsRefusedWhenItsMemoryHoldsTheNextObject) {
    alignas(Probe) static unsigned char storage[sizeof(Probe)];
    class Placed : public CHandleBase {
    public:
        static void *operator new(size_t) { return storage; }
        static void operator delete(void *) {}
    };
    const void *first = PublishNew(new Placed());
    HandleRegistry::Withdraw(first).reset();
    const void *second = PublishNew(new Placed());
    ASSERT_EQ(CHandleBase::AddressOf(first), CHandleBase::AddressOf(second)) << "the same memory";
    EXPECT_NE(first, second);
    EXPECT_FALSE(HandleRegistry::Lookup(first));
    EXPECT_FALSE(HandleRegistry::Withdraw(first)) << "the old value closes nothing";
    EXPECT_TRUE(HandleRegistry::Contains(second));
    HandleRegistry::Withdraw(second).reset();
}

TEST_F(HandleRegistryTest, TerminationCountsInitialisations) {
    EXPECT_EQ(brim::Hr(BRIMAPI_E_VERSION_NOT_SUPPORTED), brim::Guarded([] { return brim::InitializeLibrary(9); }));
    EXPECT_EQ(brim::Hr(BRIMAPI_E_VERSION_NOT_SUPPORTED), brim::Guarded([] { return brim::InitializeLibrary(11); }));
    EXPECT_EQ(0u, brim::InitCount());
    ASSERT_EQ(S_OK, brim::InitializeLibrary(10));
    ASSERT_EQ(S_OK, brim::InitializeLibrary(10));
    const void *value = PublishNew(new Probe());

    EXPECT_EQ(S_OK, brim::TerminateLibrary());  // one user left
    EXPECT_TRUE(HandleRegistry::Contains(value));
    EXPECT_TRUE(g_destroyed.empty());

    EXPECT_EQ(S_OK, brim::TerminateLibrary());  // the last one tears down
    EXPECT_FALSE(HandleRegistry::Contains(value));
    EXPECT_EQ(1u, g_destroyed.size());

    PublishNew(new Probe());  // termination without initialisation still ends them
    EXPECT_EQ(S_OK, brim::TerminateLibrary());
    EXPECT_EQ(2u, g_destroyed.size());
    EXPECT_EQ(0u, brim::InitCount());
}

// An open whose period ended while it ran (a termination on another thread)
// publishes nothing; the object goes with the opener's reference.
TEST_F(HandleRegistryTest, APublicationAfterItsPeriodEndedIsRefused) {
    const uint64_t period = HandleRegistry::Period();
    auto *probe = new Probe();
    HandleRef opener(probe);
    ASSERT_EQ(S_OK, brim::TerminateLibrary());
    EXPECT_FALSE(HandleRegistry::Publish(probe, period));
    EXPECT_FALSE(HandleRegistry::Contains(probe->Value()));
    opener.reset();
    EXPECT_EQ(1u, g_destroyed.size());
    // The next period publishes again.
    const void *next = PublishNew(new Probe());
    EXPECT_TRUE(HandleRegistry::Contains(next));
}

// Ending a handle waits for no call in progress: the calls keep the object,
// and the last of them destroys it, on its own thread.
TEST_F(HandleRegistryTest, CallsInProgressKeepTheObjectAfterItIsEndedAndTheLastOneDestroysIt) {
    struct Case {
        const char *name;
        bool closeAll;
    };
    for (const Case c : {Case{"close", false}, Case{"close-all", true}}) {
        SCOPED_TRACE(c.name);
        g_destroyed.clear();
        g_endings = 0;
        auto *probe = new Probe();
        const void *value = PublishNew(probe);
        HandleRef call = HandleRegistry::Lookup(value);
        ASSERT_TRUE(call);
        HandleRef second = HandleRegistry::Lookup(value);
        if (c.closeAll) {
            HandleRegistry::CloseAll();
            EXPECT_EQ(CHandleBase::Ending::DestroyOnly, probe->lastEnding);
        } else {
            HandleRef withdrawn = HandleRegistry::Withdraw(value);
            ASSERT_TRUE(withdrawn);
            EXPECT_EQ(HRESULT(7), withdrawn->End(CHandleBase::Ending::CloseAndDestroy));
            EXPECT_EQ(CHandleBase::Ending::CloseAndDestroy, probe->lastEnding);
        }
        EXPECT_EQ(1, g_endings);
        EXPECT_FALSE(HandleRegistry::Lookup(value)) << "new calls are refused at once";
        EXPECT_TRUE(g_destroyed.empty()) << "not destroyed under the calls";
        second.reset();
        EXPECT_TRUE(g_destroyed.empty());
        call.reset();  // the last call leaves and destroys the object
        ASSERT_EQ(1u, g_destroyed.size());
        EXPECT_EQ(static_cast<const void *>(probe), g_destroyed[0]);
    }
}

// Threads that each publish, look up and withdraw their own objects while
// the others do the same: an object is found for its whole life, every time.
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
                HandleRef opener(mine);
                if (!HandleRegistry::Publish(mine, HandleRegistry::Period())) ::InterlockedIncrement(&misses);
                for (int k = 0; k < 4; ++k) {
                    HandleRef call = HandleRegistry::Lookup(mine->Value());
                    if (!call || call.get() != mine) ::InterlockedIncrement(&misses);
                }
                HandleRef withdrawn = HandleRegistry::Withdraw(mine->Value());
                if (withdrawn.get() != mine) ::InterlockedIncrement(&misses);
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

// Two components of one process, each with its own Initialize/Terminate
// pairs on a thread of its own: a handle opened while its component's
// initialisation holds is never ended by the other's termination.
TEST_F(HandleRegistryTest, TwoPluginsWithTheirOwnInitializeAndTerminateNeverEndEachOthersHandles) {
    constexpr int kRounds = 200000;
    static volatile LONG lost, failures;
    lost = failures = 0;
    struct Plugin {
        static DWORD WINAPI Run(void *) {
            for (int i = 0; i < kRounds; ++i) {
                if (brim::InitializeLibrary(10) != S_OK) ::InterlockedIncrement(&failures);
                auto *mine = new CHandleBase();
                HandleRef opener(mine);
                if (!HandleRegistry::Publish(mine, HandleRegistry::Period())) ::InterlockedIncrement(&lost);
                if (!HandleRegistry::Lookup(mine->Value())) ::InterlockedIncrement(&lost);
                if (!HandleRegistry::Withdraw(mine->Value())) ::InterlockedIncrement(&lost);
                if (brim::TerminateLibrary() != S_OK) ::InterlockedIncrement(&failures);
            }
            return 0;
        }
    };
    HANDLE threads[2];
    for (HANDLE &t : threads) t = ::CreateThread(nullptr, 0, Plugin::Run, nullptr, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(2, threads, TRUE, 240000));
    for (HANDLE t : threads) ::CloseHandle(t);
    EXPECT_EQ(0, lost) << "a plugin's handle was ended by the other's termination";
    EXPECT_EQ(0, failures);
    EXPECT_EQ(0u, brim::InitCount());
    EXPECT_EQ(0u, HandleRegistry::Count());
}
