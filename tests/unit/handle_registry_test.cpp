// Handle objects and the registry: references own the object, publication of
// complete objects only, values that never name a later object, close-all of
// one period of initialisation, and all of it across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <new>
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
        brim::SetHandleRegistryHooks({});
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

// The lookup takes no lock: a withdrawal waits instead for the lookups that
// may still be on the array it replaced. These hold a lookup inside the
// registry with its hooks, so the interleavings are forced, not hoped for.
namespace {

constexpr DWORD kBound = 30000;  // "it did not hang", never a speed

// A lookup of one value held between finding its entry and taking its
// reference, until the test lets it go.
struct HeldLookup {
    static const void *value;
    static volatile LONG armed;
    static HANDLE found, go, writerWaiting;
    static volatile LONG released;  // set just before `go`

    static void Arm(const void *v) {
        value = v;
        armed = 1;
        released = 0;
        found = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        writerWaiting = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    static void Release() {
        ::InterlockedExchange(&released, 1);
        ::SetEvent(go);
    }
    static void Close() {
        for (HANDLE h : {found, go, writerWaiting}) ::CloseHandle(h);
    }
    static void OnFound(const void *v) {
        if (v != value || ::InterlockedExchange(&armed, 0) == 0) return;
        ::SetEvent(found);
        ::WaitForSingleObject(go, kBound);
    }
    static void OnWriterWaits() { ::SetEvent(writerWaiting); }
};
const void *HeldLookup::value = nullptr;
volatile LONG HeldLookup::armed = 0;
volatile LONG HeldLookup::released = 0;
HANDLE HeldLookup::found = nullptr;
HANDLE HeldLookup::go = nullptr;
HANDLE HeldLookup::writerWaiting = nullptr;

// Arrays made and freed, in order, and whether each free came after the held
// lookup was let go.
struct ArrayLog {
    struct Event {
        bool made;
        const void *array;
        bool afterRelease;
    };
    static Event events[256];
    static volatile LONG n;
    static void Add(bool made, const void *array) {
        const LONG i = ::InterlockedIncrement(&n) - 1;
        if (i < 256) events[i] = {made, array, HeldLookup::released != 0};
    }
    static void OnMade(const void *array) { Add(true, array); }
    static void OnFreed(const void *array) { Add(false, array); }
    static std::vector<Event> All() {
        const LONG count = n;
        return std::vector<Event>(events, events + std::min<LONG>(count, 256));
    }
    static int Frees(const void *array) {
        int frees = 0;
        for (const Event &e : All()) frees += !e.made && e.array == array;
        return frees;
    }
};
ArrayLog::Event ArrayLog::events[256];
volatile LONG ArrayLog::n = 0;

DWORD Join(HANDLE thread) {
    const DWORD r = ::WaitForSingleObject(thread, kBound);
    ::CloseHandle(thread);
    return r;
}

template <class Body>
HANDLE Start(Body *body) {
    return ::CreateThread(
        nullptr, 0, [](void *b) -> DWORD {
            (*static_cast<Body *>(b))();
            return 0;
        },
        body, 0, nullptr);
}

}  // namespace

// The race the registry's lock used to close: a lookup has found the entry
// but not yet taken its reference when another thread withdraws the value and
// drops the registry's reference. The withdrawal must wait for the lookup, so
// the object is not freed under it; the lookup ends holding a reference, and
// the object is freed once, when that reference goes.
TEST_F(HandleRegistryTest, AWithdrawalWaitsForALookupBetweenItsFindAndItsReference) {
    // In memory of its own that outlives its destruction: were the object
    // destroyed under the lookup, the test reports it instead of crashing on
    // the freed memory.
    alignas(Probe) static unsigned char storage[sizeof(Probe)];
    class Kept : public Probe {
    public:
        static void *operator new(size_t) { return storage; }
        static void operator delete(void *) {}
    };
    Probe *probe = new Kept();
    const void *value = PublishNew(probe);
    HeldLookup::Arm(value);
    brim::SetHandleRegistryHooks({HeldLookup::OnFound, HeldLookup::OnWriterWaits, nullptr, nullptr, nullptr});

    static HandleRef readerRef;
    static CHandleBase *withdrawn;
    withdrawn = nullptr;
    auto read = [value] { readerRef = HandleRegistry::Lookup(value); };
    auto withdraw = [value] {
        HandleRef w = HandleRegistry::Withdraw(value);
        withdrawn = w.get();
    };  // the registry's reference dropped here
    HANDLE reader = Start(&read);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(HeldLookup::found, kBound));
    HANDLE withdrawer = Start(&withdraw);
    HANDLE either[] = {HeldLookup::writerWaiting, withdrawer};
    const DWORD first = ::WaitForMultipleObjects(2, either, FALSE, kBound);
    EXPECT_EQ(WAIT_OBJECT_0, first) << "the withdrawal returned while a lookup was between its find and its reference";
    EXPECT_TRUE(g_destroyed.empty()) << "freed under the lookup";
    // Withdrawn at once for every new lookup, which does not wait for the
    // writer either.
    EXPECT_FALSE(HandleRegistry::Contains(value));
    EXPECT_FALSE(HandleRegistry::Lookup(value));

    HeldLookup::Release();
    ASSERT_EQ(WAIT_OBJECT_0, Join(reader));
    ASSERT_EQ(WAIT_OBJECT_0, Join(withdrawer));
    EXPECT_EQ(probe, withdrawn);
    EXPECT_EQ(probe, readerRef.get()) << "the lookup came before the withdrawal: it keeps the object";
    EXPECT_TRUE(g_destroyed.empty()) << "the lookup's reference keeps it";
    readerRef.reset();
    ASSERT_EQ(1u, g_destroyed.size());
    EXPECT_EQ(static_cast<const void *>(probe), g_destroyed[0]);
    HeldLookup::Close();
}

// A lookup still on the array that a publication replaced: the new object is
// found at once by others, and the old array is freed only after the lookup
// has left. Every array is freed exactly once.
TEST_F(HandleRegistryTest, AReplacedArrayIsFreedOnlyAfterTheLastLookupOnItLeaves) {
    ArrayLog::n = 0;
    HeldLookup::Arm(nullptr);
    brim::SetHandleRegistryHooks(
        {HeldLookup::OnFound, HeldLookup::OnWriterWaits, ArrayLog::OnMade, ArrayLog::OnFreed, nullptr});
    auto *x = new Probe();
    const void *xValue = PublishNew(x);
    ASSERT_EQ(1, ArrayLog::n);
    const void *oldArray = ArrayLog::events[0].array;
    HeldLookup::value = xValue;

    static HandleRef readerRef;
    static const void *yValue;
    static volatile LONG published;
    yValue = nullptr;
    published = 0;
    auto read = [xValue] { readerRef = HandleRegistry::Lookup(xValue); };
    auto *y = new Probe();
    auto write = [y] {
        HandleRef opener(y);
        yValue = y->Value();
        if (HandleRegistry::Publish(y, HandleRegistry::Period())) ::InterlockedExchange(&published, 1);
        HandleRegistry::Withdraw(y->Value()).reset();
    };
    HANDLE reader = Start(&read);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(HeldLookup::found, kBound));
    HANDLE writer = Start(&write);
    HANDLE either[] = {HeldLookup::writerWaiting, writer};
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(2, either, FALSE, kBound))
        << "the publication finished while a lookup was on the array it replaced";
    EXPECT_EQ(0, ArrayLog::Frees(oldArray)) << "freed under the lookup";
    EXPECT_TRUE(HandleRegistry::Contains(yValue)) << "the new array is in use while the writer waits";
    EXPECT_TRUE(HandleRegistry::Contains(xValue));

    HeldLookup::Release();
    ASSERT_EQ(WAIT_OBJECT_0, Join(reader));
    ASSERT_EQ(WAIT_OBJECT_0, Join(writer));
    EXPECT_EQ(1, published);
    EXPECT_EQ(x, readerRef.get());
    readerRef.reset();
    EXPECT_FALSE(HandleRegistry::Contains(yValue));
    EXPECT_EQ(1u, g_destroyed.size()) << "y went with its last reference";
    HandleRegistry::Withdraw(xValue).reset();
    EXPECT_EQ(2u, g_destroyed.size());

    // X's array, X and Y's, X's again (perhaps in the memory of the first);
    // the last withdrawal leaves none.
    const std::vector<ArrayLog::Event> events = ArrayLog::All();
    std::map<const void *, int> made, freed;
    for (const ArrayLog::Event &e : events) ++(e.made ? made : freed)[e.array];
    EXPECT_EQ(6u, events.size());
    EXPECT_EQ(made, freed) << "every array made is freed, once";
    for (const ArrayLog::Event &e : events)
        if (!e.made && e.array == oldArray) EXPECT_TRUE(e.afterRelease) << "the old array went before its reader left";
    HeldLookup::Close();
}

// Without memory for a new array a publication publishes nothing (the open
// then fails as out of memory), and a withdrawal still succeeds: the entry is
// marked in place, refused from then on, and the next array drops it.
TEST_F(HandleRegistryTest, WithoutMemoryPublishingFailsCleanlyAndWithdrawingStillWorks) {
    static volatile LONG refuse;
    refuse = 0;
    brim::SetHandleRegistryHooks({nullptr, nullptr, nullptr, nullptr, [](size_t) { return refuse != 0; }});
    std::vector<Probe *> probes = {new Probe(), new Probe(), new Probe()};
    std::sort(probes.begin(), probes.end());
    std::vector<const void *> values;
    for (Probe *p : probes) values.push_back(PublishNew(p));

    refuse = 1;
    HandleRef middle = HandleRegistry::Withdraw(values[1]);
    EXPECT_EQ(probes[1], middle.get()) << "a withdrawal never fails";
    EXPECT_FALSE(HandleRegistry::Contains(values[1]));
    EXPECT_FALSE(HandleRegistry::Withdraw(values[1])) << "a marked entry closes nothing again";
    EXPECT_TRUE(HandleRegistry::Contains(values[0]));
    EXPECT_TRUE(HandleRegistry::Contains(values[2]));
    EXPECT_EQ(2u, HandleRegistry::Count());
    middle.reset();
    EXPECT_EQ(1u, g_destroyed.size());

    auto *refused = new Probe();
    {
        HandleRef opener(refused);
        EXPECT_THROW(HandleRegistry::Publish(refused, HandleRegistry::Period()), std::bad_alloc);
        EXPECT_FALSE(HandleRegistry::Contains(refused->Value())) << "nothing published";
        EXPECT_EQ(2u, HandleRegistry::Count());
    }
    EXPECT_EQ(2u, g_destroyed.size()) << "the refused object went with its opener's reference";
    EXPECT_EQ(brim::Hr(BRIMAPI_E_OUT_OF_MEMORY), brim::Guarded([] {
                  HandleRef opener(new Probe());
                  return HandleRegistry::Publish(opener.get(), HandleRegistry::Period());
              })) << "the code an open reports";

    refuse = 0;
    auto *later = new Probe();
    const void *laterValue = PublishNew(later);  // this array drops the mark
    EXPECT_EQ(3u, HandleRegistry::Count());
    EXPECT_TRUE(HandleRegistry::Contains(laterValue));
    EXPECT_FALSE(HandleRegistry::Contains(values[1]));

    // Termination ends the live ones only, lowest address first, also when
    // the array it takes holds a mark.
    refuse = 1;
    HandleRegistry::Withdraw(values[2]).reset();
    g_destroyed.clear();
    g_endings = 0;
    HandleRegistry::Entries taken = HandleRegistry::TakeAll();
    EXPECT_EQ(2u, taken.size());
    HandleRegistry::EndAll(taken);
    EXPECT_TRUE(taken.empty());
    std::vector<const void *> expected = {probes[0], later};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, g_destroyed);
    EXPECT_EQ(2, g_endings);
    EXPECT_EQ(0u, HandleRegistry::Count());
}

// Many lookups on every thread against publications and withdrawals on
// others: a stable handle is always found, a churned one only while it is
// published, and never a freed object; at the end every reference is given
// back (each object is destroyed exactly once, when its last one goes).
TEST_F(HandleRegistryTest, LookupsAgainstPublishAndWithdrawChurnTakeOnlyLiveObjectsAndGiveEveryReferenceBack) {
    constexpr int kStable = 64, kSlots = 16, kReaders = 4, kWriters = 2, kRounds = 1500;
    constexpr LONG kAlive = 0x11FE, kDead = 0xDEAD;
    static volatile LONG destroyed, twice, misses, dead;
    static volatile LONG writersLeft;
    static std::atomic<const void *> slots[kSlots];
    destroyed = twice = misses = dead = 0;
    writersLeft = kWriters;
    class Counted : public CHandleBase {
    public:
        ~Counted() override {
            if (::InterlockedExchange(&state, kDead) != kAlive) ::InterlockedIncrement(&twice);
            ::InterlockedIncrement(&destroyed);
        }
        volatile LONG state = kAlive;
    };
    static std::vector<const void *> stable;
    stable.clear();
    for (int i = 0; i < kStable; ++i) stable.push_back(PublishNew(new Counted()));
    for (auto &s : slots) s = nullptr;

    struct Jobs {
        static DWORD WINAPI Read(void *) {
            unsigned i = 0;
            while (writersLeft != 0) {
                for (int k = 0; k < 8; ++k, ++i) {
                    const void *v = stable[i % kStable];
                    HandleRef ref = HandleRegistry::Lookup(v);
                    if (!ref || ref->Value() != v) ::InterlockedIncrement(&misses);
                }
                const void *churned = slots[i % kSlots].load();
                if (churned == nullptr) continue;
                HandleRef ref = HandleRegistry::Lookup(churned);
                if (ref && (static_cast<Counted *>(ref.get())->state != kAlive || ref->Value() != churned))
                    ::InterlockedIncrement(&dead);
            }
            return 0;
        }
        static DWORD WINAPI Write(void *arg) {
            const int first = static_cast<int>(reinterpret_cast<intptr_t>(arg));
            for (int r = 0; r < kRounds; ++r) {
                const int slot = first + (r % (kSlots / kWriters)) * kWriters;
                if (const void *old = slots[slot].load()) HandleRegistry::Withdraw(old).reset();
                slots[slot] = PublishNew(new Counted());
            }
            ::InterlockedDecrement(&writersLeft);
            return 0;
        }
    };
    HANDLE threads[kReaders + kWriters];
    for (int i = 0; i < kReaders; ++i) threads[i] = ::CreateThread(nullptr, 0, Jobs::Read, nullptr, 0, nullptr);
    for (int i = 0; i < kWriters; ++i)
        threads[kReaders + i] =
            ::CreateThread(nullptr, 0, Jobs::Write, reinterpret_cast<void *>(static_cast<intptr_t>(i)), 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(kReaders + kWriters, threads, TRUE, 240000));
    for (HANDLE t : threads) ::CloseHandle(t);
    EXPECT_EQ(0, misses) << "a stable handle was not found";
    EXPECT_EQ(0, dead) << "a lookup took a withdrawn value or a freed object";
    EXPECT_EQ(0, twice);
    const LONG churnedDead = kWriters * kRounds - kSlots;
    EXPECT_EQ(churnedDead, destroyed) << "every withdrawn object goes with its last reference, and only those";
    EXPECT_EQ(size_t(kStable + kSlots), HandleRegistry::Count());
    HandleRegistry::CloseAll();
    EXPECT_EQ(churnedDead + kStable + kSlots, destroyed) << "a reference was left behind";
    EXPECT_EQ(0, twice);
}
