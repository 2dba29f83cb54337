/*
 * Follows the 0xB01 record through request, reply and release, then covers the 0xBFD to 0xBFF
 * indications and the registration message. The record holds a kind and a union of pointers, and a
 * reply sets the kind that tells which pointer is valid. Values made by a reply belong to the
 * record until a later sub-block replaces them or the row's releaser frees them, which the heap
 * block counts confirm.
 */
#include <gtest/gtest.h>

#include "codec/messages/registration.h"
#include "codec_test_util.h"

using namespace codec_test;
using brim::CMessage;

TEST(CodecResource0B, Request0B01SendsTheSelector) {
    // The kind is sent as a single byte. Kinds 1, 3 and 9 go out one lower, as 0, 2 and 8, while 0
    // and 12 go out unchanged; 0x1234 keeps only its low byte, 34.
    struct Case {
        uint16_t kind;
        const char *body;
    } cases[] = {
        {3, "00 01 00 05 00 08 02 00 00 00"},  {1, "00 01 00 05 00 08 00 00 00 00"},
        {9, "00 01 00 05 00 08 08 00 00 00"},  {12, "00 01 00 05 00 08 0C 00 00 00"},
        {0, "00 01 00 05 00 08 00 00 00 00"},  {0x1234, "00 01 00 05 00 08 34 00 00 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        auto record = NewRequest<BRIMAPI_Msg0B01>(BRIMAPI_MSG_0B01);
        record.kind = c.kind;
        CMessage message;
        ASSERT_EQ(S_OK, Request(0xB01, &record, message));
        EXPECT_EQ(0x0B, message.GetResource());
        EXPECT_EQ(4, message.GetMessageType());
        EXPECT_EQ(5, message.GetReplyType());
        EXPECT_EQ(c.body, BodyHex(message));
        EXPECT_EQ(c.kind, record.kind);  // the caller's kind stays until a reply arrives
    }
}

namespace {
// Owns one converted reply for the length of a scope, so values allocated for the record are
// released even when an ASSERT leaves the test early.
struct Reply0B01 {
    BRIMAPI_Msg0B01 record = NewRequest<BRIMAPI_Msg0B01>(BRIMAPI_MSG_0B01);
    HRESULT result;
    explicit Reply0B01(const std::string &body) { result = Reply(0xB01, &record, 5, body); }
    ~Reply0B01() { Row(0xB01).release(&record); }
};
}  // namespace

TEST(CodecResource0B, Reply0B01ValuesByKind) {
    {
        // The payload starts with a count byte, here 3, followed by that many bytes. Id 2 gives
        // kind 2, but from id 6 to 10 the kind is one less than the id.
        Reply0B01 r("00 01 00 02 00 08 03 41 42 43");
        ASSERT_EQ(S_OK, r.result);
        ASSERT_EQ(2, r.record.kind);
        const auto *block = r.record.value.byteBlock;
        EXPECT_EQ(16u, block->size);
        EXPECT_EQ(3, block->count);
        EXPECT_EQ("41 42 43", ToHex(block->bytes, 3));
    }
    {
        Reply0B01 r("00 01 00 07 00 08 01 02 00 00");
        ASSERT_EQ(6, r.record.kind);
        const auto *pair = r.record.value.pairBlock;
        EXPECT_EQ(12u, pair->header.size);
        // The header inside a value carries its size only; its id stays 0, unlike the header of
        // the outer record.
        EXPECT_EQ(0u, pair->header.id);
        EXPECT_EQ(1, pair->firstValue);
        EXPECT_EQ(2, pair->secondValue);
    }
    {
        Reply0B01 r("00 01 00 08 00 08 2A 00 00 00");
        ASSERT_EQ(7, r.record.kind);
        EXPECT_EQ(12u, r.record.value.byteValue->header.size);
        EXPECT_EQ(0x2A, r.record.value.byteValue->value);
    }
    // Length 0x0C is 4 header bytes, a unit count of 2, two big-endian UTF-16 units and 2 bytes of
    // padding. The padding must not end up in the text, which Text would show because it uses the
    // BSTR's own length.
    for (const char *body : {"00 01 00 01 00 0C 00 02 00 61 00 62 00 00", "00 01 00 03 00 0C 00 02 00 61 00 62 00 00",
                             "00 01 00 04 00 0C 00 02 00 61 00 62 00 00"}) {
        SCOPED_TRACE(body);
        Reply0B01 r(body);
        // Byte 3 of the body is the low byte of the sub-block id, and for ids 1, 3 and 4 the kind
        // equals the id.
        EXPECT_EQ(Hex(body)[3], r.record.kind);
        EXPECT_EQ(L"ab", Text(r.record.value.text));
    }
    {
        // Four words, a count word of 2 and the bytes AA BB make 12 payload bytes, so the length
        // is 0x10.
        Reply0B01 r("00 01 00 06 00 10 00 01 00 02 00 03 00 04 00 02 AA BB");
        ASSERT_EQ(5, r.record.kind);
        const auto *words = r.record.value.wordsBlock;
        EXPECT_EQ(24u, words->size);
        EXPECT_EQ(1, words->words[0]);
        EXPECT_EQ(4, words->words[3]);
        EXPECT_EQ(2, words->count);
        EXPECT_EQ("AA BB", ToHex(words->bytes, 2));
    }
    for (uint16_t id : {9, 10}) {
        SCOPED_TRACE(id);
        // ToHex reads the first byte of id in memory, which on little-endian Windows is the low
        // byte: 09 or 0A.
        Reply0B01 r("00 01 00 " + ToHex(&id, 1) + " 00 10 00 01 00 02 00 03 00 01 00 5A 00 00");
        ASSERT_EQ(id - 1, r.record.kind);
        const auto *text = r.record.value.textBlock;
        EXPECT_EQ(24u, text->header.size);
        EXPECT_EQ(0u, text->header.id);
        EXPECT_EQ(3, text->values[2]);
        EXPECT_EQ(L"Z", Text(text->text));
    }
    {
        Reply0B01 r("00 01 00 02 00 04");  // no payload: no bytes
        ASSERT_EQ(2, r.record.kind);
        EXPECT_EQ(0, r.record.value.byteBlock->count);
        EXPECT_EQ(nullptr, r.record.value.byteBlock->bytes);
    }
}

TEST(CodecResource0B, Reply0B01OtherIdsKeepTheValue) {
    auto record = NewRequest<BRIMAPI_Msg0B01>(BRIMAPI_MSG_0B01);
    int callerValue = 0;
    // Kind 3 stands for a text in a reply, yet here the pointer is the caller's and points to the
    // stack. The converter must neither free nor replace it when a sub-block brings no value of
    // its own.
    record.kind = 3;
    record.value.any = &callerValue;
    EXPECT_EQ(S_OK, Reply(0xB01, &record, 5, "00 01 00 05 00 08 00 00 00 00"));
    EXPECT_EQ(5, record.kind);
    EXPECT_EQ(&callerValue, record.value.any);
    // Without a sub-block even the kind stays as the previous reply left it.
    EXPECT_EQ(S_OK, Reply(0xB01, &record, 5, "00 00"));
    EXPECT_EQ(5, record.kind);

    // Type 4 is the request's own type, not the reply type 5. The call is refused before id 1
    // could change the kind or store a text.
    EXPECT_EQ(kInvalidParameter, Reply(0xB01, &record, 4, "00 01 00 01 00 08 00 01 00 61"));
    EXPECT_EQ(5, record.kind);
}

TEST(CodecResource0B, Reply0B01ReleasesTheValuesItReplaces) {
    // The first body replaces a text, a byte block and a words block in turn before it ends with a
    // text block. A value dropped without being freed would leave extra heap blocks.
    const char *bodies[] = {
        ("00 04 00 01 00 08 00 01 00 61 00 02 00 08 02 01 02 00 00 06 00 10 00 01 00 02 00 03 00 04 00 01 AA 00"
         " 00 09 00 10 00 01 00 02 00 03 00 01 00 5A 00 00"),
        "00 02 00 01 00 08 00 01 00 61 00 05 00 04",  // the kind moves on: the text goes
        "00 03 00 0A 00 10 00 01 00 02 00 03 00 01 00 5A 00 00 00 63 00 04 00 07 00 08 01 02 00 00",
    };
    for (const char *body : bodies) {  // no SCOPED_TRACE: it allocates in the background once
        {
            // The first run may allocate things that stay for good, so it happens before the
            // blocks are counted.
            Reply0B01 warm(body);
        }
        const auto before = testing_support::ProcessHeapUsage();
        for (int i = 0; i < 20; ++i) Reply0B01 r(body);
        EXPECT_EQ(before.blocks, testing_support::ProcessHeapUsage().blocks) << body;
    }
    // The last sub-block decides: id 9 leaves kind 8 and its text.
    Reply0B01 last(bodies[0]);
    EXPECT_EQ(8, last.record.kind);
    EXPECT_EQ(L"Z", Text(last.record.value.textBlock->text));
    Reply0B01 moved(bodies[1]);
    EXPECT_EQ(5, moved.record.kind);
    // Id 5 brings no value, so the pointer to the freed text has to be cleared or the releaser
    // would meet it again.
    EXPECT_EQ(nullptr, moved.record.value.any);
}

TEST(CodecResource0B, ReleaseZeroesAndRefusesOtherRecords) {
    auto record = NewRequest<BRIMAPI_Msg0B01>(BRIMAPI_MSG_0B01);
    ASSERT_EQ(S_OK, Reply(0xB01, &record, 5, "00 01 00 02 00 08 03 41 42 43"));
    EXPECT_EQ(S_OK, Row(0xB01).release(&record));
    const BRIMAPI_Msg0B01 zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &record, sizeof record));
    // A second release is refused by the size check, so nothing is freed twice.
    EXPECT_EQ(kInvalidPointer, Row(0xB01).release(&record));  // size 0 now
    EXPECT_EQ(nullptr, brim::FindMessageRow(record.header.id));
}

TEST(CodecResource0B, Indications) {
    Indication fe(0xBFE, "00 01 00 08 00 08 2A 00 00 00");
    EXPECT_EQ(S_OK, fe.result);
    // In memory the record is little-endian: size 12, id 0xBFE, then the value 2A and zeros.
    EXPECT_EQ("0C 00 00 00 FE 0B 00 00 2A 00 00 00", ToHex(fe.raw(), 12));

    Indication fd(0xBFD, "00 01 00 07 00 08 01 02 00 00");
    EXPECT_EQ(1, fd.As<BRIMAPI_Msg0BFD>().firstValue);
    EXPECT_EQ(2, fd.As<BRIMAPI_Msg0BFD>().secondValue);

    // Bodies that do not fit the indication still succeed and give a record with the right id. A
    // count of 2 is enough to leave 0xBFD unfilled, even though both sub-blocks have the id it
    // accepts.
    struct Case {
        const char *name;
        uint32_t id;
        const char *body;
    } headerOnly[] = {
        {"0xBFD count 2", 0xBFD, "00 02 00 07 00 08 01 02 00 00 00 07 00 08 01 02 00 00"},
        {"0xBFD other id", 0xBFD, "00 01 00 08 00 08 01 02 00 00"},
        {"0xBFE count 0", 0xBFE, "00 00"},
        {"0xBFF other id", 0xBFF, "00 01 00 0B 00 10 00 01 00 02 00 03 00 01 00 5A 00 00"},
    };
    for (const Case &c : headerOnly) {
        SCOPED_TRACE(c.name);
        Indication ind(c.id, c.body);
        EXPECT_EQ(S_OK, ind.result);
        const auto &h = ind.As<RecordHeader>();
        EXPECT_EQ(c.id, h.id);
        const auto *bytes = static_cast<const uint8_t *>(ind.raw());
        // Everything after the 8-byte header must be zero, so a receiver can read the fields of an
        // unfilled record.
        for (uint32_t i = 8; i < h.size; ++i) EXPECT_EQ(0, bytes[i]) << i;
    }

    for (const char *body : {"00 01 00 09 00 10 00 01 00 02 00 03 00 02 00 5A 00 59",
                             "00 01 00 0A 00 10 00 01 00 02 00 03 00 02 00 5A 00 59"}) {
        Indication ff(0xBFF, body);
        const auto &r = ff.As<BRIMAPI_Msg0BFF>();
        EXPECT_EQ(24u, r.header.size);
        EXPECT_EQ(2, r.values[1]);
        EXPECT_EQ(L"ZY", Text(r.text));
    }
    // A unit count of 0 gives a null pointer rather than an empty BSTR.
    Indication noText(0xBFF, "00 01 00 09 00 0C 00 01 00 02 00 03 00 00");
    EXPECT_EQ(nullptr, noText.As<BRIMAPI_Msg0BFF>().text);
}

// The text is a separate allocation, so freeing the record block alone would leave it behind.
// Indication therefore calls the row's releaser first and FreeBlock after it.
TEST(CodecResource0B, The0BFFTextIsFreedWithTheRecord) {
    const char *body = "00 01 00 09 00 10 00 01 00 02 00 03 00 02 00 5A 00 59";
    { Indication warm(0xBFF, body); }
    const auto before = testing_support::ProcessHeapUsage();
    for (int i = 0; i < 50; ++i) Indication ind(0xBFF, body);
    EXPECT_EQ(before.blocks, testing_support::ProcessHeapUsage().blocks);
}

TEST(CodecResource0B, Registration) {
    const uint8_t types[] = {0xFD, 0xFE};
    CMessage message;
    ASSERT_EQ(S_OK, brim::WriteRegistrationRequest(message, types, 2));
    EXPECT_EQ(0x0B, message.GetResource());
    EXPECT_EQ(0, message.GetMessageType());
    EXPECT_EQ(1, message.GetReplyType());
    // Sub-block 0xFF holds a count byte and the type bytes, filled with zeros to four payload
    // bytes. Two types need one zero and three need none.
    EXPECT_EQ("00 01 00 FF 00 08 02 FD FE 00", BodyHex(message));

    CMessage three;
    const uint8_t more[] = {0xFD, 0xFE, 0xFF};
    ASSERT_EQ(S_OK, brim::WriteRegistrationRequest(three, more, 3));
    EXPECT_EQ("00 01 00 FF 00 08 03 FD FE FF", BodyHex(three));
    CMessage none;
    // A null array is accepted together with count 0 and still produces a complete sub-block.
    ASSERT_EQ(S_OK, brim::WriteRegistrationRequest(none, nullptr, 0));
    EXPECT_EQ("00 01 00 FF 00 08 00 00 00 00", BodyHex(none));

    CMessage reply;
    // The check depends on the reply type, which must be the 1 that the request announced; this
    // message has no body at all.
    reply.SetReplyType(1);
    EXPECT_EQ(S_OK, brim::CheckRegistrationReply(reply));
    reply.SetReplyType(0);
    EXPECT_EQ(kInvalidParameter, brim::CheckRegistrationReply(reply));
}
