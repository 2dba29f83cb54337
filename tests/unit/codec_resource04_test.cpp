/*
 * Pins down the wire format and the record contents of the 0x4xx messages. Requests are built from
 * records and compared as hex, together with the message type and the reply type a later answer
 * must carry. Replies are applied to the caller's existing record, while indications produce a
 * record held by an Indication object. Both walk a counted list of sub-blocks, in which id 0x17
 * carries a device status that can end up in the record's status. Strings and items belong to the
 * record they were placed in and have to be released with it.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec/messages/number_text.h"
#include "codec_test_util.h"

using namespace codec_test;
using brim::CMessage;

namespace {

// A caller's 0x0401 record with its TextItem on the process heap.
struct Request0401 {
    BRIMAPI_Msg0401 record = NewRequest<BRIMAPI_Msg0401>(BRIMAPI_MSG_0401);
    Request0401(uint8_t option, uint8_t reference, uint8_t numberType, const wchar_t *text) {
        record.option = option;
        record.reference = reference;
        // The item and its string are separate allocations because release frees both; an item on
        // the stack would not do here.
        record.number = static_cast<TextItem *>(brim::AllocBlock(sizeof(TextItem), nullptr));
        record.number->size = sizeof(TextItem);
        record.number->kind = 1;
        record.number->numberType = numberType;
        // A null text stays null, so the tests can tell a missing string from an empty one.
        record.number->text = text ? SysAllocString(text) : nullptr;
    }
    // Runs also when an ASSERT leaves the test early, so the nested allocations are freed on each
    // path.
    ~Request0401() { Row(BRIMAPI_MSG_0401).release(&record); }
};

}  // namespace

TEST(CodecResource04, RequestBodies) {
    struct Case {
        const char *name;
        uint32_t id;
        uint8_t reference, option;
        uint8_t type, replyType;
        const char *body;
    } cases[] = {
        {"0x402 reference 0 goes as 1", 0x402, 0, 0, 2, 3, "00 01 00 00 00 08 01 00 00 00"},
        {"0x402 reference 5", 0x402, 5, 0, 2, 3, "00 01 00 00 00 08 05 00 00 00"},
        {"0x403 reference 0", 0x403, 0, 0, 4, 5, "00 01 00 00 00 08 01 00 00 00"},
        {"0x404", 0x404, 3, 9, 6, 7, "00 01 00 03 00 08 03 09 00 00"},
        {"0x404 reference 0 stays 0", 0x404, 0, 1, 6, 7, "00 01 00 03 00 08 00 01 00 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One record type serves the three ids, as reference is set the same way for each; option
        // reaches the body only for 0x404.
        auto record = NewRequest<BRIMAPI_Msg0404>(c.id);
        record.reference = c.reference;
        record.option = c.option;
        // The header has to state the size that belongs to the id, so 0x402 and 0x403 get the size
        // of their own record and not that of the storage used here.
        if (c.id != 0x404) record.header.size = sizeof(BRIMAPI_Msg0402);
        CMessage message;
        ASSERT_EQ(S_OK, Request(c.id, &record, message));
        EXPECT_EQ(0x04, message.GetResource());
        EXPECT_EQ(c.type, message.GetMessageType());
        EXPECT_EQ(c.replyType, message.GetReplyType());
        // Reference 0 is sent as 1 by 0x402 and 0x403 but stays 0 for 0x404, whose option follows
        // it in the second payload byte.
        EXPECT_EQ(c.body, BodyHex(message));
    }

    // 0x405 sends no sub-block, only a count of 0.
    auto record405 = NewRequest<BRIMAPI_Msg0405>(BRIMAPI_MSG_0405);
    CMessage message;
    ASSERT_EQ(S_OK, Request(0x405, &record405, message));
    EXPECT_EQ(10, message.GetMessageType());
    EXPECT_EQ(11, message.GetReplyType());
    EXPECT_EQ("00 00", BodyHex(message));
}

// Sub-block 6 holds the number type, a one-byte count of units and the units. For L"12" that is 4
// + 1 + 1 + 4 = 10 bytes, padded to 12 (00 0C); L"1" makes exactly 8. A null and an empty text
// give the same bytes, with a count of 0.
TEST(CodecResource04, Request0401SendsTheNumberWithItsType) {
    struct Case {
        const wchar_t *text;
        const char *body;
    } cases[] = {
        {L"12", "00 02 00 08 00 08 07 02 00 00 00 06 00 0C 81 02 00 31 00 32 00 00"},
        {nullptr, "00 02 00 08 00 08 07 02 00 00 00 06 00 08 81 00 00 00"},
        {L"", "00 02 00 08 00 08 07 02 00 00 00 06 00 08 81 00 00 00"},
        {L"1", "00 02 00 08 00 08 07 02 00 00 00 06 00 08 81 01 00 31"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        Request0401 request(2, 7, 0x81, c.text);
        CMessage message;
        ASSERT_EQ(S_OK, Request(0x401, &request.record, message));
        EXPECT_EQ(8, message.GetMessageType());
        EXPECT_EQ(9, message.GetReplyType());
        EXPECT_EQ(c.body, BodyHex(message));
    }
}

TEST(CodecResource04, Request0401RefusesANumberLongerThanItsCount) {
    {
        // The temporary string lives until the end of this declaration, and the constructor has
        // copied it with SysAllocString by then.
        Request0401 request(0, 1, 0x81, std::wstring(255, L'9').c_str());
        CMessage message;
        ASSERT_EQ(S_OK, Request(0x401, &request.record, message));
        // The sum is the count word, sub-block 8, then the header of sub-block 6, its type and
        // count bytes, and 255 units of two bytes. 4 + 2 + 510 is 516, already a multiple of four,
        // so no padding is added.
        EXPECT_EQ(2u + 8 + 4 + 2 + 510, message.GetSize());
        // Index 15 is the unit count: 2 for the count word, 8 for the first sub-block, 4 for the
        // second header and 1 for the number type.
        EXPECT_EQ(0xFF, message.GetData()[2 + 8 + 5]);
    }
    Request0401 request(0, 1, 0x81, std::wstring(256, L'9').c_str());
    CMessage message;
    EXPECT_EQ(kInvalidParameter, Request(0x401, &request.record, message));
    // 256 units do not fit the count byte. The refused message is left empty and without a type,
    // not with the first sub-block already in it.
    EXPECT_EQ(0u, message.GetSize());
    EXPECT_EQ(0, message.GetMessageType());
}

TEST(CodecResource04, Request0401WithoutAReadableNumberIsUnexpected) {
    // A null item and an unreadable one give the same code.
    for (TextItem *item : {static_cast<TextItem *>(nullptr), reinterpret_cast<TextItem *>(0x10)}) {
        auto record = NewRequest<BRIMAPI_Msg0401>(BRIMAPI_MSG_0401);
        record.number = item;
        CMessage message;
        EXPECT_EQ(kUnexpected, Request(0x401, &record, message));
    }
    // Here the item itself can be read and only its text pointer cannot. The item is on the stack
    // and its text is no real string, so this record must not be passed to release.
    TextItem item{16, 1, 0x81, 0xFF, reinterpret_cast<BSTR>(0x10)};
    auto record = NewRequest<BRIMAPI_Msg0401>(BRIMAPI_MSG_0401);
    record.number = &item;
    CMessage message;
    EXPECT_EQ(kUnexpected, Request(0x401, &record, message));
}

// Types 0x91 and 0x10 put a plus in front and drop characters such as spaces, dashes and letters,
// while colons and semicolons stay: a:b; becomes +:;. A plus after the first digits ends the
// number, so 12+3 gives +12. Text with nothing to keep, such as abc, is left as it was, and so is
// any text of type 0x81 listed here.
TEST(CodecResource04, NormaliseNumber) {
    struct Case {
        uint8_t type;
        const wchar_t *text;
        const wchar_t *result;
    } cases[] = {
        {0x91, L"012", L"+012"},  {0x91, L"1-2 3", L"+123"}, {0x91, L"12+3", L"+12"},
        {0x91, L"+12", L"+12"},   {0x10, L"a:b;", L"+:;"},  {0x91, L"abc", L"abc"},
        {0x81, L"012", L"012"},   {0x81, L"1-2", L"1-2"},   {0x91, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Want(c.text).c_str());
        BSTR field = c.text ? SysAllocString(c.text) : nullptr;
        // The field is passed by address so the string in it can be replaced; whatever it holds
        // afterwards is what gets compared and freed. A null string is accepted, a null or
        // unreadable address is not.
        EXPECT_EQ(S_OK, brim::codec::NormaliseNumber(&field, c.type));
        EXPECT_EQ(Want(c.result), Text(field));
        SysFreeString(field);
    }
    EXPECT_EQ(kInvalidPointer, brim::codec::NormaliseNumber(nullptr, 0x91));
    EXPECT_EQ(kInvalidPointer, brim::codec::NormaliseNumber(reinterpret_cast<BSTR *>(0x10), 0x91));
}

// Sub-block 2 gives the reference and a flag: 1 sets status 0, 0 sets 0x0401, and 2 leaves the
// status alone. A nonzero device status is added to 0x0400, so 0x12 becomes 0x0412, and turns the
// result into kReplyError. That result outlasts a later acceptance: with the status first, the
// record ends with status 0 but the call still reports the error.
TEST(CodecResource04, ReferenceReplies) {
    struct Case {
        const char *name;
        uint32_t id;
        uint8_t type;
        const char *body;
        HRESULT result;
        uint8_t reference;
        uint16_t status;
    } cases[] = {
        {"accepted", 0x403, 5, "00 01 00 02 00 08 03 01 00 00", S_OK, 3, 0},
        {"then a device status", 0x403, 5, "00 02 00 02 00 08 03 01 00 00 00 17 00 08 12 00 00 00", kReplyError, 3,
         0x0412},
        {"status 0 changes nothing", 0x402, 3, "00 02 00 02 00 08 04 01 00 00 00 17 00 08 00 00 00 00", S_OK, 4, 0},
        {"flag 0: not accepted", 0x402, 3, "00 01 00 02 00 08 06 00 00 00", S_OK, 6, 0x0401},
        {"other flag keeps the status", 0x402, 3, "00 01 00 02 00 08 06 02 00 00", S_OK, 6, 0xBEEF},
        {"result then status", 0x404, 7, "00 02 00 02 00 08 09 01 00 00 00 17 00 08 01 00 00 00", kReplyError, 9,
         0x0401 - 0x0400 + 0x0400},
        {"unknown sub-block passed over", 0x404, 7,
         "00 02 00 63 00 10 AA BB CC DD EE FF 01 02 03 04 05 06 00 02 00 08 09 01 00 00", S_OK, 9, 0},
        {"truncated payload reads zeros", 0x403, 5, "00 01 00 02 00 08 05", S_OK, 5, 0x0401},
        {"count 0", 0x402, 3, "00 00", S_OK, 0xEE, 0xBEEF},
        {"empty body", 0x402, 3, "", S_OK, 0xEE, 0xBEEF},
        {"status sub-block before result", 0x402, 3, "00 02 00 17 00 08 30 00 00 00 00 02 00 08 01 01 00 00",
         kReplyError, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto record = NewRequest<BRIMAPI_Msg0402>(c.id);
        // Neither value occurs in a reply below, so finding them afterwards means the field was
        // not written, as with a count of 0 or an empty body.
        record.reference = 0xEE;
        record.status = 0xBEEF;
        EXPECT_EQ(c.result, Reply(c.id, &record, c.type, c.body));
        EXPECT_EQ(c.reference, record.reference);
        EXPECT_EQ(c.status, record.status);
    }

    auto record = NewRequest<BRIMAPI_Msg0401>(BRIMAPI_MSG_0401);
    EXPECT_EQ(kReplyError, Reply(0x401, &record, 9, "00 02 00 02 00 08 07 01 00 00 00 17 00 08 05 00 00 00"));
    EXPECT_EQ(7, record.reference);
    EXPECT_EQ(0x0405, record.status);
    // The flag byte after the reference affects the status and is not copied into option.
    EXPECT_EQ(0, record.option);

    auto untouched = NewRequest<BRIMAPI_Msg0402>(BRIMAPI_MSG_0402);
    // 0x402 expects reply type 3, so type 5 is refused before the body reaches the record,
    // although the body itself is well formed.
    EXPECT_EQ(kInvalidParameter, Reply(0x402, &untouched, 5, "00 01 00 02 00 08 03 01 00 00"));
    EXPECT_EQ(0, untouched.reference);
}

TEST(CodecResource04, Reply0405GivesTheInfoAndTheNormalisedNumber) {
    auto record = NewRequest<BRIMAPI_Msg0405>(BRIMAPI_MSG_0405);
    // The reply has no status sub-block, so the 0 found afterwards shows that the conversion
    // clears the status itself.
    record.status = 0xBEEF;
    // Sub-block 21: six info bytes (number type 0x91 at 4), n = 3, a byte not
    // used, then 1-2.
    EXPECT_EQ(S_OK, Reply(0x405, &record, 11, "00 01 00 15 00 14 01 02 03 04 91 06 03 00 00 31 00 2D 00 32 00 00"));
    EXPECT_EQ("01 02 03 04 91 06", ToHex(record.infoBytes, 6));
    EXPECT_EQ(L"+12", Text(record.number));
    EXPECT_EQ(0, record.status);
    SysFreeString(record.number);

    // Number type 0x81 keeps the dash that 0x91 dropped above. The device status 0x33 makes the
    // call report an error, yet the number is delivered all the same and the caller still has to
    // free it.
    auto plain = NewRequest<BRIMAPI_Msg0405>(BRIMAPI_MSG_0405);
    EXPECT_EQ(kReplyError, Reply(0x405, &plain, 11,
                                 "00 02 00 15 00 10 00 00 00 00 81 00 02 00 00 31 00 2D 00 17 00 08 33 00 00 00"));
    EXPECT_EQ(L"1-", Text(plain.number));
    EXPECT_EQ(0x0433, plain.status);
    SysFreeString(plain.number);
}

// 0x4FC takes its value only if sub-block 0 comes first; behind another sub-block it is not picked
// up. A device status also has a different effect by id: 0x4FD stores 0x0405 and still returns
// S_OK, while 0x4FE returns kReplyError. For 0x4FE a leading status of 0 ends the reading, so the
// values after it stay 0.
TEST(CodecResource04, IndicationsOfValues) {
    struct Case {
        const char *name;
        uint32_t id;
        const char *body;
        HRESULT result;
        uint8_t values[2];
        uint16_t status;
    } cases[] = {
        {"0x4FC value", 0x4FC, "00 01 00 00 00 08 2A 00 00 00", S_OK, {0x2A, 0}, 0},
        {"0x4FC other first sub-block", 0x4FC, "00 02 00 05 00 08 01 00 00 00 00 00 00 08 2A 00 00 00", S_OK, {0, 0}, 0},
        {"0x4FD value", 0x4FD, "00 01 00 00 00 08 2B 00 00 00", S_OK, {0x2B, 0}, 0},
        {"0x4FD device status is delivered", 0x4FD, "00 02 00 00 00 08 2B 00 00 00 00 17 00 08 05 00 00 00", S_OK,
         {0x2B, 0}, 0x0405},
        {"0x4FE values", 0x4FE, "00 01 00 03 00 08 05 06 00 00", S_OK, {5, 6}, 0},
        {"0x4FE status 0 first, the rest not looked at", 0x4FE,
         "00 02 00 17 00 08 00 00 00 00 00 03 00 08 05 06 00 00", S_OK, {0, 0}, 0},
        {"0x4FE device status", 0x4FE, "00 01 00 17 00 08 09 00 00 00", kReplyError, {0, 0}, 0x0409},
        {"0x4FE count 0", 0x4FE, "00 00", S_OK, {0, 0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Indication ind(c.id, c.body);
        EXPECT_EQ(c.result, ind.result);
        const auto &r = ind.As<BRIMAPI_Msg04FE>();  // 0x4FC to 0x4FE share their first fields
        EXPECT_EQ(12u, r.header.size);
        EXPECT_EQ(c.id, r.header.id);
        EXPECT_EQ(c.values[0], r.values[0]);
        // The other two ids deliver a single value, so the second byte is compared for 0x4FE
        // alone.
        if (c.id == 0x4FE) EXPECT_EQ(c.values[1], r.values[1]);
        EXPECT_EQ(c.status, r.status);
    }

    // The record is just its 8-byte header: the payload is not kept, and the device status in the
    // body does not change the result.
    Indication f7(0x4F7, "00 02 00 16 00 08 01 02 00 00 00 17 00 08 05 00 00 00");
    EXPECT_EQ(S_OK, f7.result);
    EXPECT_EQ(8u, f7.As<RecordHeader>().size);
    EXPECT_EQ(0x4F7u, f7.As<RecordHeader>().id);
}

TEST(CodecResource04, ItemIndicationsKeepSubBlockOrder) {
    // 0x4FA: info, then 9, 10, 9 and an unknown sub-block.
    Indication fa(0x4FA,
                  "00 05"
                  " 00 08 00 08 0A 0B 00 00"
                  " 00 09 00 0C 07 02 00 41 00 42 00 00"
                  " 00 0A 00 10 91 03 03 00 00 30 00 2D 00 31 00 00"
                  " 00 44 00 08 01 02 03 04"
                  " 00 09 00 08 08 00 00 00");
    // The tests below index into the items, so a failed conversion or a wrong count has to stop
    // the test first.
    ASSERT_EQ(S_OK, fa.result);
    const auto &r = fa.As<BRIMAPI_Msg04FA>();
    EXPECT_EQ(40u, r.header.size);
    // For 0x4FA the size stays 0 even though two info bytes arrived; the bytes that were not
    // delivered read FF.
    EXPECT_EQ(0u, r.infoSize);
    EXPECT_EQ("0A 0B FF FF", ToHex(r.infoBytes, 4));
    EXPECT_EQ(0, r.status);
    // Four sub-blocks follow the info, but the one with the unknown id 0x44 leaves no item and no
    // gap.
    ASSERT_EQ(3, r.itemCount);
    // Fields a sub-block does not carry are expected as 0xFF: id 9 becomes kind 4 with a detail
    // but no number type, id 10 becomes kind 5 with both. The number 0-1 of type 0x91 arrives as
    // +01, and a text of length 0 arrives as a null string.
    struct Item {
        uint16_t kind;
        uint8_t type, detail;
        const wchar_t *text;
    } want[] = {{4, 0xFF, 7, L"AB"}, {5, 0x91, 3, L"+01"}, {4, 0xFF, 8, nullptr}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(16u, r.items[i].size);
        EXPECT_EQ(want[i].kind, r.items[i].kind);
        EXPECT_EQ(want[i].type, r.items[i].numberType);
        EXPECT_EQ(want[i].detail, r.items[i].detail);
        EXPECT_EQ(Want(want[i].text), Text(r.items[i].text));
    }

    Indication ff(0x4FF,
                  "00 06"
                  " 00 04 00 08 01 02 03 04"
                  " 00 05 00 0C 02 00 00 41 00 42 00 00"
                  " 00 06 00 0C 91 02 00 31 00 32 00 00"
                  " 00 07 00 08 01 00 00 43"
                  " 00 09 00 0C 06 01 00 44 00 00 00 00"
                  " 00 17 00 08 07 00 00 00");
    // The device status makes the result an error, but the items and info are filled in full, so
    // they still need releasing.
    EXPECT_EQ(kReplyError, ff.result);
    const auto &q = ff.As<BRIMAPI_Msg04FF>();
    // Equals the length field of sub-block 4, header included, and not the four payload bytes.
    EXPECT_EQ(8u, q.infoSize);
    EXPECT_EQ("01 02 03 04", ToHex(q.infoBytes, 4));
    EXPECT_EQ(0x0407, q.status);
    ASSERT_EQ(4, q.itemCount);
    // Items follow the order of the sub-blocks 5, 6, 7 and 9 and not the order of their kinds,
    // which come out as 2, 1, 3 and 4. Only the number in sub-block 6 carries a type and is
    // normalised.
    Item wantFF[] = {{2, 0xFF, 0xFF, L"AB"}, {1, 0x91, 0xFF, L"+12"}, {3, 0xFF, 0xFF, L"C"}, {4, 0xFF, 6, L"D"}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wantFF[i].kind, q.items[i].kind);
        EXPECT_EQ(wantFF[i].type, q.items[i].numberType);
        EXPECT_EQ(wantFF[i].detail, q.items[i].detail);
        EXPECT_EQ(Want(wantFF[i].text), Text(q.items[i].text));
    }
}

TEST(CodecResource04, EmptyIndicationsCarryTheirHeader) {
    for (uint32_t id : {0x4FFu, 0x4FAu}) {
        SCOPED_TRACE(id);
        Indication ind(id, "00 00");
        EXPECT_EQ(S_OK, ind.result);
        // Both ids are read through one record type, as they share the fields checked here. With
        // no sub-blocks the item pointer is null, so a reader has to go by itemCount.
        const auto &r = ind.As<BRIMAPI_Msg04FF>();
        EXPECT_EQ(40u, r.header.size);
        EXPECT_EQ(id, r.header.id);
        EXPECT_EQ(0, r.itemCount);
        EXPECT_EQ(nullptr, r.items);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(0u, r.infoSize);
    }
}

TEST(CodecResource04, ReleasingA0401RecordFreesTheNumberAndZeroesIt) {
    // Measured before the two allocations below, so the final comparison covers both the item and
    // its string.
    const auto before = testing_support::ProcessHeapUsage();
    auto record = NewRequest<BRIMAPI_Msg0401>(BRIMAPI_MSG_0401);
    record.number = static_cast<TextItem *>(brim::AllocBlock(sizeof(TextItem), nullptr));
    record.number->text = SysAllocString(L"12345");
    record.reference = 3;
    EXPECT_EQ(S_OK, Row(0x401).release(&record));
    const BRIMAPI_Msg0401 zero{};
    // The whole record is compared, header included. The cleared id is what keeps a second release
    // from finding a row and freeing the number again.
    EXPECT_EQ(0, std::memcmp(&zero, &record, sizeof record));
    EXPECT_EQ(before.blocks, testing_support::ProcessHeapUsage().blocks);
    EXPECT_EQ(nullptr, brim::FindMessageRow(record.header.id));  // a second free finds no row
}

TEST(CodecResource04, ASubBlockThatDoesNotMoveOnIsReadOnce) {
    // The count claims 65535 sub-blocks, and the first has length 0, so start plus length leaves
    // the read position at 2. Without a stop the walk would read the same sub-block again for the
    // rest of the count and add an item each time.
    Indication ff(0x4FF, "FF FF 00 05 00 00 02 00 00 41 00 42");
    EXPECT_EQ(S_OK, ff.result);
    ASSERT_EQ(1, ff.As<BRIMAPI_Msg04FF>().itemCount);
    EXPECT_EQ(L"AB", Text(ff.As<BRIMAPI_Msg04FF>().items[0].text));
}
