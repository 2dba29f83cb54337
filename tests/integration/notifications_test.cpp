// Indications from the simulated device to the application's receivers:
// every id and the service event, objects before callbacks by ascending
// address, on the handle's queue thread, each once; receivers that fault or
// change the registrations; the 0x0B registration list the device is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "brimapi.h"
#include "receivers.h"
#include "sim_session.h"
#include "test_support.h"

using namespace integration;
using testing_support::Hex;
using testing_support::ToHex;

namespace {

// The simulator's numbered indications, in the order EmitNumbered(0, 12)
// emits them, with the size of each record.
struct Indication {
    uint32_t id, size;
};
// The row index is the notification number in the order check below, so the rows must keep the
// order of emission. These 12 rows and the service event that follows make 13 notifications.
const Indication kIndications[12] = {
    {0x6FE, 8},  {0x6FF, 16}, {0xBFD, 12}, {0xBFE, 12}, {0xBFF, 24}, {0x4F7, 8},
    {0x4FA, 40}, {0x4FC, 12}, {0x4FD, 12}, {0x4FE, 12}, {0x4FF, 40}, {0x10FF, 16},
};

// Registers the three ids of the table whose high byte is 0x0B. A failed registration is only
// recorded as a test failure and the handle still comes back, so the caller has to close it; null
// means the open itself failed.
BRIMAPI_HANDLE OpenForIndications() {
    BRIMAPI_HANDLE h = OpenDefault();
    if (!h) return h;
    // The device sends resource 0x0B indications only of registered types.
    for (uint32_t id : {0x0BFDu, 0x0BFEu, 0x0BFFu})
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, id));
    return h;
}

// Plays the whole table and the service event to one object and two callbacks, then checks the
// journal in groups of three entries, one group per notification. It opens its own session and
// handle, so it can run once per apartment and per service mode.
void EveryIndicationReachesEveryReceiverInOrder(Apartment apartment) {
    SimSession sim(ComModel(apartment));
    ASSERT_NE(nullptr, sim.control());
    Journal &journal = Journal::Get();
    journal.Clear();
    BRIMAPI_HANDLE h = OpenForIndications();
    ASSERT_NE(nullptr, h);
    // Taken while the handle is open and before anything is emitted, so a match further down shows
    // that delivery ran on a thread that already existed then.
    const std::set<DWORD> libraryThreads = LibraryThreads();

    JournalObject object(kObject);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationIF(h, BRIMAPI_NTF_REGISTER, object.get()));
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, CallbackA));
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, CallbackB));
    // The linker decides which callback has the lower address, so the expected order is worked out
    // at run time. The order of registration, A then B, must not matter.
    const bool aFirst = reinterpret_cast<uintptr_t>(CallbackA) < reinterpret_cast<uintptr_t>(CallbackB);
    const int lower = aFirst ? kCallbackA : kCallbackB, higher = aFirst ? kCallbackB : kCallbackA;

    ULONG first = 0;
    // `first` receives the sequence number of the first record, and record n of this run carries
    // first + n. The checks below depend on that to tell one emission from another.
    ASSERT_EQ(S_OK, sim.control()->EmitNumbered(0, 12, &first));
    ASSERT_EQ(S_OK, sim.control()->EmitServiceEvent());
    ASSERT_TRUE(journal.WaitFor(13 * 3));
    // WaitFor returns as soon as the 39th entry is in (13 notifications for 3 receivers), so it
    // cannot show a surplus. Idling and closing before the journal is read lets the exact count
    // catch a receiver that was called twice.
    ASSERT_EQ(S_OK, sim.control()->WaitIdle(10000));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));

    const auto entries = journal.Entries();
    ASSERT_EQ(13u * 3, entries.size()) << "each receiver once per notification";
    const DWORD deliveryThread = entries[0].thread;
    EXPECT_NE(GetCurrentThreadId(), deliveryThread);
    EXPECT_TRUE(libraryThreads.count(deliveryThread)) << "delivered on a thread of the library";
    for (size_t n = 0; n < 13; ++n) {
        SCOPED_TRACE("notification " + std::to_string(n));
        // The three entries of notification n lie next to each other: n = 2 covers entries 6, 7
        // and 8. This holds only if no receiver gets the next notification before all three had
        // the current one.
        const Delivery *d = &entries[n * 3];
        EXPECT_EQ(kObject, d[0].receiver);
        EXPECT_EQ(lower, d[1].receiver);
        EXPECT_EQ(higher, d[2].receiver);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(deliveryThread, d[i].thread);
        if (n < 12) {
            const Indication &ind = kIndications[n];
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(BRIMAPI_NTF_MESSAGE, d[i].kind);
                EXPECT_EQ(ind.id, d[i].id);
                EXPECT_EQ(ind.size, d[i].size);
                // With first = 100, row 1 (0x6FF) must carry 101, while row 6 (0x4FA) must give 2
                // whatever the sequence number, because its probe reads the item count.
                EXPECT_EQ(ExpectedProbe(ind.id, first + static_cast<uint32_t>(n)), d[i].value) << std::hex << ind.id;
            }
            // Only the callbacks are checked for the handle. The object's methods are not passed
            // one, so its entries hold null there.
            EXPECT_EQ(h, d[1].handle);
            EXPECT_EQ(h, d[2].handle);
        } else {
            // The object gets a record with id 2 and size 0; callbacks null.
            EXPECT_EQ(BRIMAPI_NTF_SERVICE_EVENT, d[0].kind);
            EXPECT_TRUE(d[0].hasRecord);
            EXPECT_EQ(BRIMAPI_SERVICE_EVENT_ID, d[0].id);
            EXPECT_EQ(0u, d[0].size);
            for (int i = 1; i < 3; ++i) {
                EXPECT_EQ(BRIMAPI_NTF_SERVICE_EVENT, d[i].kind);
                EXPECT_FALSE(d[i].hasRecord);
            }
        }
    }
}

volatile LONG g_faults = 0;
// Counts before it faults, since control does not come back past the write. The volatile target
// keeps the compiler from dropping the store through null.
void BRIMAPI_CALL FaultingLow(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {
    InterlockedIncrement(&g_faults);
    *static_cast<volatile int *>(nullptr) = 1;
}
// Storing 2 where FaultingLow stores 1 makes the two bodies differ, so the linker's folding of
// identical functions cannot give both the same address.
void BRIMAPI_CALL FaultingHigh(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {
    InterlockedIncrement(&g_faults);
    *static_cast<volatile int *>(nullptr) = 2;
}

// A receiver that changes the registrations of its own handle while it is
// being called, on its first call only.
BRIMAPI_HANDLE g_handle = nullptr;
volatile LONG g_changes = 0;
JournalObject *g_secondObject = nullptr;
// Journals itself as kCallbackA, so that id in the entries means this function and not CallbackA.
// On its first call it swaps CallbackB for CallbackC, while the delivery that called it is still
// under way.
void BRIMAPI_CALL ChangingCallback(BRIMAPI_HANDLE h, uint32_t kind, RecordHeader *record) {
    Note(kCallbackA, h, kind, record);
    // InterlockedIncrement returns the new value, so only the first call sees 1 and goes on to
    // change the registrations.
    if (InterlockedIncrement(&g_changes) != 1) return;
    BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_UNREGISTER, CallbackB);
    BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, CallbackC);
}
// Hook of the first object: once its call is in the journal, it takes itself off the handle and
// puts the second object on. A hook is passed only the object, so the handle and the successor
// come from globals that must be set before the first delivery.
void ObjectHandsOver(JournalObject *self) {
    if (self->receiver != kObject) return;
    BRIMAPI_RegisterNotificationIF(g_handle, BRIMAPI_NTF_UNREGISTER, self->get());
    BRIMAPI_RegisterNotificationIF(g_handle, BRIMAPI_NTF_REGISTER, g_secondObject->get());
}

// Picks the entries of one notification by its sequence number. This works for ids whose probe is
// the full sequence number, such as 0x6FF. The set drops order and repeats, so the caller checks
// the number of entries separately.
std::set<int> ReceiversOf(const std::vector<Delivery> &entries, uint32_t value) {
    std::set<int> who;
    for (const Delivery &d : entries)
        if (d.value == value) who.insert(d.receiver);
    return who;
}

struct RegistrationStep {
    uint32_t action, id;
    uint32_t result;
    const char *body;  // the registration request sent, or null for none
};

// Runs the steps in order on one handle. The registrations add up, so the expected body of a step
// depends on all the steps and calls before it; moving or removing a row changes the bodies after
// it.
void RegistrationSteps(SimSession &sim, BRIMAPI_HANDLE h, const std::vector<RegistrationStep> &steps) {
    for (const RegistrationStep &s : steps) {
        SCOPED_TRACE(testing::Message() << "action 0x" << std::hex << s.action << " id 0x" << s.id);
        // The log is emptied before each step, so a send found afterwards belongs to this step
        // alone.
        sim.control()->ClearCallLog();
        EXPECT_EQ(s.result, BRIMAPI_RegisterNotification(h, s.action, s.id));
        const auto sends = sim.Calls(kSend);
        if (!s.body) {
            EXPECT_TRUE(sends.empty());
            continue;
        }
        ASSERT_EQ(1u, sends.size());
        EXPECT_EQ(0x0Bu, sends[0].resource);
        EXPECT_EQ(0u, sends[0].a1);
        EXPECT_EQ(1u, sends[0].a2);
        EXPECT_EQ(0u, sends[0].a3);
        // Both sides pass through ToHex, so the spacing in the table does not matter and a
        // mismatch is printed as readable hex.
        EXPECT_EQ(ToHex(Hex(s.body)), ToHex(sends[0].body));
    }
}

}  // namespace

TEST(Notifications, EveryIndicationAndTheServiceEventReachObjectThenCallbacksOnTheQueueThread) {
    for (Apartment a : kBothApartments) RunIn(a, [&] { EveryIndicationReachesEveryReceiverInOrder(a); });
}

TEST(Notifications, CallbacksThatFaultOnEveryCallDoNotStopTheOthers) {
    RunIn(Apartment::Mta, [] {
        SimSession sim;
        ASSERT_NE(nullptr, sim.control());
        // The journal is shared by the whole process, so entries of earlier tests have to go
        // before the counts below can be exact.
        Journal::Get().Clear();
        BRIMAPI_HANDLE h = OpenDefault();
        ASSERT_NE(nullptr, h);
        JournalObject object(kObject);
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationIF(h, BRIMAPI_NTF_REGISTER, object.get()));
        // Faulting callbacks on both sides of the good one, whatever the addresses.
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, FaultingLow));
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, CallbackA));
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, FaultingHigh));
        ULONG first = 0;
        // Five indications and the service event make 6 notifications. The object and CallbackA
        // journal 12 entries between them, and the two faulting callbacks add 12 to g_faults.
        ASSERT_EQ(S_OK, sim.control()->EmitNumbered(0x6FF, 5, &first));
        ASSERT_EQ(S_OK, sim.control()->EmitServiceEvent());
        EXPECT_TRUE(Journal::Get().WaitFor(12));
        // The wait counts journal entries only. If a faulting callback has the highest address,
        // its last call comes after the twelfth entry, so the totals are read after the close.
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        const auto entries = Journal::Get().Entries();
        EXPECT_EQ(12u, entries.size());
        std::vector<int> order;
        for (const Delivery &d : entries) order.push_back(d.receiver);
        std::vector<int> expected;
        for (int n = 0; n < 6; ++n) {
            expected.push_back(kObject);
            expected.push_back(kCallbackA);
        }
        EXPECT_EQ(expected, order);
        EXPECT_EQ(12, g_faults) << "each faulting callback still got every notification";
    });
}

TEST(Notifications, ReceiversChangingRegistrationsDuringDeliveryTakeEffectWithTheNext) {
    RunIn(Apartment::Mta, [] {
        SimSession sim;
        ASSERT_NE(nullptr, sim.control());
        Journal::Get().Clear();
        g_handle = OpenDefault();
        ASSERT_NE(nullptr, g_handle);
        JournalObject object(kObject), second(kObject2);
        // The hook and g_secondObject are set before the object is registered, because the hook
        // uses both during the first delivery.
        object.hook = ObjectHandsOver;
        g_secondObject = &second;
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationIF(g_handle, BRIMAPI_NTF_REGISTER, object.get()));
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(g_handle, BRIMAPI_NTF_REGISTER, ChangingCallback));
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(g_handle, BRIMAPI_NTF_REGISTER, CallbackB));
        ULONG first = 0;
        // Both records have id 0x6FF, whose probe is the whole sequence number, so `first` and
        // first + 1 separate the two rounds. Three receivers in each round give the 6 entries
        // awaited.
        ASSERT_EQ(S_OK, sim.control()->EmitNumbered(0x6FF, 2, &first));
        EXPECT_TRUE(Journal::Get().WaitFor(6));
        ASSERT_EQ(S_OK, sim.control()->WaitIdle(10000));
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(g_handle));
        const auto entries = Journal::Get().Entries();
        EXPECT_EQ(6u, entries.size());
        // The sets as they stood when each notification began.
        EXPECT_EQ((std::set<int>{kObject, kCallbackA, kCallbackB}), ReceiversOf(entries, first));
        // The object was replaced by the second one and CallbackB by CallbackC, while
        // ChangingCallback stays and shows as kCallbackA both times. Sets are compared because the
        // address order of these callbacks is not fixed.
        EXPECT_EQ((std::set<int>{kObject2, kCallbackA, kCallbackC}), ReceiversOf(entries, first + 1));
    });
}

TEST(Notifications, RegistrationSendsTheWholeListOfTypesAndNothingElse) {
    for (Apartment a : kBothApartments) {
        RunIn(a, [&] {
            SimSession sim(ComModel(a));
            ASSERT_NE(nullptr, sim.control());
            BRIMAPI_HANDLE h = OpenDefault();
            ASSERT_NE(nullptr, h);
            // Each list is a count followed by the low bytes of the registered ids. Registering
            // 0x04FE sends nothing, and neither does an unregistration, yet 0x0BFD is dropped: the
            // last list has two types, FE and FF, where keeping FD would have made three.
            RegistrationSteps(sim, h,
                              {
                                  {BRIMAPI_NTF_REGISTER, 0x0BFD, BRIMAPI_S_OK, "00 01 00 FF 00 08 01 FD 00 00"},
                                  {BRIMAPI_NTF_REGISTER, 0x0BFE, BRIMAPI_S_OK, "00 01 00 FF 00 08 02 FD FE 00"},
                                  {BRIMAPI_NTF_REGISTER, 0x04FE, BRIMAPI_S_OK, nullptr},
                                  {BRIMAPI_NTF_UNREGISTER, 0x0BFD, BRIMAPI_S_OK, nullptr},
                                  {BRIMAPI_NTF_UNREGISTER, 0x0B77, BRIMAPI_S_OK, nullptr},
                                  {0x30, 0x0BFD, BRIMAPI_S_OK, nullptr},
                                  // Bits 16 to 31 are not looked at.
                                  {BRIMAPI_NTF_REGISTER, 0x12340BFF, BRIMAPI_S_OK, "00 01 00 FF 00 08 02 FE FF 00"},
                              });
            // A refused registration reports the service's code untranslated;
            // the type stays registered and goes out with the next one.
            ASSERT_EQ(S_OK, sim.control()->FailCall(kSend, 0x0B, 0, static_cast<LONG>(0x80043603), 1));
            // The injected failure hits the first step, whose list of three is sent all the same.
            // In the second, 01 is registered last but stands first among four, so the list is
            // ordered by type and not by time of registration.
            RegistrationSteps(sim, h,
                              {
                                  {BRIMAPI_NTF_REGISTER, 0x0BFD, 0x80043603, "00 01 00 FF 00 08 03 FD FE FF"},
                                  {BRIMAPI_NTF_REGISTER, 0x0B01, BRIMAPI_S_OK,
                                   "00 01 00 FF 00 0C 04 01 FD FE FF 00 00 00"},
                              });
            EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        });
    }
}

TEST(Notifications, MoreThanEightTypesGoOutInTheLongerListUpTo255) {
    RunIn(Apartment::Mta, [] {
        SimSession sim;
        ASSERT_NE(nullptr, sim.control());
        Journal::Get().Clear();
        BRIMAPI_HANDLE h = OpenDefault();
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, CallbackA));
        // Eight types first; the device's own 0xFD, 0xFE and 0xFF come ninth to eleventh.
        for (uint32_t t = 0; t < 8; ++t) ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0x0B00 | t));
        RegistrationSteps(sim, h,
                          {
                              {BRIMAPI_NTF_REGISTER, 0x0BFD, BRIMAPI_S_OK, "00 01 00 FF 00 10 09 00 01 02 03 04 05 06 07 FD 00 00"},
                              {BRIMAPI_NTF_REGISTER, 0x0BFE, BRIMAPI_S_OK, "00 01 00 FF 00 10 0A 00 01 02 03 04 05 06 07 FD FE 00"},
                              {BRIMAPI_NTF_REGISTER, 0x0BFF, BRIMAPI_S_OK,
                               "00 01 00 FF 00 10 0B 00 01 02 03 04 05 06 07 FD FE FF"},
                          });
        // The device took the whole list: it sends the eleventh type.
        ULONG first = 0;
        ASSERT_EQ(S_OK, sim.control()->EmitNumbered(0x0BFF, 1, &first));
        ASSERT_TRUE(Journal::Get().WaitFor(1));
        EXPECT_EQ(BRIMAPI_MSG_0BFF, Journal::Get().Entries()[0].id);

        // Up to 255 types, the most the one-byte count can carry; the 256th
        // is refused and nothing is sent.
        for (uint32_t t = 8; t < 0xFB; ++t)
            ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0x0B00 | t));
        // The closing FF is the count, 255. The loop then adds each byte value but FC, 256 - 1 =
        // 255 types. Before the steps run, 8 + 243 + 3 = 254 types are registered, and the first
        // step adds FB as the 255th.
        std::string all = "00 01 00 FF 01 04 FF";
        for (uint32_t t = 0; t < 0x100; ++t)
            if (t != 0xFC) all += " " + ToHex(std::vector<uint8_t>{static_cast<uint8_t>(t)});
        // The last step registers a type that is already listed. It sends the same 255 types
        // again, which shows that a repeat takes no new place and that the refused 0x0BFC left the
        // list as it was.
        RegistrationSteps(sim, h,
                          {
                              {BRIMAPI_NTF_REGISTER, 0x0BFB, BRIMAPI_S_OK, all.c_str()},
                              {BRIMAPI_NTF_REGISTER, 0x0BFC, BRIMAPI_E_INVALID_PARAMETER, nullptr},
                              {BRIMAPI_NTF_REGISTER, 0x0B10, BRIMAPI_S_OK, all.c_str()},
                          });
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    });
}

TEST(NotificationsSerial, OutOfProcessServiceDeliversEveryIndicationInOrder) {
    // Switched once, ahead of both runs, so the sessions made inside the helper start with the
    // service out of process.
    UseOutOfProcessService();
    for (Apartment a : kBothApartments) RunIn(a, [&] { EveryIndicationReachesEveryReceiverInOrder(a); });
}

namespace {

volatile LONG g_unaskedBFD = 0;
volatile LONG g_markers = 0;
void BRIMAPI_CALL CountsBFDAndMarkers(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *record) {
    if (kind != BRIMAPI_NTF_MESSAGE || record == nullptr) return;
    if (record->id == BRIMAPI_MSG_0BFD) InterlockedIncrement(&g_unaskedBFD);
    if (record->id == BRIMAPI_MSG_06FF) InterlockedIncrement(&g_markers);
}

}  // namespace

// Registration tells the device what to send; the library delivers what the
// device sends. A 0x0BFD indication the device sends unasked (no
// registration yet) reaches the receivers; once its unregistration has
// returned, none is delivered on that handle (the device, not told until the
// next registration, may go on sending it); registered again, it is
// delivered again. Each phase ends with a 0x6FF marker that the queue
// delivers after the phase's 0x0BFD, so its count is final then.
TEST(Notifications, A0x0BIndicationSentUnaskedIsDeliveredButNotAfterItsUnregistrationUntilRegisteredAgain) {
    for (Apartment a : kBothApartments) {
        RunIn(a, [&] {
            SimSession sim(ComModel(a));
            ASSERT_NE(nullptr, sim.control());
            BRIMAPI_HANDLE h = OpenDefault();
            ASSERT_NE(nullptr, h);
            InterlockedExchange(&g_unaskedBFD, 0);
            InterlockedExchange(&g_markers, 0);
            ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, CountsBFDAndMarkers));
            struct Phase {
                const char *name;
                uint32_t action;  // 0: no registration call
                LONG expected;    // 0x0BFD deliveries after the phase
            } phases[] = {
                {"sent unasked, never registered", 0, 1},
                {"after its unregistration returned", BRIMAPI_NTF_UNREGISTER, 1},
                {"a second time after the unregistration", 0, 1},
                {"registered again", BRIMAPI_NTF_REGISTER, 2},
            };
            LONG markers = 0;
            for (const Phase &phase : phases) {
                SCOPED_TRACE(phase.name);
                if (phase.action != 0)
                    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotification(h, phase.action, 0x0BFD));
                VARIANT body;
                SetBytes(Hex("00 01 00 07 00 08 01 02 00 00"), &body);
                ASSERT_EQ(S_OK, sim.control()->EmitIndication(0x0B, 0xFD, &body));
                VariantClear(&body);
                ULONG first = 0;
                ASSERT_EQ(S_OK, sim.control()->EmitNumbered(0x6FF, 1, &first));
                ++markers;
                for (int i = 0; i < 2000 && InterlockedCompareExchange(&g_markers, 0, 0) < markers; ++i) Sleep(5);
                ASSERT_EQ(markers, g_markers) << "the marker was delivered";
                EXPECT_EQ(phase.expected, g_unaskedBFD);
            }
            EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        });
    }
}
