/*
 * Turns a text, and for 0xC02 also a value, into a request body, and turns the reply into nothing
 * but a result code. No reply field is written to the record, so the HRESULT is the whole answer.
 * The tests cover the layout of the text, the texts that are refused, and which sub-block of a
 * reply decides.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec_test_util.h"

using namespace codec_test;
using brim::CMessage;

TEST(CodecResource0C, RequestBodies) {
    struct Case {
        // The text sub-block has 4 header bytes, a unit count, two zero bytes and big-endian
        // UTF-16 units, rounded up to a multiple of 4. With three units, 4 + 4 + 6 = 14 becomes
        // 16, hence length 0x10 and two final zeros.
        const wchar_t *text;
        const char *body;
    } c01[] = {
        {L"ab", "00 01 00 02 00 0C 00 02 00 00 00 61 00 62"},
        {L"abc", "00 01 00 02 00 10 00 03 00 00 00 61 00 62 00 63 00 00"},
    };
    for (const Case &c : c01) {
        SCOPED_TRACE(c.body);
        auto record = NewRequest<BRIMAPI_Msg0C01>(BRIMAPI_MSG_0C01);
        record.text = c.text;  // a plain string serves as well as a BSTR
        CMessage message;
        ASSERT_EQ(S_OK, Request(0xC01, &record, message));
        EXPECT_EQ(0x0C, message.GetResource());
        EXPECT_EQ(6, message.GetMessageType());
        EXPECT_EQ(7, message.GetReplyType());
        EXPECT_EQ(c.body, BodyHex(message));
    }
    auto record = NewRequest<BRIMAPI_Msg0C02>(BRIMAPI_MSG_0C02);
    record.value = 5;
    BSTR text = SysAllocString(L"a");
    record.text = text;
    CMessage message;
    ASSERT_EQ(S_OK, Request(0xC02, &record, message));
    EXPECT_EQ(2, message.GetMessageType());
    EXPECT_EQ(3, message.GetReplyType());
    EXPECT_EQ("00 02 00 02 00 0C 00 01 00 00 00 61 00 00 00 03 00 08 05 00 00 00", BodyHex(message));
    // The converter leaves the caller's pointer in place, so the caller still frees the BSTR,
    // once.
    EXPECT_EQ(text, record.text);
    SysFreeString(text);
}

TEST(CodecResource0C, RequestRefusals) {
    // The unit count 40000 would fit in a word, but 80000 bytes of text exceed the 65535 that the
    // length word can express.
    const std::wstring tooLong(40000, L'x');  // more than a sub-block can carry
    struct Case {
        const char *name;
        const wchar_t *text;
        // The two ids answer a null or unreadable text differently: 0xC01 reports a pointer error,
        // 0xC02 a parameter error. Callers can tell them apart, so the codes must not be merged.
        HRESULT c01, c02;
    } cases[] = {
        {"null text", nullptr, kInvalidPointer, kInvalidParameter},
        {"unreadable text", reinterpret_cast<const wchar_t *>(0x10), kInvalidPointer, kInvalidParameter},
        {"empty text", L"", kInvalidParameter, kInvalidParameter},
        {"too long", tooLong.c_str(), kInvalidParameter, kInvalidParameter},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r1 = NewRequest<BRIMAPI_Msg0C01>(BRIMAPI_MSG_0C01);
        r1.text = c.text;
        CMessage m1;
        EXPECT_EQ(c.c01, Request(0xC01, &r1, m1));
        auto r2 = NewRequest<BRIMAPI_Msg0C02>(BRIMAPI_MSG_0C02);
        r2.text = c.text;
        CMessage m2;
        EXPECT_EQ(c.c02, Request(0xC02, &r2, m2));
    }
}

TEST(CodecResource0C, RepliesDecideTheResult) {
    struct Case {
        const char *name;
        const char *body;
        // The last status or code sub-block wins. Status 0 means not accepted and other statuses
        // give S_OK, while id 0xFE returns its word unchanged: 01 02 becomes 0x0102, which is not
        // S_OK although SUCCEEDED would accept it.
        HRESULT result;
    } cases[] = {
        {"status 1", "00 01 00 00 00 08 01 00 00 00", S_OK},
        {"status 0", "00 01 00 00 00 08 00 00 00 00", kNotAccepted},
        {"status 2", "00 01 00 00 00 08 02 00 00 00", S_OK},
        {"code", "00 01 00 FE 00 08 01 02 00 00", HRESULT(0x0102)},
        {"status 0 then 1", "00 02 00 00 00 08 00 00 00 00 00 00 00 08 01 00 00 00", S_OK},
        {"status 0 then code", "00 02 00 00 00 08 00 00 00 00 00 FE 00 08 00 07 00 00", HRESULT(7)},
        {"other ids", "00 01 00 05 00 08 00 00 00 00", S_OK},
        {"no sub-blocks", "00 00", S_OK},
        // A length of 2 would start the next sub-block inside this one's
        // header; read that way, this body ends in a status 0 at offset 8.
        {"a length inside its header ends the walk", "00 03 00 09 00 02 00 04 00 00 00 08 00 00 00 00", S_OK},
        // A count beyond the body: no status of zeros is read past its end.
        {"count larger than the body", "00 02 00 00 00 08 01 00 00 00", S_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r1 = NewRequest<BRIMAPI_Msg0C01>(BRIMAPI_MSG_0C01);
        // The same bodies serve both ids; only the reply type differs, 7 here and 3 for 0xC02.
        EXPECT_EQ(c.result, Reply(0xC01, &r1, 7, c.body));
        auto r2 = NewRequest<BRIMAPI_Msg0C02>(BRIMAPI_MSG_0C02);
        EXPECT_EQ(c.result, Reply(0xC02, &r2, 3, c.body));
    }
    auto record = NewRequest<BRIMAPI_Msg0C01>(BRIMAPI_MSG_0C01);
    // Read as a reply, this status 0 would give kNotAccepted, so S_OK shows that the body was
    // ignored.
    EXPECT_EQ(S_OK, Reply(0xC01, &record, 3, "00 01 00 00 00 08 00 00 00 00"));  // not its type: not read
}
