// The handle's notification queue at its edges: indications that arrive
// before the queue thread runs, and those still queued when the handle
// closes (from the application's thread, or from the receiver itself).
#include <gtest/gtest.h>

#include "brimapi.h"
#include "receivers.h"
#include "sim_session.h"
#include "test_support.h"

using namespace integration;
using testing_support::Hex;
using testing_support::ProcessHeapUsage;

namespace {

// Indication 0x06FF whose third value is `value`.
HRESULT Emit06FF(IBrimSimControl *control, uint8_t value) {
    VARIANT body;
    std::vector<uint8_t> bytes = Hex("00 01 00 07 00 08 00 00 00 00");
    bytes.back() = value;
    SetBytes(bytes, &body);
    HRESULT hr = control->EmitIndication(0x06, 0xFF, &body);
    VariantClear(&body);
    return hr;
}

bool Delivered(uint32_t value) {
    for (const Delivery &d : Journal::Get().Entries())
        if (d.value == value) return true;
    return false;
}

void EarlyIndicationIsNotHeldBack(Apartment apartment) {
    SimSession sim(ComModel(apartment));
    ASSERT_NE(nullptr, sim.control());
    Journal::Get().Clear();
    // The open waits in its first EnableResource while the device sends.
    ASSERT_EQ(S_OK, sim.control()->DelayCall(kEnableResource, 10000));
    DuringCall early(kEnableResource, [](IBrimSimControl *control) {
        EXPECT_EQ(S_OK, Emit06FF(control, 0x11));
        EXPECT_EQ(S_OK, control->WaitIdle(10000));
    });
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(early.Finish()) << "the indication reached the handle before its queue thread ran";

    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, CallbackA));
    ASSERT_EQ(S_OK, Emit06FF(sim.control(), 0x22));
    // The queue thread takes the early item up as it starts, which may be
    // before or after the registration (no receiver can be registered before
    // the open returns); either way the next one must not wait behind it.
    bool next = false;
    for (size_t n = 1; n <= 2 && !next; ++n) {
        Journal::Get().WaitFor(n);
        next = Delivered(0x22);
    }
    EXPECT_TRUE(next);
    ASSERT_EQ(S_OK, sim.control()->WaitIdle(10000));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    size_t first = 0, later = 0;
    for (const Delivery &d : Journal::Get().Entries()) (d.value == 0x11 ? first : later)++;
    EXPECT_GE(1u, first);
    EXPECT_EQ(1u, later);
}

// Closing from inside the receiver, on its first call, once released.
HANDLE g_release = nullptr;
HANDLE g_queueThread = nullptr;
volatile LONG g_calls = 0;
BRIMAPI_RESULT g_closeResult = 0xFFFFFFFF;
void BRIMAPI_CALL ClosingCallback(BRIMAPI_HANDLE h, uint32_t, RecordHeader *) {
    if (InterlockedIncrement(&g_calls) != 1) return;
    WaitForSingleObject(g_release, 10000);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_queueThread, SYNCHRONIZE, FALSE,
                    0);
    g_closeResult = BRIMAPI_CloseHandle(h);
}

constexpr ULONG kQueued = 5;

// One open and close with indications 0x04FF (records, item arrays and
// texts) left queued at the close. False when the round did not go as set.
bool RoundWithQueuedIndications(IBrimSimControl *control, bool closeFromReceiver) {
    BRIMAPI_HANDLE h = OpenDefault();
    if (!h) return false;
    bool ok = true;
    ULONG first = 0;
    if (closeFromReceiver) {
        g_calls = 0;
        g_queueThread = nullptr;
        g_closeResult = 0xFFFFFFFF;
        ResetEvent(g_release);
        ok = BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, ClosingCallback) == BRIMAPI_S_OK;
        // The first is in delivery, held; the others wait in the queue.
        ok = ok && control->EmitNumbered(0x4FF, 1 + kQueued, &first) == S_OK && control->WaitIdle(10000) == S_OK;
        SetEvent(g_release);
        AwaitCondition([] { return g_queueThread != nullptr; }, 10000);
        ok = ok && g_queueThread && WaitForSingleObject(g_queueThread, 10000) == WAIT_OBJECT_0;
        ok = ok && g_closeResult == BRIMAPI_S_OK;
        if (g_queueThread) CloseHandle(g_queueThread);
        g_queueThread = nullptr;
    } else {
        // Indications that arrive after the queue thread has stopped, while
        // the close withdraws the sink, stay queued.
        ok = BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, CallbackA) == BRIMAPI_S_OK;
        ok = ok && control->DelayCall(kUnadvise, 10000) == S_OK;
        DuringCall late(kUnadvise, [](IBrimSimControl *c) {
            ULONG seq = 0;
            c->EmitNumbered(0x4FF, kQueued, &seq);
            c->WaitIdle(10000);
        });
        ok = BRIMAPI_CloseHandle(h) == BRIMAPI_S_OK && ok;
        ok = late.Finish() && ok;
    }
    control->Reset();
    return ok;
}

}  // namespace

TEST(NotificationQueue, IndicationArrivingDuringTheOpenNeitherHoldsBackNorDuplicatesTheNext) {
    for (Apartment a : kBothApartments) RunIn(a, [&] { EarlyIndicationIsNotHeldBack(a); });
}

// No SCOPED_TRACE or helper threads of the test framework here: they would
// allocate between the two heap counts.
TEST(NotificationQueue, NotificationsStillQueuedAtCloseAreReleased) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    Event release(Event::Manual);
    g_release = release.get();
    for (bool fromReceiver : {false, true}) {
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(RoundWithQueuedIndications(sim.control(), fromReceiver));
        const auto before = ProcessHeapUsage();
        constexpr int kRounds = 8;
        for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(RoundWithQueuedIndications(sim.control(), fromReceiver));
        const auto after = ProcessHeapUsage();
        // Each round leaves kQueued records with two items and their texts
        // queued; kept, they would add several blocks per round.
        EXPECT_LT(after.blocks, before.blocks + kRounds) << (fromReceiver ? "closed by the receiver" : "closed by the application")
                                                         << ": " << before.blocks << " -> " << after.blocks << " blocks";
    }
}
