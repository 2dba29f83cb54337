/*
 * Converts the list replies of 0x1001 and 0x1002 into an array of entries with their texts, and
 * checks the 0x10FF indication. Both ids use one record layout and differ in the request they
 * send. Status, entry and data sub-blocks together decide the result, while the entries stay in
 * the record even when the result is a failure, so the record has to be released in either case.
 */
#include <gtest/gtest.h>

#include "codec_test_util.h"

using namespace codec_test;
using brim::CMessage;

namespace {
// The list entry of the examples: first number 7, bytes 1 and 2, part values
// 0A..0E reversed, 0x07D5, then 3, 256, 32, the text A and no second text.
const std::string kEntry =
    "00 03 00 24 00 00 00 07 01 02 0A 0B 0C 0D 0E 07 D5 00 00 00 03 00 00 01 00 00 00 00 20 00 01 00 00 00 41 00 ";
const std::string kStatus1 = "00 00 00 08 01 00 00 00";
const std::string kStatus0 = "00 00 00 08 00 00 00 00";
// Id 2 with length 4 is a bare header without payload; its presence alone carries the meaning.
const std::string kData = "00 02 00 04";

// Releases the list when the scope ends, whatever the result, since a refused reply can still
// leave entries in the record.
struct ListReply {
    BRIMAPI_Msg1001 record = NewRequest<BRIMAPI_Msg1001>(BRIMAPI_MSG_1001);
    HRESULT result;
    explicit ListReply(const std::string &body) { result = Reply(0x1001, &record, 3, body); }
    ~ListReply() { Row(0x1001).release(&record); }
};
}  // namespace

TEST(CodecResource10, RequestBodies) {
    for (uint32_t id : {0x1001u, 0x1002u}) {
        auto record = NewRequest<BRIMAPI_Msg1001>(id);
        CMessage message;
        ASSERT_EQ(S_OK, Request(id, &record, message));
        EXPECT_EQ(0x10, message.GetResource());
        EXPECT_EQ(2, message.GetMessageType());
        EXPECT_EQ(3, message.GetReplyType());
        // 0x1001 sends no sub-block, 0x1002 a single one with id 1 and no payload.
        EXPECT_EQ(id == 0x1001 ? "00 00" : "00 01 00 01 00 04", BodyHex(message));
    }
}

TEST(CodecResource10, ListEntryFields) {
    ListReply r("00 01 " + kEntry);
    ASSERT_EQ(S_OK, r.result);
    ASSERT_EQ(1u, r.record.entryCount);
    const ListEntry &e = r.record.entries[0];
    EXPECT_EQ(64u, e.size);
    EXPECT_EQ(7u, e.firstNumber);
    EXPECT_EQ(1, e.firstByte);
    EXPECT_EQ(2, e.secondByte);
    // These five bytes are stored in the opposite order to the body, where they run from 0A to 0E.
    EXPECT_EQ("0E 0D 0C 0B 0A", ToHex(e.partValues, 5));
    EXPECT_EQ(0x07D5, e.partValue0);
    EXPECT_EQ(3u, e.secondNumber);
    EXPECT_EQ(256u, e.thirdNumber);
    EXPECT_EQ(32u, e.fourthNumber);
    EXPECT_EQ(L"A", Text(e.firstText));
    // Both unit counts, 1 and 0, come before the text units in the body. The count of 0 gives a
    // null pointer.
    EXPECT_EQ(nullptr, e.secondText);
    EXPECT_EQ(12u, e.partSize);
    // Reads straight through partSize, partValue0 and partValues, so it also fixes their layout: a
    // size of 12, the word 0x07D5 in little-endian order, five bytes and one zero.
    EXPECT_EQ("0C 00 00 00 D5 07 0E 0D 0C 0B 0A 00", ToHex(&e.partSize, 12));
}

TEST(CodecResource10, ListReplies) {
    // A data sub-block turns the result into an error only when no entry was converted and no
    // status 0 came before it. With an entry the result is S_OK; after a status 0 it stays
    // kNotAccepted.
    struct Case {
        const char *name;
        std::string body;
        HRESULT result;
        uint32_t entries;
    } cases[] = {
        {"status 1 then data", "00 02 " + kStatus1 + kData, brim::Hr(BRIMAPI_E_DATA_00), 0},
        {"status, entry, data", "00 03 " + kStatus1 + kEntry + kData, S_OK, 1},
        {"status 0 keeps the entries", "00 02 " + kEntry + kStatus0, kNotAccepted, 1},
        {"status 0 then data", "00 02 " + kStatus0 + kData, kNotAccepted, 0},
        {"two entries and an unknown id", "00 03 " + kEntry + "00 63 00 08 01 02 03 04 " + kEntry, S_OK, 2},
        {"no sub-blocks", "00 00", S_OK, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ListReply r(c.body);
        EXPECT_EQ(c.result, r.result);
        EXPECT_EQ(c.entries, r.record.entryCount);
        // The array pointer is null exactly when the count is 0.
        EXPECT_EQ(c.entries == 0, r.record.entries == nullptr);
    }

    auto record = NewRequest<BRIMAPI_Msg1002>(BRIMAPI_MSG_1002);
    // The number 77 would become 1 if the entry were converted. Unlike 0xB01, a wrong type is
    // ignored with S_OK here.
    record.entryCount = 77;
    EXPECT_EQ(S_OK, Reply(0x1002, &record, 2, "00 01 " + kEntry));  // not its type: not converted
    EXPECT_EQ(77u, record.entryCount);
    EXPECT_EQ(nullptr, record.entries);
}

TEST(CodecResource10, ReleaseFreesTheListAndZeroesTheRecord) {
    const std::string body = "00 02 " + kEntry + kEntry;
    { ListReply warm(body); }
    // Counted after a first round, so lasting allocations are already included, and before the
    // reply. An equal count afterwards means the array and the texts of both entries are gone.
    const auto before = testing_support::ProcessHeapUsage();
    auto record = NewRequest<BRIMAPI_Msg1002>(BRIMAPI_MSG_1002);
    ASSERT_EQ(S_OK, Reply(0x1002, &record, 3, body));
    EXPECT_EQ(2u, record.entryCount);
    EXPECT_EQ(S_OK, Row(0x1002).release(&record));
    const BRIMAPI_Msg1002 zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &record, sizeof record));
    EXPECT_EQ(before.blocks, testing_support::ProcessHeapUsage().blocks);
    EXPECT_EQ(nullptr, brim::FindMessageRow(record.header.id));
}

TEST(CodecResource10, Indication10FF) {
    Indication value(0x10FF, "00 01 00 04 00 08 2A 00 00 00");
    EXPECT_EQ(S_OK, value.result);
    EXPECT_EQ("10 00 00 00 FF 10 00 00 00 00 00 00 2A 00 00 00", ToHex(value.raw(), 16));
    // An id other than 4 leaves the value zero, but the record keeps its full 16 bytes.
    Indication other(0x10FF, "00 01 00 05 00 08 2A 00 00 00");
    EXPECT_EQ(S_OK, other.result);
    EXPECT_EQ("10 00 00 00 FF 10 00 00 00 00 00 00 00 00 00 00", ToHex(other.raw(), 16));
}

TEST(CodecResource10, ASubBlockThatDoesNotMoveOnIsReadOnce) {
    // Count 0xFFFF and an entry whose length field is 0: reading it again
    // would only repeat it, 65535 entries of up to two 64K-unit texts each.
    std::string entry = kEntry;
    // The position is in hex text, three characters to a byte: characters 6 to 10 are "00 24", the
    // third and fourth bytes of the entry.
    entry.replace(6, 5, "00 00");  // the length word
    ListReply r("FF FF " + entry);
    EXPECT_EQ(S_OK, r.result);
    EXPECT_EQ(1u, r.record.entryCount);
    EXPECT_EQ(7u, r.record.entries[0].firstNumber);

    // A count beyond the body: the walk ends with the body, so no status of
    // zeros is read past its end to turn the status 1 into a refusal.
    ListReply past("00 05 " + kStatus1);
    EXPECT_EQ(S_OK, past.result);
}
