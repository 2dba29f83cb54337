// Construction, destruction, open with its rollback, and close.
#include "control/brim_control.h"

#include <iterator>

#include "common/guard.h"
#include "common/trace.h"
#include "common/validate.h"
#include "control/service_codes.h"
#include "common/apartment_join.h"

namespace brim {

namespace {
// Unsubscription answers that end the unsubscription and count as success.
bool EndsUnsubscription(HRESULT r) {
    switch (static_cast<uint32_t>(r)) {
    case BRIMAPI_E_SERVICE_05:
    case BRIMAPI_E_SERVICE_06:
    case BRIMAPI_E_SERVICE_07:
    case BRIMAPI_E_SERVICE_08:
    case BRIMAPI_E_SERVICE_09:
    case BRIMAPI_E_API_22:
        return true;
    default:
        return false;
    }
}
}  // namespace

CBRIMControl::CBRIMControl() {
    // Both library threads of the handle keep its memory until their last
    // use of it, so nothing ever waits for them to end.
    CHbxQueueThread<CNtfData>::SetKeeper(this);
    service_.SetKeeper(this);
}

// Runs when the last keep goes: the queue thread and the worker have made
// their last use of the object (or this is the queue thread, doing so).
CBRIMControl::~CBRIMControl() = default;

bool CBRIMControl::HasServicePointer() const { return IsValidPointer(service_.InterfacePointer()); }

HRESULT CBRIMControl::Open(const wchar_t *deviceId, uint32_t *media) {
    trace::HandleScope traced(Handle());
    // The open's COM join on the caller's thread, undone when it returns.
    CallerApartment com;
    return Guarded([&] { return OpenSequence(deviceId, media, com); });
}

HRESULT CBRIMControl::OpenSequence(const wchar_t *deviceId, uint32_t *media, const CallerApartment &com) {
    HRESULT r = FillDeviceInfo(*this, deviceId, media);
    BRIM_TRACE_STEP("open.fill_device_info", r);
    if (FAILED(r)) return r;

    auto connect = [&]() -> HRESULT {
        HRESULT step = service_.Create(com);
        BRIM_TRACE_STEP(service_.IsWorkerMode() ? "open.create (worker)" : "open.create (direct)", step);
        if (FAILED(step)) return step;
        step = service_.Connect(deviceId, *media);
        BRIM_TRACE_STEP("open.connect", step);
        if (FAILED(step)) return step;
        if (!relay_) relay_ = MakeNew<CSinkRelay>(static_cast<CSinkTarget *>(this));
        step = service_.Advise(relay_.Get());
        BRIM_TRACE_STEP("open.advise", step);
        if (FAILED(step)) return step;
        // Room for every resource at once: one block, not one per growth.
        subscriptions_.reserve(std::size(SubscribedResources));
        for (uint16_t resource : SubscribedResources) {
            ResourceSubscription entry{resource, 0, 0};
            step = CallService([&](IBrimService *s) { return s->OpenResource(resource, 0xFFFF, 0xFFFF); });
            BRIM_TRACE_STEP("open.open_resource", step, trace::Hex("resource", resource));
            if (FAILED(step)) continue;
            entry.opened = 1;
            step = CallService([&](IBrimService *s) { return s->EnableResource(resource); });
            BRIM_TRACE_STEP("open.enable_resource", step, trace::Hex("resource", resource));
            if (FAILED(step)) continue;
            entry.enabled = 1;
            subscriptions_.push_back(entry);
        }
        if (!subscriptions_.empty()) {
            // The gate's event and the queue thread: without either the
            // handle could not deliver (or not be closed soundly), so the
            // open fails with the code and rolls back.
            step = gate_.Create();
            if (SUCCEEDED(step)) step = Start();
            if (FAILED(step)) BRIM_TRACE_STEP("open.start_queue", step);
        }
        return step;
    };
    r = connect();
    if (FAILED(r)) {
        // A failure whose translation would read as success still fails the
        // open: the connection has been rolled back, and a closed handle
        // must not be handed out as an open one.
        HRESULT result = ServiceFailure(r, Hr(BRIMAPI_E_NOT_CONNECTED));
        BRIM_TRACE_STEP("open.rollback", result, trace::Code("service_result", r));
        // The service objects go with the opener's reference (Teardown).
        Guarded([&] { return CloseSequence(); });
        return result;
    }
    return r;
}

void CBRIMControl::StopDelivery() {
    gate_.Stop();
    // The queue thread ends after the notification in hand. A stop asked
    // for already (the close's, in End) is not asked again.
    RequestStop();
}

HRESULT CBRIMControl::End(Ending ending) {
    // The library waits for what the application cannot see (its
    // receivers), never for what it can (its own calls in flight). So on an
    // application's thread the receiver call in progress is waited for: when
    // this returns, the application may free what its receivers use. On a
    // thread of the library (a receiver closing this handle or another one)
    // it is not: that receiver may be this very call's caller, or be waiting
    // for it. Neither waits for the queue thread itself, which ends after
    // the notification in hand, nor for a send in flight.
    RequestStop();
    const bool waited = gate_.StopAndWait();
    if (waited) BRIM_TRACE_STEP("close.wait_receiver", S_OK);
    BRIM_TRACE_STEP("close.stop_queue", S_OK);
    if (ending == Ending::DestroyOnly) return S_OK;
    trace::HandleScope traced(Handle());
    CallerApartment com;
    return Guarded([&] { return CloseSequence(); });
}

HRESULT CBRIMControl::CloseSequence() {
    HRESULT r = S_OK;
    if (HasServicePointer()) {
        const HRESULT unadvised = service_.Unadvise();
        BRIM_TRACE_STEP("close.unadvise", unadvised);
        for (const ResourceSubscription &entry : subscriptions_) {
            r = CallService([&](IBrimService *s) { return s->CloseResource(entry.resource); });
            BRIM_TRACE_STEP("close.close_resource", r, trace::Hex("resource", entry.resource));
            if (EndsUnsubscription(r)) {
                r = S_OK;
                break;
            }
        }
        const HRESULT disconnected = service_.Disconnect();
        BRIM_TRACE_STEP("close.disconnect", disconnected);
    }
    subscriptions_.clear();
    return r;
}

void CBRIMControl::Teardown() noexcept {
    trace::HandleScope traced(Handle());
    StopDelivery();
    // Late events of the service reach nothing from here on.
    if (relay_) relay_->Detach();
    CallerApartment com;
    const HRESULT destroyed = service_.Destroy();
    BRIM_TRACE_STEP("close.destroy", destroyed);
}

}  // namespace brim
