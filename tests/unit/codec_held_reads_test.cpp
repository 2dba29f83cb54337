// The readers converters allocate with: a text or byte block as long as the
// bytes the buffer still holds, never as long as a count claims; and the walk
// over sub-blocks that sizes a list before it is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/messages/converter_support.h"
#include "codec_test_util.h"
#include "common/owners.h"

using namespace codec_test;
using brim::CMessage;
using brim::CSubBlock;

namespace {
std::wstring Units(BSTR s) { return std::wstring(s, SysStringLen(s)); }
}  // namespace

TEST(CodecHeldReads, TextsAreCutToTheUnitsHeld) {
    struct Case {
        const char *name;
        const char *body;
        int32_t skip;     // read position before the text
        uint32_t claimed;
        bool null;
        std::wstring units;
        int32_t next;     // read position after it
    } cases[] = {
        {"no units claimed", "00 41", 0, 0, true, L"", 0},
        {"fewer than held", "00 41 00 42 00 43", 0, 2, false, L"AB", 4},
        {"more than held", "00 41 00 42", 0, 65535, false, L"AB", 4},
        {"a last odd byte is a unit", "00 41 01", 0, 9, false, std::wstring(L"A") + wchar_t(0x0100), 3},
        {"nothing held", "00 41", 2, 3, false, L"", 2},
        {"position past the end", "00 41", 40, 3, false, L"", 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CMessage message;
        Load(message, 0, c.body);
        message.SetPos(c.skip);
        brim::UniqueBstr text(brim::codec::ReadHeldText(message, c.claimed));
        EXPECT_EQ(c.null, text.get() == nullptr);
        if (text) EXPECT_EQ(c.units, Units(text.get()));
        EXPECT_EQ(c.next, message.GetPos());
    }
}

TEST(CodecHeldReads, ByteBlocksAreCutAndTheirCountFollows) {
    CMessage message;
    Load(message, 0, "01 02 03");
    uint16_t count = 0xFFFF;
    uint8_t *bytes = brim::codec::ReadHeldBytes(message, count);
    EXPECT_EQ(3, count);
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ("01 02 03", ToHex(bytes, 3));
    brim::FreeBlock(bytes, true);
    uint8_t none = 5;
    EXPECT_EQ(nullptr, brim::codec::ReadHeldBytes(message, none));  // nothing left
    EXPECT_EQ(0, none);
}

TEST(CodecHeldReads, TheCountOfSubBlocksMatchesTheWalk) {
    struct Case {
        const char *name;
        const char *body;
        uint32_t entries;  // sub-blocks of id 3
        uint32_t walked;   // sub-blocks handed over
    } cases[] = {
        {"three kinds", "00 03 00 03 00 04 00 00 00 08 01 00 00 00 00 03 00 04", 2, 3},
        // Nothing past the last byte is handed over as a sub-block of id 0.
        {"count larger than the body", "00 09 00 03 00 04 00 03 00 04", 2, 2},
        {"a header cut short is not a sub-block", "00 02 00 03 00 04 00 03", 1, 1},
        {"a length inside its header ends the walk", "00 04 00 03 00 02 00 03 00 04 00 03 00 04", 1, 1},
        {"a length of 1 ends the walk", "00 04 00 03 00 01 00 03 00 04 00 03 00 04", 1, 1},
        {"a length past the end", "00 03 00 03 FF FC 00 03 00 04", 1, 1},
        {"no sub-blocks", "00 00 00 03 00 04", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CMessage message;
        Load(message, 0, c.body);
        EXPECT_EQ(c.entries, brim::codec::CountSubBlocks(message, 3));
        EXPECT_EQ(0, message.GetPos());
        uint32_t entries = 0, walked = 0;
        brim::codec::ForEachSubBlock(message, [&](CSubBlock &block) {
            ++walked;
            if (block.GetId() == 3) ++entries;
        });
        EXPECT_EQ(c.entries, entries);
        EXPECT_EQ(c.walked, walked);
    }
}
