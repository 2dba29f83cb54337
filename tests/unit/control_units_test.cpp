// Pieces of the control object that need no device: the service-code
// translation, the receiver sets and the event sink's relay.
#include <gtest/gtest.h>

#include <cstdint>

#include "brim_service.h"
#include "control/notification_base.h"
#include "control/service_codes.h"
#include "control/sink_relay.h"

using namespace brim;

// The mapping is many to one, so a result cannot be traced back to its service code: 0x80043601,
// 0x80043608 and 0x80043609 all become 0x80200001. 0xC0FF3603 shares only its low 16 bits with
// 0x80043603 and still gets the same 0x80200003. Codes that are neither known nor in the library's
// own range, such as 0x80004005 and 0x800FFFFF, end at 0x80100010.
TEST(ServiceCodes, TranslationTable) {
    struct Case {
        uint32_t code, expected;
    } cases[] = {
        {0x80043600, 0x00000000}, {0x80043601, 0x80200001}, {0x80043602, 0x80200008},
        {0x80043603, 0x80200003}, {0x80043604, 0x80200000}, {0x80043605, 0x80200008},
        {0x80043606, 0x80200005}, {0x80043607, 0x80200003}, {0x80043608, 0x80200001},
        {0x80043609, 0x80200001}, {0x8004360A, 0x80100011}, {0x8004360B, 0x80200002},
        {0x8004360C, 0x80100004}, {0x8004360D, 0x80100004}, {0x8004360E, 0x8020000E},
        {0x8004360F, 0x80100010}, {0x80004005, 0x80100010}, {0xC0FF3603, 0x80200003},
        // The library's own range passes unchanged, up to but not reaching 0x80900000.
        {0x80100000, 0x80100000}, {0x80100013, 0x80100013}, {0x808FFFFF, 0x808FFFFF},
        {0x80900000, 0x80100010}, {0x800FFFFF, 0x80100010},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code);
        EXPECT_EQ(c.expected, static_cast<uint32_t>(TranslateServiceCode(static_cast<HRESULT>(c.code))));
    }
}

// The second argument is a fallback, used only where the first translates to success. 0x80043600
// translates to 0, so the fallback comes back; 0x80043603 translates to 0x80200003, and the
// fallback 0x80100010 is ignored.
TEST(ServiceCodes, AFailureNeverReadsAsSuccess) {
    EXPECT_EQ(HRESULT(0x80100010), ServiceFailure(HRESULT(0x80043600), HRESULT(0x80100010)));
    EXPECT_EQ(HRESULT(0x80200001), ServiceFailure(HRESULT(0x80043600), HRESULT(0x80200001)));
    EXPECT_EQ(HRESULT(0x80200003), ServiceFailure(HRESULT(0x80043603), HRESULT(0x80100010)));
}

namespace {

// Never called here. The tests tell CallbackA and CallbackB apart by address alone, so they must
// remain two distinct functions.
void BRIMAPI_CALL CallbackA(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {}

class Receivers : public CNotificationBase {
public:
    using CNotificationBase::BeginDeliveryRun;
    using CNotificationBase::CallbacksSnapshot;
    using CNotificationBase::ChangeWaiting;
    using CNotificationBase::DeliveryScope;
    using CNotificationBase::EndDeliveryRun;
    using CNotificationBase::LetChangesIn;
    using CNotificationBase::ObjectsSnapshot;
};

void BRIMAPI_CALL CallbackB(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {}

}  // namespace

TEST(NotificationBase, RegistrationIsASetAndActionsAreChecked) {
    Receivers r;
    EXPECT_EQ(S_OK, r.ChangeCallback(BRIMAPI_NTF_REGISTER, CallbackA));
    // Registering twice succeeds but adds no second entry and no count, so the single
    // unregistration below already empties the set.
    EXPECT_EQ(S_OK, r.ChangeCallback(BRIMAPI_NTF_REGISTER, CallbackA));
    EXPECT_EQ(1u, r.CallbacksSnapshot().size());
    EXPECT_EQ(S_OK, r.ChangeCallback(BRIMAPI_NTF_UNREGISTER, CallbackA));
    EXPECT_TRUE(r.CallbacksSnapshot().empty());
    EXPECT_EQ(S_OK, r.ChangeCallback(BRIMAPI_NTF_UNREGISTER, CallbackA));  // never registered

    EXPECT_EQ(HRESULT(BRIMAPI_E_INVALID_PARAMETER), r.ChangeCallback(BRIMAPI_NTF_REGISTER, nullptr));
    // 0x30 is refused as an action even though the callback is valid; a null receiver is refused
    // for either action.
    EXPECT_EQ(HRESULT(BRIMAPI_E_INVALID_PARAMETER), r.ChangeCallback(0x30, CallbackA));
    EXPECT_EQ(HRESULT(BRIMAPI_E_INVALID_PARAMETER), r.ChangeObject(BRIMAPI_NTF_UNREGISTER, nullptr));

    IBrimNotifyVtbl table = {};
    // Elements of one array have a defined address order. They are registered in reverse, so an
    // ascending snapshot cannot just be the order of registration.
    IBrimNotify objects[2] = {{&table}, {&table}};
    EXPECT_EQ(S_OK, r.ChangeObject(BRIMAPI_NTF_REGISTER, &objects[1]));
    EXPECT_EQ(S_OK, r.ChangeObject(BRIMAPI_NTF_REGISTER, &objects[0]));
    auto snapshot = r.ObjectsSnapshot();
    ASSERT_EQ(2u, snapshot.size());
    EXPECT_EQ(&objects[0], snapshot[0]);  // ascending addresses
    EXPECT_EQ(&objects[1], snapshot[1]);
}

namespace {
DWORD WINAPI RegisterCallbackB(void *receivers) {
    static_cast<Receivers *>(receivers)->ChangeCallback(BRIMAPI_NTF_REGISTER, CallbackB);
    return 0;
}
}  // namespace

// A run of deliveries holds the lock from one notification to the next; a
// registration on another thread waits for the notification in progress
// only, and the next notification of the run sees it.
TEST(NotificationBase, ARegistrationWaitingDuringARunGetsInBetweenTwoNotifications) {
    Receivers r;
    ASSERT_EQ(S_OK, r.ChangeCallback(BRIMAPI_NTF_REGISTER, CallbackA));
    r.BeginDeliveryRun();
    r.LetChangesIn();  // none waits: the run keeps the lock, nothing changes
    EXPECT_EQ(1u, r.CallbacksSnapshot().size());

    HANDLE registering = CreateThread(nullptr, 0, RegisterCallbackB, &r, 0, nullptr);
    bool announced = false;
    for (int i = 0; i < 10000 && !(announced = r.ChangeWaiting()); ++i) Sleep(1);
    ASSERT_TRUE(announced);
    // The run holds the lock: the registration cannot have got in.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(registering, 0));
    r.LetChangesIn();  // between two notifications
    {
        Receivers::DeliveryScope next(r);
        EXPECT_EQ(2u, next.Callbacks().size());
    }
    r.EndDeliveryRun();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(registering, 10000));
    CloseHandle(registering);
    EXPECT_FALSE(r.ChangeWaiting());
}

TEST(NotificationBase, ChangesDuringADeliveryReachTheNextOne) {
    Receivers r;
    ASSERT_EQ(S_OK, r.ChangeCallback(BRIMAPI_NTF_REGISTER, CallbackA));
    {
        // The scope takes its list of receivers when it is built. Changes made while it lives come
        // from the same thread, so they must return without waiting for the delivery to end.
        Receivers::DeliveryScope delivery(r);
        ASSERT_EQ(1u, delivery.Callbacks().size());
        // A receiver registering and unregistering on its own handle.
        EXPECT_EQ(S_OK, r.ChangeCallback(BRIMAPI_NTF_REGISTER, CallbackB));
        EXPECT_EQ(S_OK, r.ChangeCallback(BRIMAPI_NTF_UNREGISTER, CallbackA));
        // By now the set holds only CallbackB, which is also one entry. The size alone would not
        // tell the old list from the new one, hence the pointer comparison that follows.
        ASSERT_EQ(1u, delivery.Callbacks().size());
        EXPECT_EQ(CallbackA, delivery.Callbacks()[0]);
    }
    Receivers::DeliveryScope next(r);
    ASSERT_EQ(1u, next.Callbacks().size());
    EXPECT_EQ(CallbackB, next.Callbacks()[0]);
    EXPECT_TRUE(next.Objects().empty());
}


namespace {
class CountingSink final : public CSinkTarget {
public:
    HRESULT OnMessage(ULONG, USHORT, USHORT, VARIANT *) override {
        // The odd result 0x1234 differs from the S_OK a detached relay returns, so the caller can
        // see whether the target answered.
        ++messages;
        return HRESULT(0x1234);
    }
    HRESULT OnOtherEvent(ULONG) override { return S_OK; }
    HRESULT OnServiceEvent() override {
        ++serviceEvents;
        return S_OK;
    }
    int messages = 0;
    int serviceEvents = 0;
};
}  // namespace

TEST(SinkRelay, ForwardsUntilDetachedAndOutlivesItsTarget) {
    auto *target = new CountingSink();
    auto *relay = new CSinkRelay(target);
    IBrimServiceEvents *held = nullptr;  // what the service keeps
    // The relay starts with its creator's reference and this call adds a second one, which is why
    // the releases at the end return 1 and then 0.
    ASSERT_EQ(S_OK, relay->QueryInterface(IID_IBrimServiceEvents, reinterpret_cast<void **>(&held)));

    EXPECT_EQ(HRESULT(0x1234), held->OnMessage(0, 0x06, 0xFF, nullptr));
    EXPECT_EQ(S_OK, held->OnServiceEvent());
    EXPECT_EQ(1, target->messages);
    EXPECT_EQ(1, target->serviceEvents);

    // Detaching has to come before the delete: held still points to the relay, which would
    // otherwise forward the next event to a destroyed target.
    relay->Detach();
    delete target;  // the control object goes; the service still holds the relay
    EXPECT_EQ(S_OK, held->OnMessage(0, 0x06, 0xFF, nullptr));
    EXPECT_EQ(S_OK, held->OnServiceEvent());
    EXPECT_EQ(1u, relay->Release());  // the creator's reference
    EXPECT_EQ(0u, held->Release());   // the last one frees the relay
}

namespace {
// A target whose message event holds until told to go on.
class HeldSink final : public CSinkTarget {
public:
    HRESULT OnMessage(ULONG, USHORT, USHORT, VARIANT *) override {
        SetEvent(entered);
        WaitForSingleObject(proceed, INFINITE);
        InterlockedIncrement(&messages);
        return S_OK;
    }
    HRESULT OnOtherEvent(ULONG) override { return S_OK; }
    HRESULT OnServiceEvent() override { return S_OK; }
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE proceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    volatile LONG messages = 0;
    ~HeldSink() {
        CloseHandle(entered);
        CloseHandle(proceed);
    }
};

DWORD WINAPI SendOneMessage(void *relay) {
    static_cast<CSinkRelay *>(relay)->OnMessage(0, 0x04, 0xFA, nullptr);
    return 0;
}

DWORD WINAPI DetachRelay(void *relay) {
    static_cast<CSinkRelay *>(relay)->Detach();
    return 0;
}
}  // namespace

TEST(SinkRelay, DetachWaitsForTheEventInProgressAndNoneReachesTheTargetAfter) {
    HeldSink target;
    auto *relay = new CSinkRelay(&target);
    HANDLE event = CreateThread(nullptr, 0, SendOneMessage, relay, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(target.entered, 10000));
    HANDLE detach = CreateThread(nullptr, 0, DetachRelay, relay, 0, nullptr);
    // The event is held inside the target: the detach cannot have returned.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(detach, 200));
    SetEvent(target.proceed);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(detach, 10000));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 10000));
    EXPECT_EQ(1, target.messages);
    // Detached: a late event returns S_OK and reaches nothing.
    ResetEvent(target.entered);
    EXPECT_EQ(S_OK, relay->OnMessage(0, 0x04, 0xFA, nullptr));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(target.entered, 0));
    EXPECT_EQ(1, target.messages);
    CloseHandle(event);
    CloseHandle(detach);
    EXPECT_EQ(0u, relay->Release());
}
