// A 2.4 MB reply of list entries that each claim two texts of 65535 units,
// through the whole send path (the in-process service, the reply VARIANT,
// the converter, BRIMAPI_FreeMessage): the process's peak working set grows
// by less than 64 MB, and the record holds one entry per sub-block with the
// texts the body carried.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <vector>

#include "reliability_support.h"
#include "test_support.h"

using namespace reliability;

namespace {

constexpr SIZE_T kLimit = 64u * 1024 * 1024;

SIZE_T PeakWorkingSet() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PeakWorkingSetSize;
}

// Count 65535, then 65535 entry sub-blocks of 36 bytes: the fixed fields,
// t1 = t2 = 65535, and three bytes of text.
std::vector<uint8_t> LongClaims() {
    const std::vector<uint8_t> entry = testing_support::Hex(
        "00 03 00 24 00 00 00 07 01 02 0A 0B 0C 0D 0E 07 D5 00 00 00 03 00 00 01 00 00 00 00 20 FF FF FF FF 00 41 00");
    std::vector<uint8_t> body = {0xFF, 0xFF};
    body.reserve(2 + 0xFFFF * entry.size());
    for (uint32_t i = 0; i < 0xFFFF; ++i) body.insert(body.end(), entry.begin(), entry.end());
    return body;
}

}  // namespace

TEST(HostileReplyMemory, ALongClaimingReplyStaysWithinItsBytes) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    const std::vector<uint8_t> body = LongClaims();
    ASSERT_GT(body.size(), 2300000u);

    VARIANT reply;
    VariantInit(&reply);
    testing_support::SetVariantBytes(body, &reply);
    ASSERT_EQ(S_OK, sim.control()->QueueReply(0x10, 0xFFFF, &reply));
    VariantClear(&reply);

    const SIZE_T before = PeakWorkingSet();
    BRIMAPI_Msg1001 list = {{sizeof list, BRIMAPI_MSG_1001}, 0, nullptr};
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &list, 0));
    const SIZE_T after = PeakWorkingSet();
    ASSERT_EQ(0xFFFFu, list.entryCount);
    ASSERT_NE(nullptr, list.entries);
    // Three bytes held: "A" and half a unit of 0, cut at that NUL; nothing
    // is held for the second text.
    for (uint32_t i : {0u, 0xFFFEu}) {
        const ListEntry &e = list.entries[i];
        ASSERT_NE(nullptr, e.firstText);
        EXPECT_EQ(1u, SysStringLen(e.firstText));
        EXPECT_EQ(L'A', e.firstText[0]);
        EXPECT_TRUE(e.secondText == nullptr || SysStringLen(e.secondText) == 0);
    }
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_FreeMessage(h, &list));
    EXPECT_LT(after - before, kLimit) << "peak working set " << before << " -> " << after;
    std::printf("2.4 MB reply of 65535 long-claiming entries: peak working set %zu -> %zu bytes (+%zu)\n",
                static_cast<size_t>(before), static_cast<size_t>(after), static_cast<size_t>(after - before));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
}
