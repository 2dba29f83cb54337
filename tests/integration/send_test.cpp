// Every request message to the simulated device and back: the body the
// service received, the message types and the option as the service saw
// them, and the reply fields in the record (the device profile's values);
// failures of the service and of its replies as the caller sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brimapi.h"
#include "sim_session.h"
#include "test_support.h"

using namespace integration;
using testing_support::Hex;
using testing_support::ToHex;

namespace {

// Room for any request record, aligned for its pointers.
struct Record {
    // Zero-filled, so a field that a fill does not set goes to the library as 0 or null.
    alignas(8) unsigned char bytes[64] = {};
    template <class T>
    T &as() {
        // Checked at compile time for each T used, because the cast below has no bounds check of
        // its own.
        static_assert(sizeof(T) <= sizeof bytes, "record too large");
        return *reinterpret_cast<T *>(bytes);
    }
};

// The returned reference points into r, so a case sets its remaining fields in place. The header
// has to carry the size of the message's own struct: the refusal test sends a 0x0402 record with
// size 16 and expects BRIMAPI_E_INVALID_PARAMETER.
template <class T>
T &Start(Record &r, uint32_t id) {
    T &record = r.as<T>();
    record.header.size = sizeof(T);
    record.header.id = id;
    return record;
}

// A null pointer becomes visible text, so a missing string fails its comparison instead of
// crashing the test; std::wstring must not be built from null.
std::wstring Text(const wchar_t *s) { return s ? std::wstring(s) : std::wstring(L"(null)"); }
std::vector<uint8_t> Of(const uint8_t *p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// One row drives a whole round trip: fill builds the record, the middle fields are compared with
// the send the simulator logged, and check reads the record once the reply is in.
struct RequestCase {
    const char *name;
    std::function<void(Record &)> fill;
    ULONG resource, type, replyType;
    const char *body;
    // Differs in every row, with the top bit set in some and only one half filled in others, so a
    // truncated value or swapped halves would show in the log.
    uint32_t option;
    std::function<void(Record &)> check;  // the reply fields
};

// Values of the simulator's default device profile.
std::vector<RequestCase> RequestCases() {
    return {
        {"0x0601", [](Record &r) { Start<BRIMAPI_Msg0601>(r, BRIMAPI_MSG_0601).requestValue = 9; }, 0x06, 2, 3,
         "00 01 00 00 00 08 09 00 00 00", 0xA5A55A5A,
         [](Record &r) {
             auto &m = r.as<BRIMAPI_Msg0601>();
             EXPECT_EQ(3, m.firstReplyValue);
             EXPECT_EQ(85, m.secondReplyValue);
         }},
        {"0x0401",
         [](Record &r) {
             auto &m = Start<BRIMAPI_Msg0401>(r, BRIMAPI_MSG_0401);
             m.option = 2;
             m.reference = 7;
             // A marker that the reply has to overwrite: check expects 0, which an untouched
             // record would not show.
             m.status = 0xBEEF;
             // The test itself frees neither this item nor its string; the record that points to
             // them goes to BRIMAPI_FreeMessage after the check.
             m.number = static_cast<TextItem *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(TextItem)));
             m.number->size = sizeof(TextItem);
             m.number->numberType = 0x81;
             m.number->text = SysAllocString(L"12");
         },
         0x04, 8, 9, "00 02 00 08 00 08 07 02 00 00 00 06 00 0C 81 02 00 31 00 32 00 00", 0xFFFFFFFF,
         [](Record &r) {
             auto &m = r.as<BRIMAPI_Msg0401>();
             EXPECT_EQ(7, m.reference);
             EXPECT_EQ(0, m.status);
         }},
        {"0x0402", [](Record &r) { Start<BRIMAPI_Msg0402>(r, BRIMAPI_MSG_0402).status = 0xBEEF; }, 0x04, 2, 3,
         "00 01 00 00 00 08 01 00 00 00", 0,
         [](Record &r) {
             // The fill leaves reference at the 0 of a fresh Record, so the 1 expected here can
             // only come from the send or its reply.
             auto &m = r.as<BRIMAPI_Msg0402>();
             EXPECT_EQ(1, m.reference) << "reference 0 goes out as 1 and comes back";
             EXPECT_EQ(0, m.status);
         }},
        {"0x0403",
         [](Record &r) {
             auto &m = Start<BRIMAPI_Msg0403>(r, BRIMAPI_MSG_0403);
             m.reference = 5;
             m.status = 0xBEEF;
         },
         0x04, 4, 5, "00 01 00 00 00 08 05 00 00 00", 0x80000000,
         [](Record &r) {
             auto &m = r.as<BRIMAPI_Msg0403>();
             EXPECT_EQ(5, m.reference);
             EXPECT_EQ(0, m.status);
         }},
        {"0x0404",
         [](Record &r) {
             auto &m = Start<BRIMAPI_Msg0404>(r, BRIMAPI_MSG_0404);
             m.reference = 6;
             m.option = 3;
             m.status = 0xBEEF;
         },
         0x04, 6, 7, "00 01 00 03 00 08 06 03 00 00", 1,
         [](Record &r) {
             auto &m = r.as<BRIMAPI_Msg0404>();
             EXPECT_EQ(6, m.reference);
             EXPECT_EQ(0, m.status);
         }},
        {"0x0405", [](Record &r) { Start<BRIMAPI_Msg0405>(r, BRIMAPI_MSG_0405).status = 0xBEEF; }, 0x04, 10, 11,
         "00 00", 0x5A5AA5A5,
         [](Record &r) {
             auto &m = r.as<BRIMAPI_Msg0405>();
             EXPECT_EQ("01 00 02 00 91 00", ToHex(m.infoBytes, 6));
             EXPECT_EQ(L"+4930555010", Text(m.number));
             EXPECT_EQ(0, m.status);
             SysFreeString(m.number);  // the caller's once the reply is in
             // RoundTrips passes this record to BRIMAPI_FreeMessage next; with the pointer
             // cleared, the string just freed cannot be released a second time.
             m.number = nullptr;
         }},
        {"0x0B01 kind 1", [](Record &r) { Start<BRIMAPI_Msg0B01>(r, BRIMAPI_MSG_0B01).kind = 1; }, 0x0B, 4, 5,
         "00 01 00 05 00 08 00 00 00 00", 0x00010002,
         [](Record &r) {
             // The kind decides which member of value holds the answer: text for 1, wordsBlock for
             // 5, textBlock for 8. In the request body it appears one lower, so kinds 1, 5 and 8
             // are expected as 00, 04 and 07.
             auto &m = r.as<BRIMAPI_Msg0B01>();
             EXPECT_EQ(1, m.kind);
             EXPECT_EQ(L"Quillmark Q7", Text(m.value.text));
         }},
        {"0x0B01 kind 5", [](Record &r) { Start<BRIMAPI_Msg0B01>(r, BRIMAPI_MSG_0B01).kind = 5; }, 0x0B, 4, 5,
         "00 01 00 05 00 08 04 00 00 00", 0xFFFF0000,
         [](Record &r) {
             auto &m = r.as<BRIMAPI_Msg0B01>();
             // A failed ASSERT returns from this lambda only, so RoundTrips still frees the
             // record. Here it keeps the block pointer from being read when the kind is wrong.
             ASSERT_EQ(5, m.kind);
             ASSERT_NE(nullptr, m.value.wordsBlock);
             const BRIMAPI_B01_WordsBlock &b = *m.value.wordsBlock;
             EXPECT_EQ(24u, b.size);
             EXPECT_EQ((std::vector<uint16_t>{1, 7, 4, 1}), std::vector<uint16_t>(b.words, b.words + 4));
             // Must hold before the next line, which reads as many bytes as count says.
             ASSERT_EQ(3, b.count);
             EXPECT_EQ("A0 A1 A2", ToHex(b.bytes, b.count));
         }},
        {"0x0B01 kind 8", [](Record &r) { Start<BRIMAPI_Msg0B01>(r, BRIMAPI_MSG_0B01).kind = 8; }, 0x0B, 4, 5,
         "00 01 00 05 00 08 07 00 00 00", 0x0000FFFF,
         [](Record &r) {
             auto &m = r.as<BRIMAPI_Msg0B01>();
             ASSERT_EQ(8, m.kind);
             ASSERT_NE(nullptr, m.value.textBlock);
             const BRIMAPI_B01_TextBlock &b = *m.value.textBlock;
             EXPECT_EQ((std::vector<uint16_t>{2026, 12, 22}), std::vector<uint16_t>(b.values, b.values + 3));
             EXPECT_EQ(L"Network One", Text(b.text));
         }},
        {"0x0C01", [](Record &r) { Start<BRIMAPI_Msg0C01>(r, BRIMAPI_MSG_0C01).text = L"ab"; }, 0x0C, 6, 7,
         "00 01 00 02 00 0C 00 02 00 00 00 61 00 62", 0x12345678,
         [](Record &r) { EXPECT_EQ(L"ab", Text(r.as<BRIMAPI_Msg0C01>().text)) << "the record is left alone"; }},
        {"0x0C02",
         [](Record &r) {
             auto &m = Start<BRIMAPI_Msg0C02>(r, BRIMAPI_MSG_0C02);
             m.value = 5;
             // A string literal, as in the 0x0C01 case, so neither the send nor
             // BRIMAPI_FreeMessage may write to it or free it.
             m.text = L"a";
         },
         0x0C, 2, 3, "00 02 00 02 00 0C 00 01 00 00 00 61 00 00 00 03 00 08 05 00 00 00", 0x87654321,
         [](Record &r) { EXPECT_EQ(5, r.as<BRIMAPI_Msg0C02>().value); }},
        {"0x1001", [](Record &r) { Start<BRIMAPI_Msg1001>(r, BRIMAPI_MSG_1001); }, 0x10, 2, 3, "00 00", 0x7FFFFFFF,
         [](Record &r) {
             auto &m = r.as<BRIMAPI_Msg1001>();
             // Guards the reads of entries[4] further down. Checking the fifth entry as well as
             // the first shows that the array is laid out in steps of sizeof(ListEntry).
             ASSERT_EQ(5u, m.entryCount);
             ASSERT_NE(nullptr, m.entries);
             const ListEntry &first = m.entries[0];
             EXPECT_EQ(64u, first.size);
             EXPECT_EQ(1u, first.firstNumber);
             EXPECT_EQ(1, first.firstByte) << "contacts";
             EXPECT_EQ(0, first.secondByte);
             EXPECT_EQ(100u, first.secondNumber);
             EXPECT_EQ(0x1000u, first.thirdNumber);
             EXPECT_EQ(0u, first.fourthNumber);
             EXPECT_EQ(12u, first.partSize);
             EXPECT_EQ(2026, first.partValue0);
             // The values are binary, not decimal digits: 0C is month 12, then day 1 and 08:00:00.
             EXPECT_EQ("0C 01 08 00 00", ToHex(first.partValues, 5)) << "month, day, hour, minute, second";
             EXPECT_EQ(L"Contact 1", Text(first.firstText));
             EXPECT_EQ(L"+4930555100", Text(first.secondText));
             EXPECT_EQ(5u, m.entries[4].firstNumber);
             EXPECT_EQ(L"Contact 5", Text(m.entries[4].firstText));
             EXPECT_EQ(128u, m.entries[4].fourthNumber);
         }},
        {"0x1002", [](Record &r) { Start<BRIMAPI_Msg1002>(r, BRIMAPI_MSG_1002); }, 0x10, 2, 3, "00 01 00 01 00 04",
         0xDEADBEEF,
         [](Record &r) {
             auto &m = r.as<BRIMAPI_Msg1002>();
             ASSERT_EQ(5u, m.entryCount);
             ASSERT_NE(nullptr, m.entries);
             EXPECT_EQ(2, m.entries[0].firstByte) << "calls";
             EXPECT_EQ(L"Call 1", Text(m.entries[0].firstText));
             EXPECT_EQ(L"+4930555101", Text(m.entries[1].secondText));
         }},
    };
}

// Sends every case over one handle, so a case also shows that the one before it left the handle
// usable. The session is declared first and therefore outlives the handle, which is closed before
// the simulator is reset and COM is left.
void RoundTrips(Apartment apartment, const std::vector<RequestCase> &cases) {
    SimSession sim(ComModel(apartment));
    ASSERT_NE(nullptr, sim.control());
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the calls made by the open and by the previous case, so the count of one send
        // below belongs to this case alone.
        sim.control()->ClearCallLog();
        Record record;
        c.fill(record);
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, record.bytes, c.option));
        const auto sends = sim.Calls(kSend);
        // Has to stop the test on failure, since the lines below index sends[0].
        ASSERT_EQ(1u, sends.size());
        EXPECT_EQ(c.resource, sends[0].resource);
        EXPECT_EQ(c.type, sends[0].a1);
        EXPECT_EQ(c.replyType, sends[0].a2);
        EXPECT_EQ(c.option, sends[0].a3) << "the option arrives bit for bit";
        // 0x40000 is 4 in the upper sixteen bits with 0 in the lower sixteen.
        EXPECT_EQ(0x40000u, sends[0].a4) << "first argument 4, seventh 0";
        // Both sides pass through ToHex, so a mismatch prints as readable hex and the spacing in
        // the table does not matter.
        EXPECT_EQ(ToHex(Hex(c.body)), ToHex(sends[0].body));
        // Must come before the free, which zeroes the record and releases what the reply fields
        // point to.
        c.check(record);
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_FreeMessage(h, record.bytes));
    }
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
}

// The code is what the simulated service returns for the send; the result is what
// BRIMAPI_SendMessage must hand to the caller.
struct SendFailure {
    const char *name;
    uint32_t code;
    uint32_t result;
};
// The first two rows have facilities 4 and 1, yet both are translated by their low word:
// 0xC0013601 counts as 0x3601. Codes in the library's range come back unchanged up to 0x808FFFFF,
// and one step further, 0x80900000, falls to BRIMAPI_E_UNEXPECTED.
const SendFailure kSendFailures[] = {
    {"0x3603", 0x80043603, BRIMAPI_E_SERVICE_03},
    {"0x3601 of another facility", 0xC0013601, BRIMAPI_E_NOT_CONNECTED},
    {"the library's own range", 0x80100026, 0x80100026},
    {"the top of that range", 0x808FFFFF, 0x808FFFFF},
    {"just above it", 0x80900000, BRIMAPI_E_UNEXPECTED},
    {"a COM code", 0x8007000E, BRIMAPI_E_UNEXPECTED},
    // Translates to 0; a failed send still fails and writes no reply.
    {"0x3600", 0x80043600, BRIMAPI_E_UNEXPECTED},
};

// A 0x0403 record whose reply fields show whether a reply was written.
void FillProbe(Record &r) {
    auto &m = Start<BRIMAPI_Msg0403>(r, BRIMAPI_MSG_0403);
    m.reference = 5;
    // None of the replies used with this probe sets this value, so finding it afterwards means
    // that the status was not written.
    m.status = 0xBEEF;
}

// Arms one failure per row and sends a fresh probe into it, all on the same handle, so a failed
// send must not make the handle unusable for the next.
void SendFailures(Apartment apartment) {
    SimSession sim(ComModel(apartment));
    ASSERT_NE(nullptr, sim.control());
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    for (const SendFailure &f : kSendFailures) {
        SCOPED_TRACE(f.name);
        // Resource 0x04 and type 4 are the pair under which a 0x0403 request travels, so the
        // failure meets the probe. Each code has its top bit set and becomes a negative LONG,
        // which is a failing HRESULT.
        ASSERT_EQ(S_OK, sim.control()->FailCall(kSend, 0x04, 4, static_cast<LONG>(f.code), 1));
        Record record;
        FillProbe(record);
        EXPECT_EQ(f.result, BRIMAPI_SendMessage(h, record.bytes, 0));
        EXPECT_EQ(0xBEEF, record.as<BRIMAPI_Msg0403>().status) << "no reply written";
    }
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
}

}  // namespace

TEST(Send, EveryRequestMessageTravelsAndItsReplyLandsInTheRecord) {
    const auto cases = RequestCases();
    for (Apartment a : kBothApartments) RunIn(a, [&] { RoundTrips(a, cases); });
}

TEST(Send, FreeMessageReleasesTheReplyAndClearsTheRecord) {
    RunIn(Apartment::Mta, [] {
        SimSession sim;
        BRIMAPI_HANDLE h = OpenDefault();
        ASSERT_NE(nullptr, h);
        for (const RequestCase &c : RequestCases()) {
            // Keeps three shapes of record: a reply with a block that holds text, a reply with a
            // list of entries, and a request that brings its own allocated item.
            if (std::strcmp(c.name, "0x0B01 kind 8") != 0 && std::strcmp(c.name, "0x1001") != 0 &&
                std::strcmp(c.name, "0x0401") != 0)
                continue;
            SCOPED_TRACE(c.name);
            Record record;
            c.fill(record);
            ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, record.bytes, 0));
            EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_FreeMessage(h, record.bytes));
            // Compares the whole buffer, so it also shows that nothing was written behind the
            // message's own struct.
            EXPECT_EQ(std::vector<uint8_t>(64, 0), Of(record.bytes, 64)) << "zeroed, the header too";
            EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_FreeMessage(h, record.bytes)) << "a second free finds id 0";
        }
        BRIMAPI_CloseHandle(h);
    });
}

TEST(Send, ServiceFailuresAreTranslatedAndLeaveTheRecord) {
    for (Apartment a : kBothApartments) RunIn(a, [&] { SendFailures(a); });
}

TEST(Send, MalformedAndFailingRepliesReachTheCaller) {
    RunIn(Apartment::Mta, [] {
        SimSession sim;
        ASSERT_NE(nullptr, sim.control());
        BRIMAPI_HANDLE h = OpenDefault();
        ASSERT_NE(nullptr, h);
        struct Case {
            const char *name;
            // Nonzero selects QueueMalformedReply and leaves reply unused; 0 selects the scripted
            // bytes.
            ULONG malformed;     // QueueMalformedReply kind, or 0
            const char *reply;   // else a scripted reply body
            uint32_t result;
            // 0xBEEF means the reply left the field alone. The empty byte array does so and still
            // succeeds, so BRIMAPI_S_OK alone does not prove that reply fields were filled. The
            // status sub-block does the opposite: the call fails, yet 0x0412 is stored.
            uint16_t status;     // in the record afterwards
        } const cases[] = {
            {"a BSTR", 1, nullptr, BRIMAPI_E_INVALID_PARAMETER, 0xBEEF},
            {"an empty byte array", 2, nullptr, BRIMAPI_S_OK, 0xBEEF},
            {"an array of another type", 3, nullptr, BRIMAPI_E_INVALID_PARAMETER, 0xBEEF},
            {"no value", 4, nullptr, BRIMAPI_E_INVALID_PARAMETER, 0xBEEF},
            {"a status sub-block", 0, "00 02 00 02 00 08 05 01 00 00 00 17 00 08 12 00 00 00",
             BRIMAPI_E_REPLY_ERROR, 0x0412},
            {"flag 0", 0, "00 01 00 02 00 08 05 00 00 00", BRIMAPI_S_OK, 0x0401},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            if (c.malformed) {
                ASSERT_EQ(S_OK, sim.control()->QueueMalformedReply(0x04, 4, c.malformed));
            } else {
                VARIANT reply;
                SetBytes(Hex(c.reply), &reply);
                ASSERT_EQ(S_OK, sim.control()->QueueReply(0x04, 4, &reply));
                // SetBytes made this VARIANT the owner of a new array, which is freed here once
                // the call has returned.
                VariantClear(&reply);
            }
            Record record;
            FillProbe(record);
            EXPECT_EQ(c.result, BRIMAPI_SendMessage(h, record.bytes, 0));
            EXPECT_EQ(c.status, record.as<BRIMAPI_Msg0403>().status);
        }
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    });
}

TEST(Send, RecordsThatAreNoRequestsAreRefusedBeforeTheService) {
    RunIn(Apartment::Mta, [] {
        SimSession sim;
        ASSERT_NE(nullptr, sim.control());
        BRIMAPI_HANDLE h = OpenDefault();
        ASSERT_NE(nullptr, h);
        sim.control()->ClearCallLog();
        struct Case {
            const char *name;
            uint32_t size, id;
        } const cases[] = {
            {"an id in no row", 12, 0x0406},
            {"an indication row", 40, BRIMAPI_MSG_04FF},
            {"the service-event id", 8, BRIMAPI_SERVICE_EVENT_ID},
            {"a request of the wrong size", 16, BRIMAPI_MSG_0402},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Record record;
            // Written by hand because Start would always supply the matching size; the rest of the
            // record stays zero.
            record.as<RecordHeader>() = {c.size, c.id};
            EXPECT_EQ(BRIMAPI_E_INVALID_PARAMETER, BRIMAPI_SendMessage(h, record.bytes, 0));
        }
        // The log was cleared after the open, so this one check covers every record of the loop:
        // the refusal has to come before any call to the service.
        EXPECT_TRUE(sim.Calls(kSend).empty());
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    });
}

TEST(SendSerial, OutOfProcessServiceCarriesRequestsRepliesAndFailures) {
    // Comes before the first SimSession, whose constructor creates the service locator.
    UseOutOfProcessService();
    std::vector<RequestCase> some;
    for (const RequestCase &c : RequestCases()) {
        const std::string name = c.name;
        // Copies a selection into a list that outlives the loop: a plain value, a request with a
        // nested item, a reply block with counted bytes and a reply list.
        if (name == "0x0601" || name == "0x0401" || name == "0x0B01 kind 5" || name == "0x1001") some.push_back(c);
    }
    for (Apartment a : kBothApartments) {
        RunIn(a, [&] {
            // Each helper makes its own session and handle, so failures armed by the second cannot
            // touch the round trips.
            RoundTrips(a, some);
            SendFailures(a);
        });
    }
}
