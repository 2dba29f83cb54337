/*
 * Drives one service chain from Send to event delivery and compares what a sink receives with a
 * fixed table of bodies. The table builds its texts with UnitsHex and holds only right after a
 * Reset, because the bodies carry a running number. The scenario therefore resets, registers
 * types, advises the sink, emits and waits, in that order. It ends by unadvising and checking that
 * nothing more arrives.
 */
#include "sim_events_scenarios.h"

#include <cstdio>

namespace simtest {

// Each unit gives two bytes with a space before each, so the result can follow a hex prefix
// directly: H is 0x0048 and becomes " 00 48". That is six characters and a null, which fits the
// buffer of 8.
std::string UnitsHex(const std::wstring &text) {
    std::string out;
    char buffer[8];
    for (wchar_t c : text) {
        snprintf(buffer, sizeof(buffer), " %02X %02X", (c >> 8) & 0xFF, c & 0xFF);
        out += buffer;
    }
    return out;
}

// The lengths stand in the bodies as literals, 0x15 for the 21 units and 0x0B for the 11, so
// changing a text means changing those bytes too.
std::vector<NumberedCase> FirstTwelveNumbered() {
    const std::string text = UnitsHex(L"Hello from the device");   // 21 units
    const std::string number = UnitsHex(L"+4930555020");          // 11 units
    return {
        {0x06, 0xFE, "00 01 00 01 00 08 00 00 00 01"},
        {0x06, 0xFF, "00 03 00 00 00 08 50 00 00 00 00 06 00 08 02 00 00 00 00 07 00 08 00 00 00 02"},
        {0x0B, 0xFD, "00 01 00 07 00 08 00 03 00 00"},
        {0x0B, 0xFE, "00 01 00 08 00 08 04 00 00 00"},
        {0x0B, 0xFF, "00 01 00 09 00 38 00 05 00 50 00 02 00 15" + text + " 00 00"},
        {0x04, 0xF7, "00 02 00 16 00 08 00 06 00 00 00 17 00 08 00 00 00 00"},
        {0x04, 0xFA, "00 03 00 08 00 08 00 07 00 00 00 09 00 30 01 15" + text + " 00 0A 00 20 91 02 0B 00" +
                         number + " 00 00"},
        {0x04, 0xFC, "00 01 00 00 00 08 08 00 00 00"},
        {0x04, 0xFD, "00 01 00 00 00 08 09 00 00 00"},
        {0x04, 0xFE, "00 01 00 03 00 08 00 0A 00 00"},
        {0x04, 0xFF, "00 03 00 04 00 08 00 00 00 0B 00 06 00 1C 91 0B" + number + " 00 05 00 30 15 00" + text},
        {0x10, 0xFF, "00 01 00 04 00 08 0C 00 00 00"},
    };
}

void RoundTripAndCallbacks(DWORD context, bool sta) {
    Chain chain;
    ASSERT_EQ(OpenChain(context, &chain), S_OK);
    ASSERT_EQ(chain.control->Reset(), S_OK);

    std::vector<uint8_t> reply;
    ASSERT_EQ(SendBytes(chain.service.Get(), 0x06, 2, 3, Hex("00 01 00 00 00 08 09 00 00 00"), &reply), S_OK);
    EXPECT_EQ(ToHex(reply), ToHex(Hex("00 02 00 03 00 08 00 03 00 00 00 04 00 08 00 55 00 00")));
    // Numbered indications are filtered by subscription; this registers 0xFD, 0xFE and 0xFF, the
    // three types the table expects from 0x0B.
    ASSERT_EQ(SendBytes(chain.service.Get(), 0x0B, 0, 1, Hex("00 01 00 FF 00 08 03 FD FE FF"), &reply), S_OK);

    RecordingSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(AdviseSink(chain.service.Get(), &sink, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);

    const std::vector<NumberedCase> expected = FirstTwelveNumbered();
    // Set before anything is emitted, since the event thread may deliver at once: 12 indications
    // and 1 service event make 13.
    sink.Expect(expected.size() + 1);
    ULONG first = 0;
    ASSERT_EQ(chain.control->EmitNumbered(0, static_cast<ULONG>(expected.size()), &first), S_OK);
    EXPECT_EQ(first, 1u);
    ASSERT_EQ(chain.control->EmitServiceEvent(), S_OK);
    ASSERT_TRUE(sink.Wait());

    std::vector<Received> got = sink.Take();
    ASSERT_EQ(got.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(got[i].serviceEvent);
        EXPECT_EQ(got[i].resource, expected[i].resource);
        EXPECT_EQ(got[i].messageType, expected[i].messageType);
        EXPECT_EQ(ToHex(got[i].body), ToHex(Hex(expected[i].body)));
    }
    EXPECT_TRUE(got.back().serviceEvent);
    for (const Received &r : got) {
        if (sta) EXPECT_EQ(r.thread, GetCurrentThreadId());
        else EXPECT_NE(r.thread, GetCurrentThreadId());
    }

    // The sink can have its last event while that call is still ending in the service, so the
    // counts are read only once delivery is idle.
    ASSERT_EQ(chain.control->WaitIdle(10000), S_OK);
    ULONG indications = 0, serviceEvents = 0;
    ASSERT_EQ(chain.control->GetSinkCounts(cookie, &indications, &serviceEvents), S_OK);
    EXPECT_EQ(indications, expected.size());
    EXPECT_EQ(serviceEvents, 1u);

    EXPECT_EQ(UnadviseSink(chain.service.Get(), cookie), S_OK);
    // The library's sink lives and dies with its handle: once Unadvise has
    // returned the service holds no reference to it.
    EXPECT_EQ(sink.ForeignReferences(), 0);
    // The cookie died with the first Unadvise.
    EXPECT_EQ(UnadviseSink(chain.service.Get(), cookie), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(chain.control->EmitServiceEvent(), S_OK);
    // Waiting for idle makes the empty result mean that the event was not delivered, not that it
    // is late.
    ASSERT_EQ(chain.control->WaitIdle(10000), S_OK);
    EXPECT_TRUE(sink.Take().empty());
}

}  // namespace simtest
