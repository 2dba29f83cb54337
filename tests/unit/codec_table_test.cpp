/*
 * Checks the converter table as a whole: its order, which functions each row has, how ids are
 * looked up, and how the rows treat bad records. A request is built only after the record proves
 * readable and has the exact size for its id. A releaser makes the same kind of check before it
 * touches a record, so calls with foreign memory change nothing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "codec_test_util.h"

using namespace codec_test;
using brim::CMessage;
using brim::FindMessageRow;
using brim::MessageConverterTable;

TEST(CodecTable, HoldsTheRowsInOrderWithTheirFunctions) {
    struct Expected {
        uint32_t id;
        bool main, reply, release;
    } rows[] = {
        {0x601, true, true, true},    {0x6FE, true, false, false},  {0x6FF, true, false, false},
        {0xB01, true, true, true},    {0xBFD, true, false, false},  {0xBFE, true, false, false},
        {0xBFF, true, false, true},   {0xC01, true, true, false},   {0xC02, true, true, false},
        {0x401, true, true, true},    {0x402, true, true, false},   {0x403, true, true, false},
        {0x404, true, true, false},   {0x405, true, true, false},   {0x4FF, true, false, true},
        {0x4F7, true, false, true},   {0x4FA, true, false, true},   {0x4FC, true, false, true},
        {0x4FD, true, false, true},   {0x4FE, true, false, true},   {0x1001, true, true, true},
        {0x1002, true, true, true},   {0x10FF, true, false, false},
    };
    // An ASSERT, because the loop below would index past the table if the expected list were
    // longer.
    ASSERT_EQ(std::size(rows), brim::kMessageRowCount);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(::testing::Message() << "row " << i << " id 0x" << std::hex << rows[i].id);
        const auto &row = MessageConverterTable[i];
        EXPECT_EQ(rows[i].id, row.id);
        EXPECT_EQ(rows[i].main, row.main != nullptr);
        EXPECT_EQ(rows[i].reply, row.reply != nullptr);
        EXPECT_EQ(rows[i].release, row.release != nullptr);
        // The lookup must return this very row; with a duplicate id, one of the two rows would
        // fail here.
        EXPECT_EQ(&row, FindMessageRow(rows[i].id));
    }
    // The two list messages share their reply and release functions, so a change to either
    // function affects both ids.
    EXPECT_EQ(Row(0x1001).reply, Row(0x1002).reply);
    EXPECT_EQ(Row(0x1001).release, Row(0x1002).release);
}

TEST(CodecTable, LooksRowsUpByTheWholeId) {
    // 0x10401 and 0x80000401 equal 0x401 in their low 16 bits and would be found if the id were
    // cut to a word. 0x4FB lies in a gap between existing ids.
    for (uint32_t id : {0u, 2u, 0x400u, 0x406u, 0x4FBu, 0x10401u, 0x80000401u, 0x1003u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(nullptr, FindMessageRow(id));
    }
}

namespace {
struct RequestRow {
    uint32_t id;
    uint32_t size;
};
// The ids that have a reply function, each with the exact record size its request converter
// accepts.
const RequestRow kRequests[] = {{0x601, 16}, {0xB01, 24}, {0xC01, 16}, {0xC02, 24}, {0x401, 32}, {0x402, 12},
                                {0x403, 12}, {0x404, 12}, {0x405, 32}, {0x1001, 24}, {0x1002, 24}};
}  // namespace

TEST(CodecTable, RequestsOfAnotherSizeAreRefusedBeforeAnythingIsBuilt) {
    for (const RequestRow &r : kRequests) {
        // One step to either side of the right size, an empty size, a bare header and the largest
        // value: the size must match exactly, so a larger record is refused as well.
        for (uint32_t size : {r.size - 4, r.size + 4, 0u, 8u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(::testing::Message() << std::hex << r.id << " size " << std::dec << size);
            alignas(8) uint8_t record[64] = {};
            auto *header = reinterpret_cast<RecordHeader *>(record);
            header->size = size;
            header->id = r.id;
            CMessage message;
            EXPECT_EQ(kInvalidParameter, Request(r.id, record, message));
            // Size and type are still 0, so the refusal came before any part of the message was
            // set.
            EXPECT_EQ(0u, message.GetSize());
            EXPECT_EQ(0, message.GetMessageType());
        }
    }
}

TEST(CodecTable, UnreadableRecordsGiveUnexpectedWithoutAFault) {
    // Addresses this low are never mapped on Windows, so an unchecked read of 0x10 would fault
    // just like one of null.
    void *const bad[] = {nullptr, reinterpret_cast<void *>(0x10)};
    for (const RequestRow &r : kRequests) {
        for (void *record : bad) {
            SCOPED_TRACE(::testing::Message() << std::hex << r.id << " record " << record);
            CMessage message;
            EXPECT_EQ(kUnexpected, Request(r.id, record, message));
            if (r.id == 0xC01 || r.id == 0xC02) continue;  // their replies write nothing
            CMessage reply;
            // Type 0 is not the reply type of 0xB01 or 0x1001, yet the result is kUnexpected and
            // not their usual answer to a wrong type. The record is therefore tested before the
            // type.
            Load(reply, 0, "00 00");
            void *slot = record;
            EXPECT_EQ(kUnexpected, Row(r.id).reply(&slot, reply));
        }
        CMessage message;
        // Here the slot itself is null, not the record pointer stored in it.
        EXPECT_EQ(kUnexpected, Row(r.id).main(nullptr, message));
    }
}

TEST(CodecTable, ReleasersLeaveRecordsThatAreNotTheirs) {
    for (const auto &row : MessageConverterTable) {
        if (!row.release) continue;
        SCOPED_TRACE(::testing::Message() << std::hex << row.id);
        // 0xB01 reports a record it does not recognise; the other releasers return S_OK and do
        // nothing.
        const HRESULT refused = row.id == 0xB01 ? kInvalidPointer : S_OK;
        EXPECT_EQ(refused, row.release(nullptr));
        EXPECT_EQ(refused, row.release(reinterpret_cast<void *>(0x10)));
        alignas(8) uint8_t record[64];
        // The fill turns any pointer field into a meaningless address. A releaser that skipped the
        // size check would try to free it, and one that only zeroed the record would fail the
        // comparison below.
        std::memset(record, 0x5A, sizeof record);
        auto *header = reinterpret_cast<RecordHeader *>(record);
        header->size = 63;  // no record of the table has this size
        header->id = row.id;
        const std::vector<uint8_t> before(record, record + sizeof record);
        EXPECT_EQ(refused, row.release(record));
        EXPECT_EQ(before, std::vector<uint8_t>(record, record + sizeof record));
    }
}
