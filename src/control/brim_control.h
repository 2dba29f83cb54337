// The control object behind every handle: one device connection with its
// registrations, device information, notification queue thread, event sink,
// service pointer and subscriptions.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "api/handle_registry.h"
#include "brim_service.h"
#include "brimapi.h"
#include "codec/msg_base.h"
#include "common/owners.h"
#include "common/result.h"
#include "control/event_sink.h"
#include "control/notification_base.h"
#include "control/notification_record.h"
#include "control/sink_relay.h"
#include "devinfo/device_info.h"
#include "service/hbx_notification.h"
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

using BrimServicePtr = CSLSrvPtr<IBrimService, IID_IBrimService, 8>;

class CBRIMControl : public CHandleBase,
                     public CNotificationBase,
                     public CQuilDeviceInfo,
                     public CHbxNotification<CNtfData>,
                     public CIUnknownImpl<IBrimServiceEvents> {
public:
    CBRIMControl();
    ~CBRIMControl() override;

    HRESULT Open(const wchar_t *deviceId, uint32_t *media);
    HRESULT Close();

    HRESULT Send(void *record, uint32_t option);
    HRESULT Free(void *record);

    HRESULT RegisterCallback(uint32_t action, BRIMAPI_NotifyCallback callback);
    HRESULT RegisterObject(uint32_t action, IBrimNotify *object);
    HRESULT RegisterNotification(uint32_t action, uint32_t messageId);

    // Destruction as BRIMAPI_CloseHandle and library shutdown ask for it. On
    // the handle's own queue thread (a receiver closing its handle or ending
    // the library from its callback) the object leaves the registry at once
    // and is destroyed when that thread has finished its delivery.
    void Destroy() override;

    // IBrimServiceEvents, called by the device service on its threads.
    STDMETHODIMP OnMessage(ULONG context, USHORT resource, USHORT messageType, VARIANT *body) override;
    STDMETHODIMP OnOtherEvent(ULONG event) override;
    STDMETHODIMP OnServiceEvent() override;

    BRIMAPI_HANDLE Handle() { return static_cast<CHandleBase *>(this); }

protected:
    HRESULT CloseConnection() override { return Close(); }
    // A receiver closing its own handle runs on the queue thread, inside a
    // delivery that holds the notification lock another call may wait for.
    bool CallsMayWaitForThisThread() const override { return IsOwnThread(); }
    HRESULT ProcessNotification(CNtfData *item) override;
    void OnDetachedExit() override;

private:
    bool HasServicePointer() const;
    HRESULT OpenSequence(const wchar_t *deviceId, uint32_t *media);
    HRESULT CloseSequence();
    HRESULT SendRegistration();
    void Deliver(RecordHeader *record);

    // One call into the device service with the calling thread's pointer:
    // the pointer's holder lives outside the guard, only call(service) runs
    // inside it (CallForeign), so a fault in the service leaks nothing.
    // Raises BRIMAPI_E_UNEXPECTED when no pointer is held.
    template <class Call>
    HRESULT CallService(Call &&call) {
        CServiceRef holder = service_.Acquire();
        IBrimService *service = holder.operator->();
        return CallForeign([&] { return call(service); });
    }

    // What the service holds as the sink; forwards to this object's
    // IBrimServiceEvents until the destructor detaches it.
    ComPtr<CSinkRelay> relay_;
    BrimServicePtr service_;
    std::vector<ResourceSubscription> subscriptions_;  // SubscriptionList
    std::set<uint8_t> registeredTypes_;                 // RegisteredTypes
    bool destroyOnThreadExit_ = false;
};

}  // namespace brim
