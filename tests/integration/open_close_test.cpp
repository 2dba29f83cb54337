// Opening and closing a handle against the simulators: the subscriptions in
// order, the rollback of every failed step, and the close's unsubscription
// rule; in both service modes, in-process and (the *Serial suite)
// out-of-process.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "brimapi.h"
#include "sim_session.h"
#include "test_support.h"

using namespace integration;

namespace {

using Call = std::pair<ULONG, ULONG>;  // method, resource
// The order matters: it is the order in which the open subscribes and also the one in which the
// close unsubscribes, and the tests compare whole sequences against it.
const std::vector<ULONG> kAllResources = {0x06, 0x04, 0x0B, 0x0C, 0x10};
// Preset in the output argument before an open that must fail. Finding it unchanged afterwards
// shows that the failed open wrote no handle, not even null.
BRIMAPI_HANDLE const kUntouched = reinterpret_cast<BRIMAPI_HANDLE>(0x5A5A);

// The calls of the listed methods, in log order.
std::vector<Call> Only(const std::vector<LoggedCall> &log, std::initializer_list<ULONG> methods) {
    // The outer loop walks the log, so the result keeps the order of the calls whatever the order
    // of `methods`. Methods not asked for are dropped and so are not constrained by the
    // comparison.
    std::vector<Call> out;
    for (const LoggedCall &c : log)
        for (ULONG m : methods)
            if (c.method == m) out.emplace_back(c.method, c.resource);
    return out;
}

// The tables hold codes as unsigned values, while FailCall takes a LONG. The cast keeps the bits:
// 0x80004005 becomes -2147467259.
LONG Code(uint32_t value) { return static_cast<LONG>(value); }

// The media index and flags the service is given for a media code.
std::pair<ULONG, ULONG> MediaArguments(uint32_t media) {
    // Codes 1 and 2 share index 0 and differ only in the flags, 0x101 against 1. From 2 upwards
    // each doubling of the code raises the index by one, so 16 gives 3.
    switch (media) {
    case 1: return {0, 0x101};
    case 2: return {0, 1};
    case 4: return {1, 1};
    case 8: return {2, 1};
    case 16: return {3, 1};
    default: return {0, 1};
    }
}

// A handle opened and closed once, so that threads the simulator starts on
// first use do not count as the library's.
void WarmUp() {
    // The calls made here land in the simulator's log too, so callers clear or reset it before
    // they check anything. A failed open is passed over here and shows in the caller's own open.
    BRIMAPI_HANDLE h = OpenDefault();
    if (h) BRIMAPI_CloseHandle(h);
}

// Compares the complete call sequences of one open and one close. With countThreads false the
// checks on the library's threads are skipped and the rest stays the same.
void SuccessPath(Apartment apartment, bool countThreads) {
    SimSession sim(ComModel(apartment));
    ASSERT_NE(nullptr, sim.control());
    WarmUp();
    sim.control()->ClearCallLog();

    // Goes in as "any" and comes back as the media code the open settled on, from which the
    // expected ConnectDevice arguments are derived below.
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_OpenHandle(kDefaultDevice, &media, &h));
    ASSERT_NE(nullptr, h);
    if (countThreads) {
        // The queue thread, and in worker mode the service's worker.
        EXPECT_EQ(apartment == Apartment::Mta ? 1u : 2u, LibraryThreads().size());
    }

    const auto open = sim.Calls();
    std::vector<Call> expected = {{kConnectDevice, 0}, {kAdvise, 0}};
    for (ULONG r : kAllResources) {
        expected.emplace_back(kOpenResource, r);
        expected.emplace_back(kEnableResource, r);
    }
    // Open and enable alternate per resource, so the sequence is connect, advise, open 0x06,
    // enable 0x06, open 0x04 and so on: 2 + 5 * 2 = 12 calls.
    EXPECT_EQ(expected, Only(open, {kConnectDevice, kAdvise, kOpenResource, kEnableResource}));
    for (const LoggedCall &c : open) {
        if (c.method == kConnectDevice) {
            EXPECT_EQ(kDefaultDevice, c.text);
            EXPECT_EQ(MediaArguments(media), std::make_pair(c.a1, c.a2)) << "media " << media;
        }
        if (c.method == kOpenResource) EXPECT_EQ(std::make_pair(0xFFFFul, 0xFFFFul), std::make_pair(c.a1, c.a2));
    }

    sim.control()->ClearCallLog();
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    std::vector<Call> closing = {{kUnadvise, 0}};
    // Unsubscribing goes in the same order as subscribing, not in reverse, after the Unadvise and
    // before the two Unbinds: 8 calls in all.
    for (ULONG r : kAllResources) closing.emplace_back(kCloseResource, r);
    closing.emplace_back(kUnbind, 0);
    closing.emplace_back(kUnbind, 0);
    EXPECT_EQ(closing, Only(sim.Calls(), {kUnadvise, kCloseResource, kUnbind}));
    if (countThreads) EXPECT_TRUE(LibraryThreadsEndWithin());
    // The value of a closed handle must be recognised as no longer valid, so a second close gets
    // an error and not a second teardown.
    EXPECT_EQ(BRIMAPI_E_INVALID_HANDLE, BRIMAPI_CloseHandle(h));
}

// One call made to fail during an open. An open from the MTA must return directResult and one from
// the other apartment workerResult; they differ only where the service object cannot be created.
struct StepFailure {
    const char *name;
    ULONG method;
    uint32_t code;
    uint32_t directResult, workerResult;
    bool bound;  // the service binding existed, so its release shows as Unbind
};

const StepFailure kStepFailures[] = {
    {"ConnectDevice 0x3609", kConnectDevice, 0x80043609, BRIMAPI_E_NOT_CONNECTED, BRIMAPI_E_NOT_CONNECTED, true},
    // Translates to 0: still a failed open, and no closed handle handed out.
    {"ConnectDevice 0x3600", kConnectDevice, 0xC0043600, BRIMAPI_E_NOT_CONNECTED, BRIMAPI_E_NOT_CONNECTED, true},
    {"Advise 0x3603", kAdvise, 0x80043603, BRIMAPI_E_SERVICE_03, BRIMAPI_E_SERVICE_03, true},
    {"Advise in the library's range", kAdvise, 0x80100023, 0x80100023, 0x80100023, true},
    {"ConnectDevice untranslatable", kConnectDevice, 0x80040777, BRIMAPI_E_UNEXPECTED, BRIMAPI_E_UNEXPECTED, true},
    // The worker reports a service it could not create as not available.
    {"GetServiceObject", kGetServiceObject, 0x80004005, BRIMAPI_E_UNEXPECTED, BRIMAPI_E_SERVICE_NOT_AVAILABLE,
     false},
};

void StepFailuresRollBack(Apartment apartment, bool countThreads) {
    SimSession sim(ComModel(apartment));
    ASSERT_NE(nullptr, sim.control());
    WarmUp();
    for (const StepFailure &f : kStepFailures) {
        SCOPED_TRACE(f.name);
        // Each row starts from a reset simulator, so neither the calls of the warm-up nor those of
        // the row before count in the checks on the log.
        sim.control()->Reset();
        ASSERT_EQ(S_OK, sim.control()->FailCall(f.method, kAnyValue, kAnyValue, Code(f.code), 1));
            uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = kUntouched;
        EXPECT_EQ(apartment == Apartment::Mta ? f.directResult : f.workerResult,
                  BRIMAPI_OpenHandle(kDefaultDevice, &media, &h));
        EXPECT_EQ(kUntouched, h);
        const auto log = sim.Calls();
        // These failures all come before the first resource is opened, so there is nothing to
        // unsubscribe and the rollback must not try.
        EXPECT_TRUE(Only(log, {kOpenResource, kEnableResource, kCloseResource}).empty());
        EXPECT_EQ(f.bound, !Only(log, {kUnbind}).empty()) << "the service connection is released";
        if (countThreads) EXPECT_TRUE(LibraryThreadsEndWithin());
    }
}

}  // namespace

TEST(OpenClose, SubscribesTheFiveResourcesInOrderAndCloseUndoesThem) {
    for (Apartment a : kBothApartments) {
        RunIn(a, [&] { SuccessPath(a, true); });
    }
}

TEST(OpenClose, FailedFillEndsTheOpenWithItsOwnCodeBeforeAnyServiceCall) {
    struct Case {
        const wchar_t *device;
        uint32_t media;
        uint32_t result;
    } const cases[] = {
        // The device management's own code for a device it does not know.
        {L"SIMDEV-9999", BRIMAPI_MEDIA_ANY, 0x80070490},
        {kDefaultDevice, BRIMAPI_MEDIA_8, BRIMAPI_E_NOT_CONNECTED},  // no such connection
        {kDefaultDevice, 3, BRIMAPI_E_INVALID_PARAMETER},
    };
    for (Apartment a : kBothApartments) {
        RunIn(a, [&] {
            SimSession sim(ComModel(a));
            ASSERT_NE(nullptr, sim.control());
            // The log is checked once after the loop: none of the three cases may leave a call in
            // it, so one that reached the service would show there.
            for (const Case &c : cases) {
                uint32_t media = c.media;
                BRIMAPI_HANDLE h = kUntouched;
                EXPECT_EQ(c.result, BRIMAPI_OpenHandle(c.device, &media, &h));
                EXPECT_EQ(kUntouched, h);
            }
            EXPECT_TRUE(sim.Calls().empty()) << "no service connection was made";
        });
    }
}

TEST(OpenClose, FailedStepIsTranslatedAndTheServiceReleased) {
    for (Apartment a : kBothApartments) {
        RunIn(a, [&] { StepFailuresRollBack(a, true); });
    }
}

TEST(OpenClose, ResourceRefusedAtOpenIsLeftOutOfTheSubscriptionsAndTheClose) {
    for (Apartment a : kBothApartments) {
        RunIn(a, [&] {
            SimSession sim(ComModel(a));
            ASSERT_NE(nullptr, sim.control());
            // A last argument of 0 makes the failure last for all matching calls, where 1 would
            // spend it on the first.
            ASSERT_EQ(S_OK, sim.control()->FailCall(kOpenResource, 0x04, kAnyValue, Code(0x80043606), 0));
            BRIMAPI_HANDLE h = OpenDefault();
            ASSERT_NE(nullptr, h);
            const std::vector<ULONG> four = {0x06, 0x0B, 0x0C, 0x10};
            // The refusal does not end the open: all five resources are tried, four are enabled,
            // and the close later goes through those same four.
            EXPECT_EQ(kAllResources, Resources(sim.Calls(kOpenResource)));
            EXPECT_EQ(four, Resources(sim.Calls(kEnableResource)));
            sim.control()->ClearCallLog();
            EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
            EXPECT_EQ(four, Resources(sim.Calls(kCloseResource)));
        });
    }
}

TEST(OpenClose, EveryEnableFailingFailsTheOpenWithTheLastTranslationAndNoThread) {
    for (Apartment a : kBothApartments) {
        RunIn(a, [&] {
            SimSession sim(ComModel(a));
            ASSERT_NE(nullptr, sim.control());
            WarmUp();
            sim.control()->Reset();
            // Resource 0x10 comes last; the others fail with another code.
            ASSERT_EQ(S_OK, sim.control()->FailCall(kEnableResource, 0x10, kAnyValue, Code(0x80043603), 0));
            // This rule matches resource 0x10 as well, so the expected result relies on the
            // narrower rule, set before it, deciding for that resource.
            ASSERT_EQ(S_OK, sim.control()->FailCall(kEnableResource, kAnyValue, kAnyValue, Code(0x80043606), 0));
                    uint32_t media = BRIMAPI_MEDIA_ANY;
            BRIMAPI_HANDLE h = kUntouched;
            EXPECT_EQ(BRIMAPI_E_SERVICE_03, BRIMAPI_OpenHandle(kDefaultDevice, &media, &h));
            EXPECT_EQ(kUntouched, h);
            // A failed enable does not stop the loop, so all five are tried, and the open reports
            // the failure of the last one, 0x10, and not that of the first.
            EXPECT_EQ(kAllResources, Resources(sim.Calls(kEnableResource)));
            EXPECT_TRUE(sim.Calls(kCloseResource).empty()) << "nothing was subscribed";
            EXPECT_FALSE(sim.Calls(kUnbind).empty()) << "the service connection is released";
            EXPECT_TRUE(LibraryThreadsEndWithin()) << "no queue thread, no worker";
        });
    }
}

TEST(OpenClose, CloseStopsUnsubscribingAtAnEndingAnswer) {
    // `closed` lists the resources whose close was attempted, including the one that got the
    // ending answer: an ending answer at 0x0B gives 0x06, 0x04, 0x0B and leaves out 0x0C and 0x10.
    struct Case {
        const char *name;
        ULONG resource;
        uint32_t code;
        ULONG times;
        uint32_t result;
        std::vector<ULONG> closed;
    } const cases[] = {
        {"0x80200008 first", kAnyValue, 0x80200008, 1, BRIMAPI_S_OK, {0x06}},
        {"0x80100022 first", kAnyValue, 0x80100022, 1, BRIMAPI_S_OK, {0x06}},
        {"0x80200005 at 0x0B", 0x0B, 0x80200005, 1, BRIMAPI_S_OK, {0x06, 0x04, 0x0B}},
        {"another failure for every entry", kAnyValue, 0x80004005, 0, 0x80004005, kAllResources},
        {"another failure for the first only", kAnyValue, 0x80004005, 1, BRIMAPI_S_OK, kAllResources},
    };
    for (Apartment a : kBothApartments) {
        RunIn(a, [&] {
            SimSession sim(ComModel(a));
            ASSERT_NE(nullptr, sim.control());
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                sim.control()->Reset();
                BRIMAPI_HANDLE h = OpenDefault();
                ASSERT_NE(nullptr, h);
                // Set up only after the open has succeeded, and followed by clearing the log, so
                // that the checks see the calls of the close alone.
                ASSERT_EQ(S_OK, sim.control()->FailCall(kCloseResource, c.resource, kAnyValue, Code(c.code), c.times));
                sim.control()->ClearCallLog();
                // An ending answer stops the loop but still counts as success. Any other failure
                // lets the loop go on; it is returned, untranslated, when every entry fails, but
                // not when only the first does.
                EXPECT_EQ(c.result, BRIMAPI_CloseHandle(h));
                EXPECT_EQ(c.closed, Resources(sim.Calls(kCloseResource)));
                EXPECT_EQ(2u, sim.Calls(kUnbind).size()) << "disconnected and released all the same";
            }
        });
    }
}

TEST(OpenCloseSerial, OutOfProcessServiceOpensClosesAndRollsBack) {
    UseOutOfProcessService();
    for (Apartment a : kBothApartments) {
        RunIn(a, [&] {
            // The thread checks are off in this mode, while the results and call sequences must be
            // the same as with the service in-process.
            SuccessPath(a, false);
            StepFailuresRollBack(a, false);
        });
    }
}
