// Heap bytes and blocks and the process's handle count come back to their
// level after each scenario (after a warm-up that fills the platform's
// one-off caches). No SCOPED_TRACE in the measured rounds: it starts a
// thread of the test framework that allocates.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "reliability_support.h"
#include "test_support.h"

using namespace reliability;

namespace {

SequenceLog *g_log = nullptr;
HANDLE g_closedByReceiver = nullptr;
HANDLE g_queueThread = nullptr;

void BRIMAPI_CALL Steady(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *record) {
    if (kind == BRIMAPI_NTF_MESSAGE && record != nullptr && g_log != nullptr) g_log->Add(record->id);
}

void BRIMAPI_CALL Faulting(BRIMAPI_HANDLE, uint32_t, RecordHeader *) { *static_cast<volatile int *>(nullptr) = 1; }

void BRIMAPI_CALL ClosesItsHandle(BRIMAPI_HANDLE h, uint32_t, RecordHeader *) {
    if (g_queueThread == nullptr) g_queueThread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    if (BRIMAPI_CloseHandle(h) == BRIMAPI_S_OK) SetEvent(g_closedByReceiver);
}

constexpr unsigned kWarmUp = 3;

// Every heap of the process is counted, the in-process simulator's too: it
// keeps its call log and the sinks unadvised since its last reset (for their
// counts), so each round ends with a reset and measures the library alone.
void ForgetSimulatorHistory(SimSession &sim) { sim.control()->Reset(); }

// A closed handle's last object goes on its own queue thread after the close
// has returned: a round that closes its handle ends once the library's
// threads have, so no count runs while one of them may still free.
void AwaitClosedHandles() {
    EXPECT_TRUE(integration::LibraryThreadsEndWithin()) << "a closed handle's thread lives on";
}

void ExpectFlat(const char *scenario, const std::function<void()> &round, unsigned rounds) {
    std::string report;
    const bool flat = FootprintStaysFlat(round, kWarmUp, rounds, &report);
    EXPECT_TRUE(flat) << scenario << ": " << report;
    std::printf("%s: %s\n", scenario, report.c_str());
    ::testing::Test::RecordProperty(scenario, report);
}

}  // namespace

TEST(Leaks, OpenSendReceiveClose) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    SequenceLog log;
    g_log = &log;
    ExpectFlat("open, send every request, receive every indication, close", [&] {
        BRIMAPI_HANDLE h = OpenDefault();
        if (h == nullptr) return;
        BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Steady);
        BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Faulting);
        for (uint32_t id : {0xBFDu, 0xBFEu, 0xBFFu}) BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, id);
        BRIMAPI_Msg0402 r0402 = {{sizeof r0402, BRIMAPI_MSG_0402}, 1, 0};
        BRIMAPI_SendMessage(h, &r0402, 0);
        BRIMAPI_Msg1002 list = {{sizeof list, BRIMAPI_MSG_1002}, 0, nullptr};
        BRIMAPI_SendMessage(h, &list, 0);
        BRIMAPI_FreeMessage(h, &list);
        for (uint16_t kind = 1; kind <= 9; ++kind) {
            BRIMAPI_Msg0B01 value = {{sizeof value, BRIMAPI_MSG_0B01}, kind, {nullptr}};
            BRIMAPI_SendMessage(h, &value, 0);
            BRIMAPI_FreeMessage(h, &value);
        }
        BRIMAPI_Msg0C02 text = {{sizeof text, BRIMAPI_MSG_0C02}, 1, L"hello"};
        BRIMAPI_SendMessage(h, &text, 0);
        log.Expect(36);
        ULONG first = 0;
        sim.control()->EmitNumbered(0, 36, &first);
        sim.control()->EmitServiceEvent();
        log.Wait(30000);
        log.Take();
        BRIMAPI_CloseHandle(h);
        sim.control()->WaitIdle(30000);
        AwaitClosedHandles();
        ForgetSimulatorHistory(sim);
    }, Rounds(10));
    g_log = nullptr;
}

TEST(Leaks, IndicationsLeftQueuedAtClose) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    ExpectFlat("close with indications in flight", [&] {
        BRIMAPI_HANDLE h = OpenDefault();
        if (h == nullptr) return;
        BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Faulting);
        ULONG first = 0;
        sim.control()->EmitNumbered(0, 120, &first);
        BRIMAPI_CloseHandle(h);
        sim.control()->WaitIdle(30000);
        AwaitClosedHandles();
        ForgetSimulatorHistory(sim);
    }, Rounds(10));
}

TEST(Leaks, FailedOpensUntilTheLibraryEnds) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    ExpectFlat("failed opens of every step, then Terminate", [&] {
        for (ULONG method : {kGetServiceObject, kConnectDevice, kAdvise, kEnableResource}) {
            sim.control()->FailCall(method, kAny, kAny, static_cast<LONG>(0x80043609), 0);
            uint32_t media = BRIMAPI_MEDIA_ANY;
            BRIMAPI_HANDLE h = nullptr;
            BRIMAPI_OpenHandle(kDefaultDevice, &media, &h);
            sim.control()->ClearFailures();
        }
        uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = nullptr;
        BRIMAPI_OpenHandle(L"NO-SUCH-DEVICE", &media, &h);
        BRIMAPI_Terminate();
        ForgetSimulatorHistory(sim);
    }, Rounds(8));
}

TEST(Leaks, FailedAndMalformedSends) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    ExpectFlat("failing sends and malformed replies", [&] {
        for (ULONG kind = 1; kind <= 5; ++kind) {
            sim.control()->QueueMalformedReply(0x10, kAny, kind);
            BRIMAPI_Msg1001 list = {{sizeof list, BRIMAPI_MSG_1001}, 0, nullptr};
            BRIMAPI_SendMessage(h, &list, 0);
            BRIMAPI_FreeMessage(h, &list);
        }
        sim.control()->FailCall(kSend, kAny, kAny, static_cast<LONG>(0x80043603), 1);
        BRIMAPI_Msg0402 r0402 = {{sizeof r0402, BRIMAPI_MSG_0402}, 1, 0};
        BRIMAPI_SendMessage(h, &r0402, 0);
        BRIMAPI_Msg0402 wrong = {{16, BRIMAPI_MSG_0402}, 1, 0};
        BRIMAPI_SendMessage(h, &wrong, 0);
        BRIMAPI_SendMessage(h, nullptr, 0);
        ForgetSimulatorHistory(sim);
    }, Rounds(20));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
}

TEST(Leaks, AReceiverClosingItsOwnHandle) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    Event closedByReceiver;
    g_closedByReceiver = closedByReceiver.get();
    ExpectFlat("a receiver closing its own handle", [&] {
        BRIMAPI_HANDLE h = OpenDefault();
        if (h == nullptr) return;
        BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, ClosesItsHandle);
        ULONG first = 0;
        sim.control()->EmitNumbered(0x6FF, 5, &first);
        WaitForSingleObject(g_closedByReceiver, 30000);
        sim.control()->WaitIdle(30000);
        // The object goes when its queue thread has ended.
        if (g_queueThread != nullptr) {
            WaitForSingleObject(g_queueThread, 30000);
            CloseHandle(g_queueThread);
            g_queueThread = nullptr;
        }
        ForgetSimulatorHistory(sim);
    }, Rounds(10));
}

namespace {
HANDLE g_delivered = nullptr;
void BRIMAPI_CALL SignalDelivery(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *) {
    if (kind == BRIMAPI_NTF_MESSAGE) SetEvent(g_delivered);
}
}  // namespace

// A thousand whole lives of a handle, as an application that opens one per
// task would: no heap, handle or thread may grow with them. The bound is far
// below one per round, so a leak of one block in every twenty rounds shows.
TEST(Leaks, AThousandOpensSendsIndicationsAndClosesLeaveTheProcessFlat) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    Event delivered;
    g_delivered = delivered.get();
    int failures = 0;
    auto round = [&] {
        BRIMAPI_HANDLE h = OpenDefault();
        if (h == nullptr) {
            ++failures;
            return;
        }
        BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, SignalDelivery);
        BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 1, 0};
        if (BRIMAPI_SendMessage(h, &request, 0) != BRIMAPI_S_OK) ++failures;
        ULONG first = 0;
        sim.control()->EmitNumbered(0x6FF, 1, &first);
        if (WaitForSingleObject(g_delivered, 30000) != WAIT_OBJECT_0) ++failures;
        if (BRIMAPI_CloseHandle(h) != BRIMAPI_S_OK) ++failures;
        ForgetSimulatorHistory(sim);
    };
    for (unsigned i = 0; i < kWarmUp; ++i) round();
    AwaitClosedHandles();  // each count once the closed handles' threads have ended
    const Footprint before = Measure();
    const unsigned rounds = Rounds(1000);
    for (unsigned i = 0; i < rounds; ++i) round();
    AwaitClosedHandles();
    const Footprint after = Measure();
    const auto grew = [](size_t a, size_t b) { return b > a ? b - a : 0; };
    const size_t slack = rounds / 20;
    std::printf("%u rounds: heaps %zu -> %zu blocks, %zu -> %zu bytes; handles %lu -> %lu; threads %lu -> %lu\n",
                rounds, before.heapBlocks, after.heapBlocks, before.heapBytes, after.heapBytes, before.handles,
                after.handles, before.threads, after.threads);
    EXPECT_EQ(0, failures);
    EXPECT_LT(grew(before.heapBlocks, after.heapBlocks), slack);
    EXPECT_LT(grew(before.heapBytes, after.heapBytes), 16 * slack);
    EXPECT_LT(grew(before.handles, after.handles), slack);
    EXPECT_LE(grew(before.threads, after.threads), 1u) << "a thread per handle that outlives it";
}
