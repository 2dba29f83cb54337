/*
 * Converts resource 0x06 messages in both directions: a request record becomes a body, a reply
 * body fills fields of the caller's record, and an indication body becomes a new record. The
 * converters are reached through the table row of their id, by way of the helpers Request, Reply
 * and Indication. A body is a big-endian count followed by sub-blocks, each made of an id word, a
 * length word that includes these four header bytes, and a payload.
 */
#include <gtest/gtest.h>

#include "codec_test_util.h"

using namespace codec_test;
using brim::CMessage;

TEST(CodecResource06, Request0601) {
    auto record = NewRequest<BRIMAPI_Msg0601>(BRIMAPI_MSG_0601);
    record.requestValue = 9;
    CMessage message;
    ASSERT_EQ(S_OK, Request(0x601, &record, message));
    EXPECT_EQ(0x06, message.GetResource());
    EXPECT_EQ(2, message.GetMessageType());
    EXPECT_EQ(3, message.GetReplyType());
    // Count 1, then id 0 with length 8: four header bytes, the value 9 in one byte, and three
    // zeros that fill the sub-block.
    EXPECT_EQ("00 01 00 00 00 08 09 00 00 00", BodyHex(message));
}

TEST(CodecResource06, Reply0601) {
    struct Case {
        const char *name;
        const char *body;
        uint16_t first, second;
    } cases[] = {
        {"3 and 4", "00 02 00 03 00 08 01 02 00 00 00 04 00 08 03 04 00 00", 0x0102, 0x0304},
        {"2, later 3 stands", "00 02 00 02 00 08 00 01 00 00 00 03 00 08 00 02 00 00", 0x0002, 0xBBBB},
        {"no sub-blocks", "00 00", 0xAAAA, 0xBBBB},
        {"another id with 12 bytes first", "00 02 00 09 00 10 01 02 03 04 05 06 07 08 09 0A 0B 0C 00 04 00 08 03 04 00 00",
         0xAAAA, 0x0304},
        {"a word past the body reads zeros", "00 01 00 04 00 08 05", 0xAAAA, 0x0500},
        // A length of 2 would make the next sub-block start at its length
        // field: id 2, length 4, and 12 34 read as the first value.
        {"a length inside its header ends the walk", "00 02 00 09 00 02 00 04 12 34 00 00", 0xAAAA, 0xBBBB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto record = NewRequest<BRIMAPI_Msg0601>(BRIMAPI_MSG_0601);
        // These marks occur in no body, so a field that still holds one was not written. In the
        // case with the single byte 05 the word becomes 0x0500, because the missing low byte
        // counts as zero.
        record.firstReplyValue = 0xAAAA;
        record.secondReplyValue = 0xBBBB;
        EXPECT_EQ(S_OK, Reply(0x601, &record, 3, c.body));
        EXPECT_EQ(c.first, record.firstReplyValue);
        EXPECT_EQ(c.second, record.secondReplyValue);
    }
}

TEST(CodecResource06, Indications) {
    // Ids 0, 6 and 7 fill the three fields. The last payload is a big-endian number, so 00 00 01
    // 00 gives 256.
    Indication values(0x6FF, "00 03 00 00 00 08 11 00 00 00 00 06 00 08 22 00 00 00 00 07 00 08 00 00 01 00");
    EXPECT_EQ(S_OK, values.result);
    const auto &r = values.As<BRIMAPI_Msg06FF>();
    EXPECT_EQ(16u, r.header.size);
    EXPECT_EQ(0x6FFu, r.header.id);
    EXPECT_EQ(0x11, r.firstValue);
    EXPECT_EQ(0x22, r.secondValue);
    EXPECT_EQ(256u, r.thirdValue);

    // A count beyond the body: nothing past its end reads as a sub-block 0
    // that would zero the value the real one gave.
    Indication counted(0x6FF, "00 02 00 00 00 08 11 00 00 00");
    EXPECT_EQ(S_OK, counted.result);
    EXPECT_EQ(0x11, counted.As<BRIMAPI_Msg06FF>().firstValue);

    Indication empty(0x6FF, "00 00");
    EXPECT_EQ(S_OK, empty.result);
    const auto &e = empty.As<BRIMAPI_Msg06FF>();
    EXPECT_EQ(16u, e.header.size);
    EXPECT_EQ(0, e.firstValue + e.secondValue + e.thirdValue);

    // This record is only the 8-byte header, so the 11 in the body has no field to go to.
    Indication fe(0x6FE, "00 01 00 00 00 08 11 00 00 00");
    EXPECT_EQ(S_OK, fe.result);
    EXPECT_EQ(8u, fe.As<RecordHeader>().size);
    EXPECT_EQ(0x6FEu, fe.As<RecordHeader>().id);
}

TEST(CodecResource06, ReleaseZeroesTheRecord) {
    auto record = NewRequest<BRIMAPI_Msg0601>(BRIMAPI_MSG_0601);
    record.requestValue = 1;
    record.firstReplyValue = 2;
    EXPECT_EQ(S_OK, Row(0x601).release(&record));
    const BRIMAPI_Msg0601 zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &record, sizeof record));
    // The header is cleared too, and id 0 has no row, so the released record can no longer be
    // matched to a converter.
    EXPECT_EQ(nullptr, brim::FindMessageRow(record.header.id));
}

TEST(CodecResource06, ASubBlockThatDoesNotMoveOnIsReadOnce) {
    auto record = NewRequest<BRIMAPI_Msg0601>(BRIMAPI_MSG_0601);
    // The length 0 of id 4 cannot lead to a next sub-block. Its word 01 02 is still taken, then
    // the walk stops although the count says 3.
    EXPECT_EQ(S_OK, Reply(0x601, &record, 3, "00 03 00 04 00 00 01 02 00 03 00 08 05 06 00 00"));
    EXPECT_EQ(0x0102, record.secondReplyValue);
    EXPECT_EQ(0, record.firstReplyValue);  // the sub-block after it is not reached
}
