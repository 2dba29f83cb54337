// Receivers that misbehave: faulting, throwing a C++ exception across the
// callback boundary, an object whose table cannot be read, closing their own
// handle, ending the library, and changing the registrations during delivery.
#include <gtest/gtest.h>

#include <stdexcept>

#include "reliability_support.h"

using namespace reliability;

namespace {

SequenceLog *g_log = nullptr;
volatile LONG g_calls = 0;
BRIMAPI_RESULT g_innerResult = 0xFFFFFFFF;
HANDLE g_done = nullptr;

void BRIMAPI_CALL Steady(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *record) {
    if (kind == BRIMAPI_NTF_MESSAGE && record != nullptr && record->id == BRIMAPI_MSG_06FF)
        g_log->Add(reinterpret_cast<BRIMAPI_Msg06FF *>(record)->thirdValue);
}

void BRIMAPI_CALL Faulting(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {
    InterlockedIncrement(&g_calls);
    *static_cast<volatile int *>(nullptr) = 1;
}

void BRIMAPI_CALL Throwing(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {
    InterlockedIncrement(&g_calls);
    throw std::runtime_error("a receiver's own failure");
}

void BRIMAPI_CALL ThrowingInt(BRIMAPI_HANDLE, uint32_t, RecordHeader *) { throw 42; }

void BRIMAPI_CALL FreesTheRecord(BRIMAPI_HANDLE h, uint32_t, RecordHeader *record) {
    // Misuse: a notification record is the library's. A releaser that
    // recognises it clears it; the library releases it afterwards anyway.
    BRIMAPI_FreeMessage(h, record);
}

IBrimNotifyVtbl g_faultingTable = {
    [](IBrimNotify *, RecordHeader *) {
        InterlockedIncrement(&g_calls);
        *static_cast<volatile int *>(nullptr) = 2;
    },
    [](IBrimNotify *, RecordHeader *) { *static_cast<volatile int *>(nullptr) = 3; }};
IBrimNotify g_faultingObject = {&g_faultingTable};
IBrimNotifyVtbl g_nullSlots = {nullptr, nullptr};
// Registered with a readable table, which the application then points at
// memory that cannot be read: registration refuses such a table, delivery
// must survive one that went bad afterwards.
IBrimNotify g_unreadableTable = {&g_nullSlots};
const IBrimNotifyVtbl *const kUnreadableTable = reinterpret_cast<const IBrimNotifyVtbl *>(16);
IBrimNotify g_nullSlotObject = {&g_nullSlots};

void BRIMAPI_CALL ClosesItsHandle(BRIMAPI_HANDLE h, uint32_t, RecordHeader *) {
    if (InterlockedIncrement(&g_calls) == 1) {
        g_innerResult = BRIMAPI_CloseHandle(h);
        SetEvent(g_done);
    }
}

void BRIMAPI_CALL EndsTheLibrary(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {
    if (InterlockedIncrement(&g_calls) == 1) {
        g_innerResult = BRIMAPI_Terminate();
        SetEvent(g_done);
    }
}

void BRIMAPI_CALL LateComer(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *) {
    if (kind == BRIMAPI_NTF_MESSAGE) InterlockedIncrement(&g_calls);
}

// On its first call it registers LateComer and removes itself.
void BRIMAPI_CALL Recruiter(BRIMAPI_HANDLE h, uint32_t, RecordHeader *) {
    BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, LateComer);
    BRIMAPI_RegisterNotificationIF(h, BRIMAPI_NTF_REGISTER, &g_faultingObject);
    BRIMAPI_RegisterNotificationIF(h, BRIMAPI_NTF_UNREGISTER, &g_faultingObject);
    g_innerResult = BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_UNREGISTER, Recruiter);
}

struct Fixture {
    SequenceLog log;
    Fixture() {
        g_log = &log;
        g_calls = 0;
        g_innerResult = 0xFFFFFFFF;
        g_done = done.get();
    }
    ~Fixture() { g_log = nullptr; }
    Event done{Event::Manual};
};

}  // namespace

TEST(Receivers, FaultingThrowingAndBrokenReceiversLeaveTheOthersEveryNotification) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    Fixture f;
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    for (BRIMAPI_NotifyCallback cb : {Faulting, Throwing, ThrowingInt, FreesTheRecord, Steady})
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, cb));
    g_unreadableTable.lpVtbl = &g_nullSlots;
    for (IBrimNotify *o : {&g_faultingObject, &g_unreadableTable, &g_nullSlotObject})
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationIF(h, BRIMAPI_NTF_REGISTER, o));
    g_unreadableTable.lpVtbl = kUnreadableTable;
    // An object whose table cannot be read is refused when it registers.
    IBrimNotify refused = {kUnreadableTable};
    EXPECT_EQ(BRIMAPI_E_INVALID_PARAMETER, BRIMAPI_RegisterNotificationIF(h, BRIMAPI_NTF_REGISTER, &refused));

    const ULONG count = Rounds(100);
    f.log.Expect(count);
    const ULONG first = EmitNumbered(sim, count);
    // Service events go through the same receivers.
    for (int i = 0; i < 5; ++i) sim.control()->EmitServiceEvent();
    // Other indications, with strings and arrays the releasers free.
    EmitNumbered(sim, 24, 0);
    EXPECT_TRUE(f.log.Wait(30000)) << f.log.Size() << " of " << count;
    EXPECT_EQ(S_OK, sim.control()->WaitIdle(30000));

    // The faults ended their calls only: the delivery lock they ran under was
    // given back, so a registration from another thread goes through.
    struct Unregister {
        BRIMAPI_HANDLE h;
        BRIMAPI_RESULT r = 0xFFFFFFFF;
        static DWORD WINAPI Run(void *p) {
            auto *u = static_cast<Unregister *>(p);
            u->r = BRIMAPI_RegisterNotificationCB(u->h, BRIMAPI_NTF_UNREGISTER, Faulting);
            return 0;
        }
    };
    // Left to a thread that hangs, never freed under it.
    auto *unregister = new Unregister{h};
    HANDLE other = CreateThread(nullptr, 0, Unregister::Run, unregister, 0, nullptr);
    ASSERT_NE(nullptr, other);
    const DWORD waited = WaitForSingleObject(other, 30000);
    CloseHandle(other);
    ASSERT_EQ(WAIT_OBJECT_0, waited) << "a registration hangs after receivers faulted";
    EXPECT_EQ(BRIMAPI_S_OK, unregister->r);
    delete unregister;

    BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 2, 0};
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &request, 0));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    std::vector<uint32_t> seen = f.log.Take();
    // The 0x06FF indications of the mixed batch come after the counted ones.
    std::vector<uint32_t> counted(seen.begin(), seen.begin() + std::min<size_t>(seen.size(), count));
    EXPECT_TRUE(ExactlyOnceInOrder(counted, first, count));
    // Each faulting receiver was called for every notification, not dropped
    // after its first fault.
    EXPECT_GE(g_calls, static_cast<LONG>(3 * count));
}

TEST(Receivers, AReceiverThatClosesItsOwnHandleEndsDeliveryThere) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    Fixture f;
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    BRIMAPI_HANDLE other = OpenDefault();
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, ClosesItsHandle));
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(other, BRIMAPI_NTF_REGISTER, Steady));
    const ULONG count = 50;
    f.log.Expect(count);
    const ULONG first = EmitNumbered(sim, count);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_done, 30000));
    EXPECT_EQ(BRIMAPI_S_OK, g_innerResult);
    EXPECT_EQ(BRIMAPI_E_INVALID_HANDLE, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Steady));
    // The other handle gets all of them; the closed one nothing more.
    EXPECT_TRUE(f.log.Wait(30000));
    EXPECT_EQ(S_OK, sim.control()->WaitIdle(30000));
    EXPECT_EQ(1, g_calls);
    EXPECT_TRUE(ExactlyOnceInOrder(f.log.Take(), first, count));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(other));
    ULONG sinks = 9, a, b, c, d;
    sim.control()->GetCounters(&sinks, &a, &b, &c, &d);
    EXPECT_EQ(0u, sinks);
    // The library ends cleanly afterwards, and works again.
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
    BRIMAPI_HANDLE again = OpenDefault();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(again));
}

TEST(Receivers, AReceiverThatEndsTheLibraryDestroysEveryHandleWithoutAHang) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    Fixture f;
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    BRIMAPI_HANDLE other = OpenDefault();
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, EndsTheLibrary));
    EmitNumbered(sim, 20);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_done, 30000));
    EXPECT_EQ(BRIMAPI_S_OK, g_innerResult);
    EXPECT_EQ(BRIMAPI_E_INVALID_HANDLE, BRIMAPI_CloseHandle(h));
    const BRIMAPI_RESULT r = BRIMAPI_CloseHandle(other);
    EXPECT_TRUE(r == BRIMAPI_E_INVALID_HANDLE || r == BRIMAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(1, g_calls);
    BRIMAPI_HANDLE again = OpenDefault();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(again));
}

TEST(Receivers, AReceiverChangingTheRegistrationsDuringDeliveryTakesEffectFromTheNextNotification) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    Fixture f;
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Steady));
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Recruiter));
    const ULONG count = 30;
    f.log.Expect(count);
    const ULONG first = EmitNumbered(sim, count);
    EXPECT_TRUE(f.log.Wait(30000));
    // A close stops delivery at once, also in the middle of a notification:
    // the last one reaches LateComer (when it sorts after Steady) only a
    // moment after Steady, so the close waits for that.
    AwaitCondition([&] { return g_calls >= static_cast<LONG>(count - 1); }, 10000);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    EXPECT_EQ(BRIMAPI_S_OK, g_innerResult);
    EXPECT_TRUE(ExactlyOnceInOrder(f.log.Take(), first, count));
    // LateComer got every notification after the first, or every one when
    // it sorts after the recruiter; never more.
    EXPECT_GE(g_calls, static_cast<LONG>(count - 1));
    EXPECT_LE(g_calls, static_cast<LONG>(count));
}
