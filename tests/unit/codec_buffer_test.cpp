/*
 * Exercises the byte buffer and the sub-block built on it by writing known bytes and comparing the
 * results, mostly as hex text. Fill turns hex into body or payload bytes, and the tests then read
 * them back or pass them through Serialize and Parse. Serialize appends a sub-block to the end of
 * a message, while Parse takes one from the message's read position and moves that position on.
 * Writes go to the end and reads follow a separate position, so a freshly filled buffer can be
 * read at once from 0.
 */
#include <gtest/gtest.h>

#include <vector>

#include "codec/record_memory.h"
#include "codec_test_util.h"

using brim::CMessage;
using brim::CMsgBase;
using brim::CSubBlock;
using namespace codec_test;

namespace {
// Appends to whatever the buffer already holds and leaves the read position alone. Taking the base
// class lets the same helper load a message body and a sub-block payload.
void Fill(CMsgBase &buffer, const std::string &hex) {
    const auto bytes = Hex(hex);
    buffer.WriteBytes(static_cast<uint32_t>(bytes.size()), bytes.data());
}
}  // namespace

TEST(CodecBuffer, WritersAppendBigEndian) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing, so a new row
        // cannot use local variables. WriteString puts down two bytes a unit with neither a count
        // nor a terminator: L"ab" gives 00 61 00 62.
        void (*write)(CMsgBase &);
        const char *hex;
    } cases[] = {
        {"byte", [](CMsgBase &b) { b.WriteByte(0xA5); }, "A5"},
        {"word", [](CMsgBase &b) { b.WriteWord(0x0102); }, "01 02"},
        {"bytes", [](CMsgBase &b) { b.WriteBytes(3, "\x01\x02\x03"); }, "01 02 03"},
        {"no bytes", [](CMsgBase &b) { b.WriteBytes(0, nullptr); }, ""},
        {"string ab", [](CMsgBase &b) { b.WriteString(L"ab"); }, "00 61 00 62"},
        {"string with a high unit", [](CMsgBase &b) { b.WriteString(L"\x20AC"); }, "20 AC"},
        {"empty string", [](CMsgBase &b) { b.WriteString(L""); }, ""},
        {"null string", [](CMsgBase &b) { b.WriteString(nullptr); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CMessage message;
        c.write(message);
        EXPECT_EQ(c.hex, BodyHex(message));
        EXPECT_EQ(Hex(c.hex).size(), message.GetSize());
    }
}

// A buffer keeps its first bytes inside itself and moves to the heap beyond
// them: every byte written on either side of that edge, in whatever pieces,
// reads back in order, also after a reset and a second fill.
TEST(CodecBuffer, ContentsSurviveGrowingPastTheInlineStore) {
    // The rows circle an edge at 128 bytes: 127 + 1 and 128 + 0 fill the inline store exactly, 129
    // + 0 and 100 + 29 go one byte beyond it. The split decides which writer crosses the edge,
    // WriteByte or WriteBytes.
    struct Case {
        const char *name;
        size_t first;  // bytes written one at a time
        size_t then;   // bytes written in one piece after them
    } cases[] = {
        {"just inside", 127, 1},   {"at the edge", 128, 0},     {"one past, byte by byte", 129, 0},
        {"one past, in a piece", 100, 29}, {"far past, in a piece", 3, 5000}, {"far past, byte by byte", 1000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CMessage message;
        // The second round starts from a buffer that may already have grown. Adding fill to each
        // byte makes its contents differ from the first round, so leftovers cannot pass for new
        // data.
        for (int fill = 0; fill < 2; ++fill) {
            std::vector<uint8_t> expected;
            for (size_t i = 0; i < c.first; ++i) {
                const auto b = static_cast<uint8_t>(i * 7 + fill);
                message.WriteByte(b);
                expected.push_back(b);
            }
            std::vector<uint8_t> piece(c.then);
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 13 + 1 + fill);
            // When c.then is 0 the vector may hand over a null pointer, which WriteBytes accepts
            // with a count of 0.
            message.WriteBytes(static_cast<uint32_t>(piece.size()), piece.data());
            expected.insert(expected.end(), piece.begin(), piece.end());
            ASSERT_EQ(expected.size(), message.GetSize());
            EXPECT_EQ(expected, std::vector<uint8_t>(message.GetData(), message.GetData() + message.GetSize()));
            message.Reset();
            EXPECT_EQ(0u, message.GetSize());
        }
    }
}

// A read cut short by the end moves the position only over bytes that exist: the second ReadWord
// starts at 2 and leaves 3, not 4. The reads after it return 0 and stay at 3.
TEST(CodecBuffer, ReadsPastTheEndYieldZerosAndKeepThePosition) {
    CMessage message;
    Fill(message, "12 34 56");
    EXPECT_EQ(0x1234, message.ReadWord());
    EXPECT_EQ(0x5600, message.ReadWord());  // the last byte high, 0 low
    EXPECT_EQ(3, message.GetPos());
    EXPECT_EQ(0, message.ReadByte());
    EXPECT_EQ(0u, message.ReadDword());
    EXPECT_EQ(3, message.GetPos());

    message.SetPos(0);
    EXPECT_EQ(0x12345600u, message.ReadDword());
    message.SetPos(-5);  // a position before the start reads zeros too
    EXPECT_EQ(0, message.ReadByte());
    message.SetPos(1);
    message.Skip(1);
    EXPECT_EQ(0x56, message.ReadByte());
    // The position may lie well beyond the contents: 3 plus 100 still reads as 0, just as the end
    // itself does.
    message.Skip(100);
    EXPECT_EQ(0, message.ReadByte());
}

// The caller owns what the allocating readers return: ReadBytes goes back through FreeBlock,
// ReadWordString through SysFreeString. A count of 0 gives null, while a count larger than what is
// left still gives a block of the full length asked for.
TEST(CodecBuffer, AllocatingReadsFillFromThePositionAndZeroTheRest) {
    CMessage message;
    Fill(message, "41 42 00 61 00");
    EXPECT_EQ(nullptr, message.ReadBytes(0));
    EXPECT_EQ(nullptr, message.ReadWordString(0));

    uint8_t *bytes = message.ReadBytes(3);
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ("41 42 00", ToHex(bytes, 3));
    EXPECT_EQ(0, brim::FreeBlock(bytes, true));

    // From position 2 the second unit is made of a 00 and a missing byte. It counts towards the
    // length, so SysStringLen is 2 although a search for the terminator would stop after one unit.
    message.SetPos(2);
    BSTR text = message.ReadWordString(2);  // 00 61, then 00 and one missing byte
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(2u, SysStringLen(text));
    EXPECT_EQ(L'a', text[0]);
    EXPECT_EQ(0, text[1]);
    SysFreeString(text);

    message.SetPos(3);
    bytes = message.ReadBytes(4);  // two bytes held, two past the end
    EXPECT_EQ("61 00 00 00", ToHex(bytes, 4));
    brim::FreeBlock(bytes, true);
}

TEST(CodecBuffer, ResetEmptiesAndClearsTheHeader) {
    CMessage message;
    message.SetResource(4);
    message.SetMessageType(8);
    message.SetReplyType(9);
    Fill(message, "00 01");
    // Moves the position to 1, so that the 0 found after Reset shows it was put back.
    message.ReadByte();
    message.Reset();
    EXPECT_EQ(0u, message.GetSize());
    EXPECT_EQ(0, message.GetPos());
    EXPECT_EQ(0, message.GetResource());
    EXPECT_EQ(0, message.GetMessageType());
    EXPECT_EQ(0, message.GetReplyType());
}

// The length field counts header, payload and padding together. Five payload bytes and the four of
// the header make 9, rounded up to 12 (00 0C) with three zeros; four payload bytes make 8 and need
// none.
TEST(CodecSubBlock, SerializePadsTheWholeSubBlockToFour) {
    struct Case {
        const char *payload;
        uint16_t length;
        const char *wire;
    } cases[] = {
        {"01 02 03 04 05", 12, "00 07 00 0C 01 02 03 04 05 00 00 00"},
        {"01 02 03 04", 8, "00 07 00 08 01 02 03 04"},
        {"", 4, "00 07 00 04"},
        {"01", 8, "00 07 00 08 01 00 00 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        CSubBlock block;
        block.SetId(7);
        Fill(block, c.payload);
        CMessage target;
        ASSERT_TRUE(block.Serialize(&target));
        EXPECT_EQ(c.length, block.GetLength());
        EXPECT_EQ(c.wire, BodyHex(target));
        // The padding stays in the sub-block: serialising again adds none.
        CMessage again;
        ASSERT_TRUE(block.Serialize(&again));
        EXPECT_EQ(c.wire, BodyHex(again));
    }
}

TEST(CodecSubBlock, Refusals) {
    CSubBlock block;
    block.SetId(3);
    EXPECT_FALSE(block.Serialize(nullptr));

    // A payload whose length does not fit the 16-bit field is refused and
    // leaves the target as it was.
    CMessage target;
    ASSERT_TRUE(block.Serialize(&target));
    CSubBlock huge;
    // 0xFFFC payload bytes plus the 4-byte header make 0x10000, one more than a 16-bit length can
    // hold.
    std::vector<uint8_t> big(0xFFFC, 1);
    huge.WriteBytes(static_cast<uint32_t>(big.size()), big.data());
    const uint64_t before = target.GetSize();
    EXPECT_FALSE(huge.Serialize(&target));
    EXPECT_EQ(before, target.GetSize());
    // The largest that fits is written whole.
    CSubBlock largest;
    // 0xFFF8 plus 4 is 0xFFFC, the highest multiple of four that fits in 16 bits.
    std::vector<uint8_t> fits(0xFFF8, 1);
    largest.WriteBytes(static_cast<uint32_t>(fits.size()), fits.data());
    EXPECT_TRUE(largest.Serialize(&target));
    EXPECT_EQ(0xFFFC, largest.GetLength());
    EXPECT_EQ(before + 0xFFFC, target.GetSize());
}

// The next position comes from the length field and not from the bytes present: length 16 gives 16
// although the body has only 6 bytes. A length of 4 returns false, yet id and length are set and
// the source moves on. On an empty source the result is true with id and length 0 and the position
// unmoved, so a loop cannot rely on the return value alone to stop.
TEST(CodecSubBlock, ParseMovesTheSourceToStartPlusLength) {
    struct Case {
        const char *name;
        const char *body;
        bool parsed;
        uint16_t id;
        uint16_t length;
        int32_t next;
        const char *payloadReads;  // first four payload bytes
    } cases[] = {
        {"whole", "00 05 00 08 01 02 03 04 FF", true, 5, 8, 8, "01 02 03 04"},
        {"padding skipped", "00 05 00 0C 01 00 00 00 00 00 00 00 00 06", true, 5, 12, 12, "01 00 00 00"},
        {"length beyond the body", "00 07 00 10 AA BB", true, 7, 16, 16, "AA BB 00 00"},
        {"header alone", "00 09 00 04 00 0A", false, 9, 4, 4, "00 00 00 00"},
        {"past the end", "", true, 0, 0, 0, "00 00 00 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CMessage source;
        Fill(source, c.body);
        CSubBlock block;
        EXPECT_EQ(c.parsed, block.Parse(&source));
        EXPECT_EQ(c.id, block.GetId());
        EXPECT_EQ(c.length, block.GetLength());
        EXPECT_EQ(c.next, source.GetPos());
        EXPECT_EQ(0, block.GetPos());
        uint8_t reads[4];
        // Four reads are made however short the payload is. Those past its end give 0, which is
        // why the short payloads are listed with trailing zeros.
        for (uint8_t &r : reads) r = block.ReadByte();
        EXPECT_EQ(c.payloadReads, ToHex(reads, 4));
    }
}

TEST(CodecSubBlock, ParseRefusesANullSource) {
    CSubBlock block;
    EXPECT_FALSE(block.Parse(nullptr));
    EXPECT_EQ(0xFFFF, block.GetId());
}

TEST(CodecSubBlock, ResetClearsIdLengthAndPayload) {
    CSubBlock block;
    block.SetId(3);
    block.WriteByte(1);
    block.Reset();
    EXPECT_EQ(0xFFFF, block.GetId());
    EXPECT_EQ(0, block.GetLength());
    EXPECT_EQ(0u, block.GetSize());
    // A reset block can still be serialised: it becomes a bare header with id FF FF and length 4.
    CMessage target;
    ASSERT_TRUE(block.Serialize(&target));
    EXPECT_EQ("FF FF 00 04", BodyHex(target));
}

// The 16-bit count of sub-blocks is written by the caller like any other word, so a body without
// sub-blocks is just two zero bytes.
TEST(CodecMessage, EmptyBodyIsTheCountAlone) {
    CMessage message;
    message.WriteWord(0);
    EXPECT_EQ("00 00", BodyHex(message));
}
