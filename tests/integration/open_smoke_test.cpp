// The first road end to end: open the default device, one request, one
// indication, close.
#include <gtest/gtest.h>

#include "brimapi.h"
#include "sim_session.h"
#include "test_support.h"

using namespace integration;

namespace {
HANDLE g_arrived = nullptr;
uint32_t g_lastId = 0;
// Runs on a thread of the library. The id is stored before the event is set, so the test may read
// it once its wait has ended.
void BRIMAPI_CALL OnIndication(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *record) {
    if (kind == BRIMAPI_NTF_MESSAGE && record) g_lastId = record->id;
    SetEvent(g_arrived);
}
}  // namespace

TEST(OpenSmoke, OpenSendReceiveClose) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_OpenHandle(kDefaultDevice, &media, &h));
    EXPECT_NE(BRIMAPI_MEDIA_ANY, media);

    BRIMAPI_Msg0402 request = {};
    request.header.size = sizeof request;
    request.header.id = BRIMAPI_MSG_0402;
    request.reference = 5;
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &request, 0));
    auto sends = sim.Calls(kSend);
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(testing_support::Hex("00 01 00 00 00 08 05 00 00 00"), sends[0].body);

    Event arrived;
    g_arrived = arrived.get();
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, OnIndication));
    ULONG first = 0;
    ASSERT_EQ(S_OK, sim.control()->EmitNumbered(0x6FF, 1, &first));
    EXPECT_TRUE(WaitFor(g_arrived, 10000));
    EXPECT_EQ(0x6FFu, g_lastId);

    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
}
