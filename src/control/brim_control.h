// The control object behind every handle: one device connection with its
// registrations, device information, notification queue thread, event sink,
// service pointer and subscriptions.
#pragma once

#include <bitset>
#include <cstdint>
#include <set>
#include <vector>

#include "handle/handle_registry.h"
#include "brim_service.h"
#include "brimapi.h"
#include "codec/msg_base.h"
#include "common/guard.h"
#include "common/owners.h"
#include "common/result.h"
#include "control/delivery_gate.h"
#include "control/notification_base.h"
#include "control/notification_record.h"
#include "control/sink_relay.h"
#include "devinfo/device_info.h"
#include "service/hbx_queue_thread.h"
#include "service/service_ptr.h"

namespace brim {

// One resource subscribed at open; only entries with both flags set are kept.
struct ResourceSubscription {
    uint16_t resource;
    uint8_t opened;
    uint8_t enabled;
};
static_assert(sizeof(ResourceSubscription) == 4, "ResourceSubscription is 4 bytes");

// Subscribed at open, in this order.
constexpr uint16_t SubscribedResources[] = {0x06, 0x04, 0x0B, 0x0C, 0x10};

// The control object's lifetime follows the model written down in
// handle/handle_registry.h: references own it, its queue thread and service
// worker keep its memory for themselves, End stops delivery and runs the
// close sequence on the ender's thread, Teardown releases the service objects
// when the last reference goes.
class CBRIMControl : public CHandleBase,
                     public CNotificationBase,
                     public CQuilDeviceInfo,
                     public CHbxQueueThread<CNtfData>,
                     public CSinkTarget {
public:
    CBRIMControl();
    ~CBRIMControl() override;

    HRESULT Open(const wchar_t *deviceId, uint32_t *media);

    HRESULT Send(void *record, uint32_t option);
    HRESULT Free(void *record);

    HRESULT RegisterCallback(uint32_t action, BRIMAPI_NotifyCallback callback);
    HRESULT RegisterObject(uint32_t action, IBrimNotify *object);
    HRESULT RegisterNotification(uint32_t action, uint32_t messageId);

    // Withdrawn from the registry: no receiver call begins after this has
    // started, and on an application's thread it returns only after the
    // receiver call in progress has returned (a close from a receiver, on
    // the library's thread, does not wait). With CloseAndDestroy the close
    // sequence runs here, on the ender's thread, and gives the result. Waits
    // for no other call and no thread of the library.
    HRESULT End(Ending ending) override;

    // The device service's events, through the relay, on the service's threads.
    HRESULT OnMessage(ULONG context, USHORT resource, USHORT messageType, VARIANT *body) override;
    HRESULT OnOtherEvent(ULONG event) override;
    HRESULT OnServiceEvent() override;

    BRIMAPI_HANDLE Handle() const { return const_cast<void *>(Value()); }

protected:
    // The last reference went: the service objects are released and the
    // library's threads asked to end, on this thread. The queue thread is
    // never waited for; the service worker for its bound (it never waits for
    // any thread that can release a reference).
    void Teardown() noexcept override;
    // Called within a run of deliveries, which holds the notification lock.
    HRESULT ProcessItem(CNtfData *item) override BRIM_REQUIRES(NotificationLock());
    // A run of deliveries is inside the delivery gate from its first item to
    // its last (see Deliver).
    void OnBatchBegin() override;
    void OnBatchEnd() override;

private:
    bool HasServicePointer() const;
    // Within the open's COM join on the caller's thread (com), which the
    // service objects' creation uses too.
    HRESULT OpenSequence(const wchar_t *deviceId, uint32_t *media, const CallerApartment &com);
    // Unadvise, unsubscribe, disconnect; the result of the unsubscriptions.
    HRESULT CloseSequence();
    // From here on no receiver call begins and the queue thread ends.
    void StopDelivery();
    HRESULT SendRegistration() BRIM_REQUIRES(registrationLock_);
    // The one path of a request to the device service: message holds the
    // request (its message and reply types set) and goes out as resource's
    // request with option; then it is reset. The result is that of the
    // request's conversion or of the service's Send, untranslated. When it
    // succeeded, message holds the reply's bytes, typed as the reply type,
    // and *replied is the result of moving them there.
    HRESULT SendToService(uint16_t resource, uint32_t option, CMessage &message, HRESULT *replied);
    // True when the record may go to the receivers: every record but an
    // indication of a 0x0B type that the application unregistered on this
    // handle (and has not registered again since). Under the notification
    // lock.
    bool Wanted(const RecordHeader *record) const BRIM_REQUIRES(NotificationLock());
    void Deliver(RecordHeader *record) BRIM_REQUIRES(NotificationLock());
    // Hands a converted record to the queue thread in an item of its own;
    // one that cannot be queued is released and freed here.
    void QueueRecord(RecordHeader *record);

    // One call into the device service with the calling thread's pointer:
    // the pointer's holder lives outside the guard, only call(service) runs
    // inside it, so a fault in the service leaks nothing.
    // Raises BRIMAPI_E_UNEXPECTED when no pointer is held. In worker mode a
    // proxy that could not be fetched (the service died, say) gives the
    // fetch's answer as the call's, as direct mode gives the call's own, so
    // one failure has one code in both modes.
    template <class Call>
    HRESULT CallService(Call &&call) {
        CServiceRef holder = service_.Acquire();
        if (!holder) return holder.FetchResult();
        IBrimService *service = holder.operator->();
        return Guarded([&] { return call(service); });
    }

    // What the service holds as the sink; forwards to this object until the
    // teardown detaches it.
    ComPtr<CSinkRelay> relay_;
    CServicePtr service_;
    std::vector<ResourceSubscription> subscriptions_;  // SubscriptionList
    // RegisteredTypes: changed under the notification lock and the
    // registration lock both (in that order); the registration lock alone
    // keeps each registration's list and its send together, so the device
    // always ends with the latest list. Delivery never takes it.
    std::set<uint8_t> registeredTypes_ BRIM_GUARDED_BY(registrationLock_);
    // The 0x0B types unregistered on this handle and not registered again:
    // not delivered here. Changed and read under the notification lock; a
    // fixed set of bits, so an unregistration allocates nothing.
    std::bitset<256> unregisteredTypes_ BRIM_GUARDED_BY(NotificationLock());
    CriticalSection registrationLock_ BRIM_ACQUIRED_AFTER(NotificationLock());
    // Between delivery and the close: see delivery_gate.h.
    DeliveryGate gate_;
    // The queue thread's run of deliveries is inside the gate. Touched on the
    // queue thread only.
    bool inGate_ = false;
};

}  // namespace brim
