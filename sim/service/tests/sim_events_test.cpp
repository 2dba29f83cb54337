// Indications and service events of the in-process server: emitted from the
// service's own thread, in order, numbered, only to advised sinks of sessions
// that subscribed them.
#include <olectl.h>

#include "sim_events_scenarios.h"

using namespace simtest;

TEST(SimEvents, RoundTripAndCallbacksInProcessFromMta) {
    // The scope is declared before anything that holds an interface pointer, so it is destroyed
    // last and each release still happens inside the apartment.
    ComScope com(COINIT_MULTITHREADED);
    RoundTripAndCallbacks(CLSCTX_INPROC_SERVER, false);
}

TEST(SimEvents, RoundTripAndCallbacksInProcessFromSta) {
    ComScope com(COINIT_APARTMENTTHREADED);
    // The flag tells the shared scenario which kind of thread calls it: true for an STA, false for
    // the MTA test above.
    RoundTripAndCallbacks(CLSCTX_INPROC_SERVER, true);
}

// Two sessions with different subscriptions get the same stream of emitted messages, and the test
// compares what each sink received with what the counters say. The ids, the per-sink counts and
// the totals must agree, so a change to one expected list also changes the numbers checked further
// down.
TEST(SimEvents, NumberedIndicationsFollowTheSubscriptions) {
    ComScope com(COINIT_MULTITHREADED);
    Chain all, some;
    ASSERT_EQ(OpenChain(CLSCTX_INPROC_SERVER, &all), S_OK);
    ASSERT_EQ(all.control->Reset(), S_OK);
    // The second session subscribes 0x06 only and registers no 0x0B type;
    // the first registers 0xFD alone.
    ASSERT_EQ(MakeChain(CLSCTX_INPROC_SERVER, &some), S_OK);
    BSTR id = SysAllocString(L"SIMDEV-0001");
    ASSERT_EQ(some.connection->ConnectDevice(id, 0, 0x101, 0, 0), S_OK);
    SysFreeString(id);
    ASSERT_EQ(some.service->OpenResource(0x06, 0xFFFF, 0xFFFF), S_OK);
    ASSERT_EQ(some.service->EnableResource(0x06), S_OK);
    ASSERT_EQ(some.service->OpenResource(0x04, 0xFFFF, 0xFFFF), S_OK);  // opened, never enabled
    // Opening and enabling 0x0B is not enough to receive its messages. This registration names the
    // one type 0xFD, which is why 0xBFD is the only numbered 0x0B message in the first sink's
    // list.
    ASSERT_EQ(SendBytes(all.service.Get(), 0x0B, 0, 1, Hex("00 01 00 FF 00 08 01 FD 00 00"), nullptr), S_OK);

    RecordingSink allSink, someSink, idleSink;
    DWORD allCookie = 0, someCookie = 0, idleCookie = 0;
    ASSERT_EQ(AdviseSink(all.service.Get(), &allSink, &allCookie), S_OK);
    ASSERT_EQ(AdviseSink(some.service.Get(), &someSink, &someCookie), S_OK);
    ASSERT_EQ(AdviseSink(some.service.Get(), &idleSink, &idleCookie), S_OK);
    // This sink is advised and removed before anything is emitted, so it must stay empty even
    // though its session has another live sink.
    ASSERT_EQ(UnadviseSink(some.service.Get(), idleCookie), S_OK);

    ULONG first = 0;
    ASSERT_EQ(all.control->EmitNumbered(0, 12, &first), S_OK);
    // Bodies given by a test go to every advised sink.
    VARIANT body;
    SetBytes(Hex("00 01 00 08 00 08 2A 00 00 00"), &body);
    ASSERT_EQ(all.control->EmitIndication(0x0B, 0xFE, &body), S_OK);
    VariantClear(&body);
    // Emission runs on the service's own thread, so both the numbered messages and the single one
    // must be drained before the sinks are read.
    ASSERT_EQ(all.control->WaitIdle(10000), S_OK);

    auto ids = [](const std::vector<Received> &got) {
        std::vector<int> out;
        // Packs resource and type into one number that reads like the message names: 0x06 and 0xFE
        // give 0x6FE, 0x10 and 0xFF give 0x10FF.
        for (const Received &r : got) out.push_back(r.resource << 8 | r.messageType);
        return out;
    };
    EXPECT_EQ(ids(allSink.Take()), (std::vector<int>{0x6FE, 0x6FF, 0xBFD, 0x4F7, 0x4FA, 0x4FC, 0x4FD, 0x4FE, 0x4FF,
                                                     0x10FF, 0xBFE}));
    // 0xBFE arrives although this session neither opened nor registered 0x0B, because a body
    // supplied by the test bypasses the subscriptions.
    EXPECT_EQ(ids(someSink.Take()), (std::vector<int>{0x6FE, 0x6FF, 0xBFE}));
    EXPECT_TRUE(idleSink.Take().empty());

    ULONG sinks = 0, indications = 0, serviceEvents = 0, failed = 0, sequence = 0;
    ASSERT_EQ(all.control->GetCounters(&sinks, &indications, &serviceEvents, &failed, &sequence), S_OK);
    EXPECT_EQ(sinks, 2u);
    // Counts deliveries, not emissions: 11 to the first sink plus 3 to the second.
    EXPECT_EQ(indications, 14u);
    EXPECT_EQ(serviceEvents, 0u);
    EXPECT_EQ(failed, 0u);
    // The sequence advances for each numbered message, delivered or not. Twelve were emitted and
    // ten reached the first sink, so two used up a number without reaching a sink.
    EXPECT_EQ(sequence, 12u);
    ULONG n = 0, s = 0;
    ASSERT_EQ(all.control->GetSinkCounts(someCookie, &n, &s), S_OK);
    EXPECT_EQ(n, 3u);
    // A cookie that has been unadvised still gets an answer, with a count of zero.
    ASSERT_EQ(all.control->GetSinkCounts(idleCookie, &n, &s), S_OK);
    EXPECT_EQ(n, 0u);

    // Closing 0x0B drops its registration.
    ASSERT_EQ(all.service->CloseResource(0x0B), S_OK);
    ASSERT_EQ(all.service->OpenResource(0x0B, 0xFFFF, 0xFFFF), S_OK);
    ASSERT_EQ(all.service->EnableResource(0x0B), S_OK);
    // Opening and enabling 0x0B again does not bring the registration back, so this one 0xBFD
    // reaches nobody.
    ASSERT_EQ(all.control->EmitNumbered(0xBFD, 1, &first), S_OK);
    ASSERT_EQ(all.control->WaitIdle(10000), S_OK);
    EXPECT_TRUE(allSink.Take().empty());
    // The sinks live on the stack and are destroyed before the chains, so each must be unadvised
    // while it still exists.
    EXPECT_EQ(UnadviseSink(all.service.Get(), allCookie), S_OK);
    EXPECT_EQ(UnadviseSink(some.service.Get(), someCookie), S_OK);
}

TEST(SimEvents, FloodArrivesOnceAndInOrder) {
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    ASSERT_EQ(OpenChain(CLSCTX_INPROC_SERVER, &chain), S_OK);
    RecordingSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(AdviseSink(chain.service.Get(), &sink, &cookie), S_OK);
    const ULONG count = 5000;
    // The target is set before emitting, so that Wait returns only once all 5000 have arrived.
    sink.Expect(count);
    ULONG first = 0;
    ASSERT_EQ(chain.control->EmitNumbered(0x6FF, count, &first), S_OK);
    ASSERT_TRUE(sink.Wait(60000));
    std::vector<Received> got = sink.Take();
    // A fatal check, because the loop below indexes the vector up to count.
    ASSERT_EQ(got.size(), count);
    for (ULONG i = 0; i < count; ++i) {
        const std::vector<uint8_t> &b = got[i].body;
        ASSERT_GE(b.size(), 4u);
        // The third value of 0x6FF (the last sub-block) carries the number.
        ULONG seq = static_cast<ULONG>(b[b.size() - 4]) << 24 | b[b.size() - 3] << 16 | b[b.size() - 2] << 8 |
                    b[b.size() - 1];
        // The number is big-endian in the last four bytes, so 00 00 13 88 reads as 5000. Comparing
        // with first + i shows a lost, repeated or swapped message at the index where it happens,
        // and starting from the returned first means the test need not assume where numbering
        // begins.
        ASSERT_EQ(seq, first + i);
    }
    EXPECT_EQ(UnadviseSink(chain.service.Get(), cookie), S_OK);
}
