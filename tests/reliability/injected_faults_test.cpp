// Faults injected through the in-process service simulator: every open step
// failing with every code of the translation table, Send failing, Send
// hanging past the caller's patience, and malformed reply VARIANTs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reliability_support.h"

using namespace reliability;

namespace {

struct Translation {
    LONG service;
    BRIMAPI_RESULT result;
};

// The service's codes (severity 1, facility 4, as the device service makes
// them) with what the library reports. A failure whose translation is 0
// still fails the call: nothing was done.
const Translation kTranslations[] = {
    {static_cast<LONG>(0x80043600), BRIMAPI_E_UNEXPECTED},  // replaced per call site below
    {static_cast<LONG>(0x80043601), BRIMAPI_E_NOT_CONNECTED},
    {static_cast<LONG>(0x80043602), BRIMAPI_E_SERVICE_08},
    {static_cast<LONG>(0x80043603), BRIMAPI_E_SERVICE_03},
    {static_cast<LONG>(0x80043604), BRIMAPI_E_SERVICE_00},
    {static_cast<LONG>(0x80043605), BRIMAPI_E_SERVICE_08},
    {static_cast<LONG>(0x80043606), BRIMAPI_E_SERVICE_05},
    {static_cast<LONG>(0x80043607), BRIMAPI_E_SERVICE_03},
    {static_cast<LONG>(0x80043608), BRIMAPI_E_NOT_CONNECTED},
    {static_cast<LONG>(0x80043609), BRIMAPI_E_NOT_CONNECTED},
    {static_cast<LONG>(0x8004360A), BRIMAPI_E_NOT_ACCEPTED},
    {static_cast<LONG>(0x8004360B), BRIMAPI_E_SERVICE_02},
    {static_cast<LONG>(0x8004360C), BRIMAPI_E_NOT_INITIALIZED},
    {static_cast<LONG>(0x8004360D), BRIMAPI_E_NOT_INITIALIZED},
    {static_cast<LONG>(0x8004360E), BRIMAPI_E_SERVICE_0E},
    {static_cast<LONG>(0xC0FF360B), BRIMAPI_E_SERVICE_02},  // only the low 16 bits count
    {static_cast<LONG>(0x8004360F), BRIMAPI_E_UNEXPECTED},
    {static_cast<LONG>(0x80004005), BRIMAPI_E_UNEXPECTED},
    {static_cast<LONG>(0x800706BA), BRIMAPI_E_UNEXPECTED},
    {static_cast<LONG>(0x80100023), BRIMAPI_E_DEVICE_NOT_SUPPORTED},  // the library's own range passes
    {static_cast<LONG>(0x808FFFFF), 0x808FFFFFu},
    {static_cast<LONG>(0x80900000), BRIMAPI_E_UNEXPECTED},
};

ULONG AdvisedSinks(SimSession &sim) {
    ULONG sinks = 0, indications, events, failed, sequence;
    sim.control()->GetCounters(&sinks, &indications, &events, &failed, &sequence);
    return sinks;
}

std::string Hex(uint32_t r) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", r);
    return text;
}

}  // namespace

TEST(InjectedFaults, EveryOpenStepFailingWithEveryCodeFailsTheOpenAndLeavesNothingBehind) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    struct Step {
        const char *name;
        ULONG method;
    };
    const Step steps[] = {
        {"GetServiceObject", kGetServiceObject}, {"GetService", kGetService}, {"ConnectDevice", kConnectDevice},
        {"Advise", kAdvise},                     {"every OpenResource", kOpenResource},
        {"every EnableResource", kEnableResource},
    };
    size_t cases = 0;
    for (const Step &step : steps) {
        for (const Translation &t : kTranslations) {
            SCOPED_TRACE(std::string(step.name) + " failing with " + Hex(static_cast<uint32_t>(t.service)));
            sim.control()->Reset();
            ASSERT_EQ(S_OK, sim.control()->FailCall(step.method, kAny, kAny, t.service, 0));
            uint32_t media = BRIMAPI_MEDIA_ANY;
            BRIMAPI_HANDLE h = nullptr;
            const BRIMAPI_RESULT r = BRIMAPI_OpenHandle(kDefaultDevice, &media, &h);
            // A step failure whose translation reads as success is reported
            // as no connection: the rollback has closed it.
            const BRIMAPI_RESULT expected =
                (t.service & 0xFFFF) == 0x3600 ? BRIMAPI_E_NOT_CONNECTED : t.result;
            EXPECT_EQ(Hex(expected), Hex(r));
            EXPECT_EQ(nullptr, h);
            EXPECT_EQ(0u, AdvisedSinks(sim)) << "the rollback left the sink advised";
            // The rollback unsubscribed exactly what it had subscribed.
            EXPECT_EQ(sim.Calls(kEnableResource).size() - [&] {
                size_t failed = 0;
                for (auto &c : sim.Calls(kEnableResource)) failed += c.result < 0;
                return failed;
            }(), sim.Calls(kCloseResource).size());
            ++cases;
        }
    }
    sim.control()->Reset();
    // The failed opens' objects stay registered until the library ends.
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    RecordProperty("cases", static_cast<int>(cases));
}

TEST(InjectedFaults, SendFailingWithEveryCodeGivesItsTranslationAndLeavesTheRecordAlone) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    for (const Translation &t : kTranslations) {
        SCOPED_TRACE(Hex(static_cast<uint32_t>(t.service)));
        ASSERT_EQ(S_OK, sim.control()->FailCall(kSend, kAny, kAny, t.service, 1));
        BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 7, 0xBEEF};
        const BRIMAPI_RESULT r = BRIMAPI_SendMessage(h, &request, 0);
        const BRIMAPI_RESULT expected = (t.service & 0xFFFF) == 0x3600 ? BRIMAPI_E_UNEXPECTED : t.result;
        EXPECT_EQ(Hex(expected), Hex(r));
        EXPECT_EQ(7, request.reference);
        EXPECT_EQ(0xBEEF, request.status);
        // And so does a registration with the device, untranslated.
        ASSERT_EQ(S_OK, sim.control()->FailCall(kSend, 0x0B, kAny, t.service, 1));
        EXPECT_EQ(Hex(static_cast<uint32_t>(t.service)),
                  Hex(BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0x0BFD)));
    }
    BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 7, 0};
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &request, 0));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
}

TEST(InjectedFaults, MalformedRepliesAreRefusedAndTheRecordIsLeftAlone) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    struct Malformed {
        ULONG kind;
        const char *name;
        BRIMAPI_RESULT send;
    };
    const Malformed kinds[] = {
        {1, "VT_BSTR", BRIMAPI_E_INVALID_PARAMETER},
        {3, "VT_ARRAY | VT_I4", BRIMAPI_E_INVALID_PARAMETER},
        {4, "VT_EMPTY", BRIMAPI_E_INVALID_PARAMETER},
        {5, "VT_ARRAY | VT_UI1 over 4-byte elements", BRIMAPI_E_INVALID_PARAMETER},
    };
    for (const Malformed &m : kinds) {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(S_OK, sim.control()->QueueMalformedReply(0x04, kAny, m.kind));
        BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 7, 0xBEEF};
        EXPECT_EQ(Hex(m.send), Hex(BRIMAPI_SendMessage(h, &request, 0)));
        EXPECT_EQ(7, request.reference);
        EXPECT_EQ(0xBEEF, request.status);
        // A list request whose reply would allocate entries.
        ASSERT_EQ(S_OK, sim.control()->QueueMalformedReply(0x10, kAny, m.kind));
        BRIMAPI_Msg1001 list = {{sizeof list, BRIMAPI_MSG_1001}, 0, nullptr};
        EXPECT_EQ(Hex(m.send), Hex(BRIMAPI_SendMessage(h, &list, 0)));
        EXPECT_EQ(0u, list.entryCount);
        EXPECT_EQ(nullptr, list.entries);
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_FreeMessage(h, &list));
        // The registration's reply check.
        ASSERT_EQ(S_OK, sim.control()->QueueMalformedReply(0x0B, kAny, m.kind));
        EXPECT_EQ(Hex(m.send), Hex(BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0x0BFD)));
    }
    // An empty byte array is a reply of no bytes: nothing is written.
    ASSERT_EQ(S_OK, sim.control()->QueueMalformedReply(0x10, kAny, 2));
    BRIMAPI_Msg1001 list = {{sizeof list, BRIMAPI_MSG_1001}, 0, nullptr};
    const BRIMAPI_RESULT empty = BRIMAPI_SendMessage(h, &list, 0);
    EXPECT_FALSE(BRIMAPI_FAILED(empty) && empty != BRIMAPI_E_INVALID_PARAMETER && empty != BRIMAPI_E_UNEXPECTED)
        << Hex(empty);
    EXPECT_EQ(0u, list.entryCount);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_FreeMessage(h, &list));

    BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 7, 0};
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &request, 0));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
}

namespace {
volatile LONG g_delivered = 0;
HANDLE g_deliveredEvent = nullptr;
void BRIMAPI_CALL CountDelivery(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *) {
    if (kind == BRIMAPI_NTF_MESSAGE && InterlockedIncrement(&g_delivered) == 1) SetEvent(g_deliveredEvent);
}
}  // namespace

TEST(InjectedFaults, ASendHangingInTheServiceHoldsUpNoOtherThreadOfTheHandle) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    Event delivered(Event::Manual);
    g_deliveredEvent = delivered.get();
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, CountDelivery));

    // The hanging send: the service holds it far longer than its caller
    // wants to wait.
    ASSERT_EQ(S_OK, sim.control()->DelayCall(kSend, 60000));
    Event hungDoneEvent(Event::Manual);
    HANDLE hungDone = hungDoneEvent.get();
    BRIMAPI_RESULT hungResult = 0xFFFFFFFF;
    Background hung([&] {
        BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 1, 0};
        hungResult = BRIMAPI_SendMessage(h, &request, 0);
        SetEvent(hungDone);
    });
    // Wait until the service has the call, then let later calls through.
    ASSERT_TRUE(AwaitCondition([&] { return !sim.Calls(kSend).empty(); }, 5000));
    ASSERT_EQ(1u, sim.Calls(kSend).size());
    ASSERT_EQ(S_OK, sim.control()->DelayCall(kSend, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hungDone, 200)) << "the caller's patience is 200 ms";

    // Meanwhile, other threads of the handle get through: sends, a
    // registration with the device, a registration of a receiver, delivery.
    const bool others = RunThreads(4, [&](unsigned i) {
        BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, static_cast<uint8_t>(10 + i), 0};
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &request, 0));
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0x0BFD + (i % 3)));
    }, 30000);
    EXPECT_TRUE(others);
    EmitNumbered(sim, 3);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_deliveredEvent, 10000));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hungDone, 0)) << "the hanging send has not come back yet";

    // The service lets it go; it returns with the service's answer.
    sim.control()->Reset();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hungDone, 30000));
    EXPECT_EQ(BRIMAPI_S_OK, hungResult);
    EXPECT_TRUE(hung.Join(10000));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
}
