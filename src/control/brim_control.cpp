// Construction, destruction, open with its rollback, and close.
#include "control/brim_control.h"

#include "common/guard.h"
#include "common/trace.h"
#include "common/validate.h"
#include "control/service_codes.h"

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

CBRIMControl::CBRIMControl() = default;

CBRIMControl::~CBRIMControl() {
    // Events from the service and the queue thread both call into this
    // object: both are cut off before any part of it is torn down.
    if (relay_) relay_->Detach();
    Stop(5000);
}

bool CBRIMControl::HasServicePointer() const { return IsValidPointer(service_.InterfacePointer()); }

HRESULT CBRIMControl::Open(const wchar_t *deviceId, uint32_t *media) {
    trace::HandleScope traced(Handle());
    return Guarded([&] { return OpenSequence(deviceId, media); });
}

HRESULT CBRIMControl::OpenSequence(const wchar_t *deviceId, uint32_t *media) {
    HRESULT r = FillDeviceInfo(*this, deviceId, media);
    BRIM_TRACE_STEP("open.fill_device_info", r);
    if (FAILED(r)) return r;

    auto connect = [&]() -> HRESULT {
        HRESULT step = service_.Create();
        BRIM_TRACE_STEP(service_.IsWorkerMode() ? "open.create (worker)" : "open.create (direct)", step);
        if (FAILED(step)) return step;
        step = service_.Connect(deviceId, *media);
        BRIM_TRACE_STEP("open.connect", step);
        if (FAILED(step)) return step;
        if (!relay_) relay_ = MakeNew<CSinkRelay>(static_cast<IBrimServiceEvents *>(this));
        step = service_.Advise(relay_.Get());
        BRIM_TRACE_STEP("open.advise", step);
        if (FAILED(step)) return step;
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
            step = S_OK;
            Start();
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
        Close();
        return result;
    }
    return r;
}

HRESULT CBRIMControl::Close() {
    trace::HandleScope traced(Handle());
    return Guarded([&] { return CloseSequence(); });
}

HRESULT CBRIMControl::CloseSequence() {
    HRESULT r = S_OK;
    if (HasServicePointer()) {
        const HRESULT stopped = Stop(StopTimeout());  // no notification is delivered after this
        BRIM_TRACE_STEP("close.stop_queue", stopped);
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
        const HRESULT destroyed = service_.Destroy();
        BRIM_TRACE_STEP("close.destroy", destroyed);
    } else {
        // A Create that produced no service interface may still have left a
        // worker thread, a binding or the opening thread's COM join behind;
        // a failed open must not keep them until the library is terminated.
        service_.Destroy();
    }
    subscriptions_.clear();
    return r;
}

void CBRIMControl::Destroy() {
    if (IsOwnThread()) {
        HandleRegistry::Unregister(this);
        destroyOnThreadExit_ = true;
        Stop(0);  // on its own thread: ends the thread after this delivery
        return;
    }
    delete this;
}

void CBRIMControl::OnDetachedExit() {
    if (destroyOnThreadExit_) delete this;
}

}  // namespace brim
