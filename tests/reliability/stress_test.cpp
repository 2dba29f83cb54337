// Load, each bounded (BRIM_STRESS_ROUNDS makes it longer): eight threads
// sending on one handle while the simulator floods numbered indications and
// another thread changes the receivers; open/close cycles with indications
// in flight; a receiver that holds up its delivery. Every indication emitted
// while the handle is open is delivered once, in order; none after Close.
#include <gtest/gtest.h>

#include "reliability_support.h"

using namespace reliability;

namespace {

SequenceLog *g_log = nullptr;
volatile LONG g_closed = 0;
volatile LONG g_afterClose = 0;
HANDLE g_gate = nullptr;        // a slow receiver waits on it
HANDLE g_inDelivery = nullptr;  // set while the slow receiver waits

uint32_t SequenceOf(RecordHeader *record) {
    return reinterpret_cast<BRIMAPI_Msg06FF *>(record)->thirdValue;
}

void BRIMAPI_CALL Steady(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *record) {
    if (InterlockedCompareExchange(&g_closed, 0, 0) != 0) InterlockedIncrement(&g_afterClose);
    if (kind == BRIMAPI_NTF_MESSAGE && record != nullptr && record->id == BRIMAPI_MSG_06FF)
        g_log->Add(SequenceOf(record));
}

void BRIMAPI_CALL Slow(BRIMAPI_HANDLE h, uint32_t kind, RecordHeader *record) {
    SetEvent(g_inDelivery);
    WaitForSingleObject(g_gate, 60000);
    Steady(h, kind, record);
}

// Receivers that the churn thread adds and removes.
void BRIMAPI_CALL ChurnA(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {}
void BRIMAPI_CALL ChurnB(BRIMAPI_HANDLE, uint32_t, RecordHeader *record) {
    if (record != nullptr) (void)record->size;
}
IBrimNotifyVtbl g_churnTable = {[](IBrimNotify *, RecordHeader *r) { (void)r->id; },
                                [](IBrimNotify *, RecordHeader *) {}};
IBrimNotify g_churnObject = {&g_churnTable};

struct Fixture {
    SequenceLog log;
    Fixture() {
        g_log = &log;
        g_closed = 0;
        g_afterClose = 0;
    }
    ~Fixture() { g_log = nullptr; }
};

}  // namespace

TEST(Stress, EightSendersAFloodOfIndicationsAndReceiversChangingAllAtOnce) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    Fixture f;
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Steady));

    const unsigned sendsPerThread = Rounds(40);
    const ULONG batches = Rounds(20), batch = 100;
    const ULONG total = batches * batch;
    f.log.Expect(total);
    volatile LONG stop = 0;
    volatile LONG failedSends = 0;
    ULONG first = 0;

    Background flood([&] {
        for (ULONG b = 0; b < batches; ++b) {
            ULONG start = 0;
            sim.control()->EmitNumbered(0x6FF, batch, &start);
            if (b == 0) first = start;
        }
    });
    Background churn([&] {
        while (InterlockedCompareExchange(&stop, 0, 0) == 0) {
            BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, ChurnA);
            BRIMAPI_RegisterNotificationIF(h, BRIMAPI_NTF_REGISTER, &g_churnObject);
            BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, ChurnB);
            BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_UNREGISTER, ChurnA);
            BRIMAPI_RegisterNotificationIF(h, BRIMAPI_NTF_UNREGISTER, &g_churnObject);
            BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_UNREGISTER, ChurnB);
        }
    });
    const bool sent = RunThreads(8, [&](unsigned t) {
        for (unsigned i = 0; i < sendsPerThread; ++i) {
            BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, static_cast<uint8_t>(1 + t), 0};
            if (BRIMAPI_SendMessage(h, &request, 0) != BRIMAPI_S_OK || request.reference != 1 + t)
                InterlockedIncrement(&failedSends);
            // A list reply allocates in the record; it is freed again.
            if (i % 8 == 0) {
                BRIMAPI_Msg1001 list = {{sizeof list, BRIMAPI_MSG_1001}, 0, nullptr};
                if (BRIMAPI_SendMessage(h, &list, 0) != BRIMAPI_S_OK) InterlockedIncrement(&failedSends);
                BRIMAPI_FreeMessage(h, &list);
            }
        }
    }, 120000);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(flood.Join(60000));
    InterlockedExchange(&stop, 1);
    EXPECT_TRUE(churn.Join(60000));
    EXPECT_EQ(0, failedSends);

    EXPECT_EQ(S_OK, sim.control()->WaitIdle(60000));
    EXPECT_TRUE(f.log.Wait(60000)) << f.log.Size() << " of " << total << " delivered";
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    EXPECT_TRUE(ExactlyOnceInOrder(f.log.Take(), first, total));
    RecordProperty("indications", static_cast<int>(total));
    RecordProperty("sends", static_cast<int>(8 * sendsPerThread));
}

TEST(Stress, OpenCloseCyclesWithIndicationsInFlight) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    Fixture f;
    const unsigned cycles = Rounds(12);
    size_t delivered = 0;
    for (unsigned c = 0; c < cycles; ++c) {
        BRIMAPI_HANDLE h = OpenDefault();
        ASSERT_NE(nullptr, h);
        InterlockedExchange(&g_closed, 0);
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Steady));
        // Emitted and awaited while open: all of them, once, in order.
        const ULONG settled = 40;
        f.log.Expect(settled);
        const ULONG first = EmitNumbered(sim, settled);
        ASSERT_TRUE(f.log.Wait(30000)) << "cycle " << c;
        std::vector<uint32_t> seen = f.log.Take();
        EXPECT_TRUE(ExactlyOnceInOrder(seen, first, settled)) << "cycle " << c;
        delivered += seen.size();
        // Emitted, then closed at once: a prefix in order, the rest dropped.
        f.log.Expect(0);
        const ULONG next = EmitNumbered(sim, 200);
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        InterlockedExchange(&g_closed, 1);
        EXPECT_EQ(S_OK, sim.control()->WaitIdle(30000));
        seen = f.log.Take();
        EXPECT_TRUE(ExactlyOnceInOrder(seen, next, static_cast<ULONG>(seen.size()))) << "cycle " << c;
        delivered += seen.size();
    }
    EXPECT_EQ(0, g_afterClose) << "a receiver was called after Close returned";
    RecordProperty("indications", static_cast<int>(delivered));
}

TEST(Stress, ASlowReceiverHoldsUpNeitherTheServiceNorTheSenders) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    Fixture f;
    Event gate(Event::Manual), inDelivery(Event::Manual);
    g_gate = gate.get();
    g_inDelivery = inDelivery.get();
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Slow));

    const ULONG count = Rounds(300);
    f.log.Expect(count);
    const ULONG first = EmitNumbered(sim, count);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_inDelivery, 30000));
    // The receiver is stuck in its first delivery; the service hands over
    // every other indication all the same, and sends go through.
    EXPECT_EQ(S_OK, sim.control()->WaitIdle(30000));
    EXPECT_TRUE(RunThreads(2, [&](unsigned) {
        BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 4, 0};
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &request, 0));
    }, 30000));
    EXPECT_EQ(0u, f.log.Size());
    SetEvent(g_gate);
    EXPECT_TRUE(f.log.Wait(60000)) << f.log.Size() << " of " << count;
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    EXPECT_TRUE(ExactlyOnceInOrder(f.log.Take(), first, count));
}
