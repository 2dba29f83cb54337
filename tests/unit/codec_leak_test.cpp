/*
 * Converts and releases sample messages many times over and checks that the process heap ends up
 * as it began. RunReply takes a record through request, reply and release, an Indication object
 * covers one indication for its lifetime, and RunRequest0401 adds a request that owns nested
 * memory. RunAll chains them all and has to run once before the first measurement, so that
 * one-time allocations are not counted as leaks. One test measures the whole set, the other each
 * table row by itself to show which id leaks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_test_util.h"

using namespace codec_test;
using brim::CMessage;

namespace {

// One body per converter that allocates, rich enough to reach every
// allocation it makes.
struct Case {
    uint32_t id;
    const char *body;
};
// These bodies answer a request, so each id listed here needs a request conversion that accepts a
// zeroed record.
const Case kReplies[] = {
    {0x405, "00 02 00 15 00 14 01 02 03 04 91 06 03 00 00 31 00 2D 00 32 00 00 00 15 00 10 00 00 00 00 81 00 02 00 00 "
            "31 00 2D"},
    {0xB01, "00 05 00 01 00 0C 00 02 00 61 00 62 00 00 00 02 00 08 02 01 02 00 00 06 00 10 00 01 00 02 00 03 00 04 "
            "00 01 AA 00 00 07 00 08 01 02 00 00 00 0A 00 10 00 01 00 02 00 03 00 01 00 5A 00 00"},
    {0x1001, "00 02 00 03 00 24 00 00 00 07 01 02 0A 0B 0C 0D 0E 07 D5 00 00 00 03 00 00 01 00 00 00 00 20 00 01 00 "
             "01 00 41 00 42 00 03 00 04"},
};
const Case kIndications[] = {
    {0x4FA, "00 04 00 08 00 08 0A 0B 00 00 00 09 00 0C 07 02 00 41 00 42 00 00 00 0A 00 10 91 03 03 00 00 30 00 2D "
            "00 31 00 00 00 17 00 08 01 00 00 00"},
    {0x4FF, "00 05 00 04 00 08 01 02 03 04 00 05 00 0C 02 00 00 41 00 42 00 00 00 06 00 0C 91 02 00 31 00 32 00 00 "
            "00 07 00 08 01 00 00 43 00 09 00 0C 06 01 00 44 00 00 00 00"},
    {0xBFF, "00 01 00 09 00 10 00 01 00 02 00 03 00 02 00 5A 00 59"},
    {0x4FE, "00 01 00 17 00 08 09 00 00 00"},
    {0x6FF, "00 01 00 07 00 08 00 00 01 00"},
    {0x10FF, "00 01 00 04 00 08 2A 00 00 00"},
};

void RunReply(uint32_t id, const char *body) {
    // Zeroed so that pointer fields start out null, and aligned to 8 because the bytes are used in
    // place as records that hold pointers.
    alignas(8) uint8_t record[64] = {};
    auto *header = reinterpret_cast<RecordHeader *>(record);
    header->id = id;
    header->size = id == 0x405 ? 32 : 24;
    CMessage request;
    ASSERT_EQ(S_OK, Request(id, record, request));
    // The reply type comes from the converted request, so the pair matches without a table of
    // types here.
    Reply(id, record, request.GetReplyType(), body);
    // For 0x405 the number string is freed directly; the other ids go through the release function
    // of their row.
    if (id == 0x405) SysFreeString(reinterpret_cast<BRIMAPI_Msg0405 *>(record)->number);
    else Row(id).release(record);
}

void RunRequest0401() {
    auto record = NewRequest<BRIMAPI_Msg0401>(BRIMAPI_MSG_0401);
    record.number = static_cast<TextItem *>(brim::AllocBlock(sizeof(TextItem), nullptr));
    record.number->text = SysAllocString(L"+44 1234");
    CMessage message;
    ASSERT_EQ(S_OK, Request(0x401, &record, message));
    Reply(0x401, &record, 9, "00 01 00 02 00 08 07 01 00 00");
    Row(0x401).release(&record);
}

void RunAll() {
    for (const Case &c : kReplies) RunReply(c.id, c.body);
    // The object lives for one pass of the loop, so its destructor runs before the next case is
    // converted.
    for (const Case &c : kIndications) Indication ind(c.id, c.body);
    RunRequest0401();
}

}  // namespace

TEST(CodecLeak, ManyConvertAndReleaseCyclesLeaveTheHeapAsItWas) {
    RunAll();  // first-use allocations of the runtime
    const auto before = testing_support::ProcessHeapUsage();
    // A single block lost per cycle would show up as a difference of 300.
    for (int i = 0; i < 300; ++i) RunAll();
    const auto after = testing_support::ProcessHeapUsage();
    EXPECT_EQ(before.blocks, after.blocks);
    EXPECT_EQ(before.bytes, after.bytes);
}

// No SCOPED_TRACE here: the first one starts a thread of the test framework,
// whose allocations would land between two measurements.
TEST(CodecLeak, EachCaseAloneLeavesTheHeapAsItWas) {
    RunAll();
    for (const Case &c : kIndications) {
        const auto before = testing_support::ProcessHeapUsage();
        for (int i = 0; i < 20; ++i) Indication ind(c.id, c.body);
        // Usage is measured again before any failure text is built, since the streamed id is
        // evaluated only when the check fails.
        EXPECT_EQ(before.blocks, testing_support::ProcessHeapUsage().blocks) << std::hex << c.id;
    }
    for (const Case &c : kReplies) {
        const auto before = testing_support::ProcessHeapUsage();
        for (int i = 0; i < 20; ++i) RunReply(c.id, c.body);
        EXPECT_EQ(before.blocks, testing_support::ProcessHeapUsage().blocks) << std::hex << c.id;
    }
}
