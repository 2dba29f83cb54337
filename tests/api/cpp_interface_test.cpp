// The C++ interface (brimapi.hpp) through the DLL, against the simulators:
// ownership of the library, handles and records, receivers with state, and
// failures as codes with names.
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <wrl/client.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "brim_sim.h"
#include "brimapi.hpp"
#include "test_support.h"

namespace {

using Microsoft::WRL::ComPtr;

static_assert(!std::is_copy_constructible<brimapi::Device>::value, "Device is move-only");
static_assert(std::is_nothrow_move_constructible<brimapi::Device>::value, "Device moves");
static_assert(!std::is_copy_constructible<brimapi::Library>::value, "Library is move-only");
static_assert(!std::is_copy_constructible<brimapi::Receiver>::value, "Receiver is move-only");
static_assert(!std::is_copy_constructible<brimapi::Request<BRIMAPI_Msg1001>>::value, "Request stays put");

// COM on the test thread and the simulator's control, to make the
// simulated device send indications.
class Simulator {
public:
    Simulator() : com_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
        testing_support::CreateInstance(CLSID_ServiceLocator, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                        IID_IBrimSimControl, reinterpret_cast<void **>(control_.GetAddressOf()));
    }
    ~Simulator() {
        control_.Reset();
        if (SUCCEEDED(com_)) CoUninitialize();
    }
    // One indication of each of the twelve ids (0x0B ones only where registered).
    void EmitAll() {
        ASSERT_TRUE(control_);
        ULONG first = 0;
        ASSERT_EQ(control_->EmitNumbered(0, 12, &first), S_OK);
        ASSERT_EQ(control_->WaitIdle(10000), S_OK);
    }
    void EmitServiceEvent() {
        ASSERT_TRUE(control_);
        ASSERT_EQ(control_->EmitServiceEvent(), S_OK);
        ASSERT_EQ(control_->WaitIdle(10000), S_OK);
    }

private:
    HRESULT com_;
    ComPtr<IBrimSimControl> control_;
};

// Counts notifications and lets the test wait for a number of them.
struct Tally {
    std::atomic<long> count{0};
    HANDLE reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    long target = 0;
    ~Tally() { CloseHandle(reached); }
    void Add() {
        if (++count >= target && target > 0) SetEvent(reached);
    }
    bool WaitFor(long n) {
        target = n;
        if (count >= n) return true;
        return WaitForSingleObject(reached, 10000) == WAIT_OBJECT_0;
    }
};

// Delivery is asynchronous: a receiver that must not be called is checked
// after a later notification reached one that must.
constexpr long kIndicationsWithout0B = 9;

}  // namespace

TEST(CppInterface, FailuresCarryTheCodeAndItsName) {
    brimapi::Library library;
    struct Case {
        const wchar_t *device;
        uint32_t media;
        brimapi::Result code;
        const char *name;
    };
    const Case cases[] = {
        {L"SIMDEV-0001", 32, BRIMAPI_E_INVALID_PARAMETER, "BRIMAPI_E_INVALID_PARAMETER"},
        {L"NO-SUCH-DEVICE", BRIMAPI_MEDIA_ANY, 0x80070490u, nullptr},  // a system code: no name of ours
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        try {
            brimapi::Device device(c.device, c.media);
            ADD_FAILURE() << "the open succeeded";
        } catch (const brimapi::Error &e) {
            EXPECT_EQ(e.code(), c.code);
            if (c.name) {
                EXPECT_STREQ(e.name(), c.name);
                EXPECT_NE(std::strstr(e.what(), c.name), nullptr) << e.what();
            } else {
                EXPECT_EQ(e.name(), nullptr);
            }
            EXPECT_STREQ(e.call(), "BRIMAPI_OpenHandle");
            EXPECT_EQ(std::strncmp(e.what(), "BRIMAPI_OpenHandle: 0x", 22), 0) << e.what();
        }
        brimapi::Device device;
        EXPECT_EQ(brimapi::Device::TryOpen(c.device, &device, c.media), c.code);
        EXPECT_FALSE(device);
    }

    brimapi::Library refused(nullptr);
    EXPECT_EQ(brimapi::Library::TryInitialize(&refused, 9), BRIMAPI_E_VERSION_NOT_SUPPORTED);
    EXPECT_FALSE(refused.initialized());
    try {
        brimapi::Library wrongVersion(11);
        ADD_FAILURE() << "version 11 was accepted";
    } catch (const brimapi::Error &e) {
        EXPECT_STREQ(e.name(), "BRIMAPI_E_VERSION_NOT_SUPPORTED");
    }
}

TEST(CppInterface, TheLibraryObjectOwnsOneInitialisation) {
    brimapi::Request<BRIMAPI_Msg0402> ping;
    brimapi::Library outer;
    brimapi::Device device(L"SIMDEV-0001");
    {
        brimapi::Library moved(std::move(outer));
        EXPECT_FALSE(outer.initialized());
        EXPECT_TRUE(moved.initialized());
        EXPECT_EQ(outer.Terminate(), BRIMAPI_S_OK);  // holds nothing: terminates nothing
        ping->reference = 5;
        EXPECT_EQ(device.TrySend(ping), BRIMAPI_S_OK);
        EXPECT_EQ(ping->reference, 5);
    }
    // The last termination destroyed the open handle.
    ping->reference = 5;
    EXPECT_EQ(device.TrySend(ping), BRIMAPI_E_INVALID_HANDLE);
}

TEST(CppInterface, ADeviceMovesItsHandleAndClosesItOnce) {
    brimapi::Library library;
    brimapi::Device first(L"SIMDEV-0001");
    ASSERT_TRUE(first);
    EXPECT_NE(first.media(), 0u);
    BRIMAPI_HANDLE handle = first.get();
    brimapi::Device second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), handle);

    brimapi::Request<BRIMAPI_Msg0402> request;
    EXPECT_EQ(first.TrySend(request), BRIMAPI_E_INVALID_PARAMETER);  // no handle
    EXPECT_EQ(second.TrySend(request), BRIMAPI_S_OK);
    request.Free();

    EXPECT_EQ(second.Close(), BRIMAPI_S_OK);
    EXPECT_FALSE(second);
    EXPECT_EQ(second.Close(), BRIMAPI_S_OK);  // nothing left to close
    EXPECT_EQ(BRIMAPI_CloseHandle(handle), BRIMAPI_E_INVALID_HANDLE);

    brimapi::Device third;
    third = brimapi::Device(L"SIMDEV-0002");
    EXPECT_TRUE(third);
}

TEST(CppInterface, ARequestFreesItsReply) {
    brimapi::Library library;
    brimapi::Device device(L"SIMDEV-0001");
    {
        brimapi::Request<BRIMAPI_Msg1001> warmUp;
        device.Send(warmUp);
    }
    constexpr int kRounds = 40;
    const testing_support::HeapUsage before = testing_support::ProcessHeapUsage();
    for (int i = 0; i < kRounds; ++i) {
        brimapi::Request<BRIMAPI_Msg1001> list;
        EXPECT_EQ(list->header.size, sizeof(BRIMAPI_Msg1001));
        EXPECT_EQ(list->header.id, BRIMAPI_MSG_1001);
        device.Send(list);
        ASSERT_GT(list->entryCount, 0u);
        ASSERT_NE(list->entries, nullptr);
        device.Send(list);  // the first reply is freed before the second send
        ASSERT_NE(list->entries, nullptr);
        brimapi::Request<BRIMAPI_Msg0405> number;
        device.Send(number);
        ASSERT_NE(number->number, nullptr);  // a string the caller owns: the request frees it
    }
    const testing_support::HeapUsage after = testing_support::ProcessHeapUsage();
    // A reply not freed leaves an array and two strings per entry behind,
    // and an unfreed number one string: far more than one block a round.
    EXPECT_LT(after.blocks, before.blocks + kRounds) << before.blocks << " blocks before, " << after.blocks << " after";

    brimapi::Request<BRIMAPI_Msg1001> list;
    device.Send(list);
    EXPECT_EQ(list.Free(), BRIMAPI_S_OK);
    EXPECT_EQ(list->entries, nullptr);
    EXPECT_EQ(list->header.id, BRIMAPI_MSG_1001);  // ready to send again
    EXPECT_EQ(list->header.size, sizeof(BRIMAPI_Msg1001));
}

TEST(CppInterface, ReceiversAreCallablesWithStateUntilTheyGo) {
    Simulator sim;
    brimapi::Library library;
    brimapi::Device device(L"SIMDEV-0001");
    Tally all, events;
    std::map<uint32_t, int> seen;  // touched only on the notification thread until the wait ends
    brimapi::Receiver receiver(device, [&](const brimapi::Notification &n) {
        if (n.IsServiceEvent()) {
            EXPECT_EQ(n.record, nullptr);
            events.Add();
            return;
        }
        ++seen[n.id()];
        if (const BRIMAPI_Msg10FF *r = n.As<BRIMAPI_Msg10FF>()) EXPECT_EQ(r->header.id, BRIMAPI_MSG_10FF);
        EXPECT_EQ(n.As<BRIMAPI_Msg0BFE>() != nullptr, n.id() == BRIMAPI_MSG_0BFE);
        all.Add();
    });
    Tally other;
    auto second = std::make_unique<brimapi::Receiver>(device, [&](const brimapi::Notification &) { other.Add(); });

    device.RequestIndications(BRIMAPI_MSG_0BFE);
    sim.EmitAll();
    ASSERT_TRUE(all.WaitFor(kIndicationsWithout0B + 1));
    ASSERT_TRUE(other.WaitFor(kIndicationsWithout0B + 1));
    EXPECT_EQ(seen.size(), size_t(kIndicationsWithout0B + 1));
    EXPECT_EQ(seen[BRIMAPI_MSG_0BFE], 1);
    EXPECT_EQ(seen.count(BRIMAPI_MSG_0BFD), 0u);  // not asked for

    // The second receiver goes; the first one goes on.
    second.reset();
    const long otherBefore = other.count;
    sim.EmitAll();
    sim.EmitServiceEvent();
    ASSERT_TRUE(all.WaitFor(2 * (kIndicationsWithout0B + 1)));
    ASSERT_TRUE(events.WaitFor(1));
    EXPECT_EQ(other.count, otherBefore);
}

TEST(CppInterface, AReceiverMayEndItselfAndAnExceptionStopsNoOther) {
    Simulator sim;
    brimapi::Library library;
    brimapi::Device device(L"SIMDEV-0001");
    Tally once, thrower, steady;
    std::unique_ptr<brimapi::Receiver> selfEnding;
    selfEnding = std::make_unique<brimapi::Receiver>(device, [&](const brimapi::Notification &) {
        once.Add();
        selfEnding.reset();  // on the notification thread: returns at once, never called again
    });
    brimapi::Receiver throwing(device, [&](const brimapi::Notification &) {
        thrower.Add();
        throw std::runtime_error("a receiver that throws");
    });
    brimapi::Receiver counting(device, [&](const brimapi::Notification &) { steady.Add(); });

    sim.EmitAll();
    ASSERT_TRUE(steady.WaitFor(kIndicationsWithout0B));
    EXPECT_EQ(thrower.count, kIndicationsWithout0B);
    EXPECT_EQ(once.count, 1);
    EXPECT_EQ(selfEnding, nullptr);
}

TEST(CppInterface, AReceiverEndedOnAnotherThreadWaitsForItsCall) {
    Simulator sim;
    brimapi::Library library;
    brimapi::Device device(L"SIMDEV-0001");
    struct Shared {
        HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<bool> finished{false};
        std::atomic<long> callsAfterEnd{0};
        std::atomic<bool> ended{false};
        std::unique_ptr<brimapi::Receiver> receiver;
        bool finishedWhenEnded = false;
    } shared;
    shared.receiver = std::make_unique<brimapi::Receiver>(device, [&shared](const brimapi::Notification &) {
        if (shared.ended) ++shared.callsAfterEnd;
        SetEvent(shared.entered);
        WaitForSingleObject(shared.release, 10000);
        shared.finished = true;
    });
    sim.EmitAll();
    ASSERT_EQ(WaitForSingleObject(shared.entered, 10000), WAIT_OBJECT_0);

    // Another thread ends the receiver while its first call is held; the
    // call is released only once that thread is on its way.
    HANDLE ender = CreateThread(
        nullptr, 0,
        [](void *p) -> DWORD {
            auto *s = static_cast<Shared *>(p);
            SetEvent(s->release);
            s->receiver.reset();
            s->finishedWhenEnded = s->finished;
            s->ended = true;
            return 0;
        },
        &shared, 0, nullptr);
    ASSERT_NE(ender, nullptr);
    ASSERT_EQ(WaitForSingleObject(ender, 20000), WAIT_OBJECT_0);
    CloseHandle(ender);
    EXPECT_TRUE(shared.finishedWhenEnded);

    // Later notifications reach a receiver that still lives, not the ended one.
    Tally later;
    brimapi::Receiver witness(device, [&](const brimapi::Notification &) { later.Add(); });
    sim.EmitAll();
    ASSERT_TRUE(later.WaitFor(kIndicationsWithout0B));
    EXPECT_EQ(shared.callsAfterEnd, 0);
    CloseHandle(shared.entered);
    CloseHandle(shared.release);
}

TEST(CppInterface, ClosingTheDeviceEndsItsReceivers) {
    Simulator sim;
    brimapi::Library library;
    Tally old;
    brimapi::Receiver outlived;
    {
        brimapi::Device first(L"SIMDEV-0001");
        ASSERT_EQ(brimapi::Receiver::TryRegister(first, [&](const brimapi::Notification &) { old.Add(); }, &outlived),
                  BRIMAPI_S_OK);
        EXPECT_TRUE(outlived);
    }
    // A new handle (its value may be the old one's) starts without receivers.
    brimapi::Device second(L"SIMDEV-0001");
    Tally fresh;
    brimapi::Receiver current(second, [&](const brimapi::Notification &) { fresh.Add(); });
    sim.EmitAll();
    ASSERT_TRUE(fresh.WaitFor(kIndicationsWithout0B));
    EXPECT_EQ(old.count, 0);

    brimapi::Device closed;
    brimapi::Receiver none;
    EXPECT_EQ(brimapi::Receiver::TryRegister(closed, [](const brimapi::Notification &) {}, &none),
              BRIMAPI_E_INVALID_HANDLE);
    EXPECT_FALSE(none);
}
