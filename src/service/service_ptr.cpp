#include "service/service_ptr.h"

#include <ocidl.h>

#include "brimapi.h"
#include "common/guard.h"
#include "common/result.h"
#include "common/trace.h"
#include "common/validate.h"
#include "common/apartment_join.h"

namespace brim {

namespace {

// In-process, local and remote server.
constexpr DWORD kServiceClassContext = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// The locator's number of the service object of a device connection.
constexpr ULONG kServiceObjectNumber = 8;

// The device connection's media index and flags for a media code.
struct MediaSelection {
    ULONG index;
    ULONG flags;
};

// Only the index and flags reach ConnectDevice. BRIMAPI_MEDIA_8, for example, gives index 2 with
// flags 1; an unknown code is not refused but gets index 0 with flags 1, the same as
// BRIMAPI_MEDIA_2.
MediaSelection MapMediaCode(uint32_t media) {
    switch (media) {
        case BRIMAPI_MEDIA_ANY: return {0, 0x101};
        case BRIMAPI_MEDIA_2: return {0, 1};
        case BRIMAPI_MEDIA_4: return {1, 1};
        case BRIMAPI_MEDIA_8: return {2, 1};
        case BRIMAPI_MEDIA_16: return {3, 1};
        default: return {0, 1};
    }
}

// Releases an object of the service when it still points at readable
// memory; an unreadable one is only dropped.
template <class T>
void ReleaseForeign(ComPtr<T> &owner) {
    // Detaching first leaves the owner empty, so its destructor cannot release the object a second
    // time, or release an unreadable one outside the guard.
    T *object = owner.Detach();
    if (IsValidPointer(object)) Guarded([object] { object->Release(); });
}

template <class T>
HRESULT QueryForeign(IUnknown *object, ComPtr<T> &out) {
    // A pointer already held in out is released before the query, inside the same guard.
    return Guarded([&] { return object->QueryInterface(IID_PPV_ARGS(out.ReleaseAndGetAddressOf())); });
}

}  // namespace

template <class I>
I *CServiceRefT<I>::operator->() const {
    // Callers that want an error code instead of a raise take get() and check it themselves, as
    // Connect and Disconnect do.
    THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !IsValidPointer(pointer_));
    return pointer_;
}

template <class I>
void CServiceRefT<I>::reset() {
    // The pointer is cleared before the release, so a second reset, or the destructor after one,
    // does nothing. With release_ false the pointer is borrowed and its owner keeps the reference.
    I *p = std::exchange(pointer_, nullptr);
    if (p != nullptr && release_) Guarded([p] { p->Release(); });
}

// The member bodies are defined in this source file only, so each interface used through the
// holder elsewhere needs its instantiation here.
template class CServiceRefT<IBrimService>;
template class CServiceRefT<IDeviceConnection>;
template class CServiceRefT<IServiceBinding>;

CServicePtr::CServicePtr() : worker_(*this) {}

CServicePtr::~CServicePtr() {
    // With a keeper the worker has made its last use of this object already;
    // without one, Destroy waits for it within its bound.
    Destroy();
}

HRESULT CServicePtr::Create() {
    CallerApartment com;
    return Create(com);
}

HRESULT CServicePtr::Create(const CallerApartment &com) {
    BRIM_TRACE_STEP(com.SingleThreaded() ? "service.CoInitializeEx(STA)" : "service.CoInitializeEx(MTA)",
                    com.Result());
    if (FAILED(com.Result())) return com.Result();
    workerMode_ = com.SingleThreaded();
    KeepMultithreadedApartment();
    if (!workerMode_) {
        const HRESULT created = CreateObjects();
        // A failed creation goes no further: what it obtained is let go now.
        if (FAILED(created)) {
            ReleaseObjects();
            return created;
        }
        usable_ = true;
        return created;
    }
    // A worker that cannot be started fails the open with the start's own
    // code (resources: BRIMAPI_E_OUT_OF_MEMORY).
    const HRESULT started = worker_.Start();
    BRIM_TRACE_STEP("service.start_worker", started);
    if (FAILED(started)) return started;
    // The worker's objects are looked at only once it has answered: until
    // then it may still be writing them. Past the ready bound, or after a
    // failed start (which has released what it built, on the worker), the
    // open fails and nothing of that connection is used.
    const bool ready = worker_.WaitThreadReady();
    const HRESULT start = ready ? worker_.StartResult() : Hr(BRIMAPI_E_SERVICE_NOT_AVAILABLE);
    BRIM_TRACE_STEP("service.worker_ready", start);
    if (FAILED(start) || !IsValidPointer(service_.Get())) return Hr(BRIMAPI_E_SERVICE_NOT_AVAILABLE);
    usable_ = true;
    return started;
}

HRESULT CServicePtr::Destroy() {
    usable_ = false;
    HRESULT hr = S_OK;
    // The worker's bound is the close's, once: a call of this close already
    // abandoned to a worker that the service holds has spent it, so the
    // worker is not waited for again; it ends by itself when the service
    // lets it go (S_FALSE), and releases everything then.
    if (workerMode_)
        hr = worker_.Stop(worker_.CallAbandoned() ? 0 : worker_.StopTimeout());
    else
        ReleaseObjects();
    // A worker left to end by itself still uses all of this.
    if (hr != S_OK) return hr;
    worker_.ClearCallAbandoned();
    workerMode_ = false;
    return hr;
}

CServiceRef CServicePtr::Acquire() {
    THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !usable_ || !IsValidPointer(service_.Get()));
    // A failed fetch gives a null holder that keeps the fetch's answer: the
    // call through it fails.
    HRESULT fetched = S_OK;
    return Here(service_, serviceCookie_, &fetched);
}

template <class I>
CServiceRefT<I> CServicePtr::Here(const ComPtr<I> &held, DWORD cookie, HRESULT *fetched) {
    *fetched = S_OK;
    if (!workerMode_ || !worker_.HasTable()) return CServiceRefT<I>(held.Get(), false);
    ComPtr<I> proxy;
    *fetched = worker_.Fetch(cookie, proxy);
    return CServiceRefT<I>(proxy.Detach(), true, *fetched);
}

HRESULT CServicePtr::Connect(const wchar_t *deviceId, uint32_t media) {
    const MediaSelection selection = MapMediaCode(media);
    UniqueBstr id;
    if (deviceId != nullptr) {
        // The caller's string: a fault in reading it is a failed copy.
        BSTR copy = nullptr;
        // copy is declared outside the guard and stays null if reading the string faults, so the
        // check below catches both that and a failed allocation. A null deviceId skips all this
        // and is passed on as a null string.
        Guarded([&] { copy = ::SysAllocString(deviceId); });
        id.reset(copy);
        if (!id) return kUnexpected;
    }
    HRESULT fetched;
    CServiceRefT<IDeviceConnection> connection = Here(connection_, connectionCookie_, &fetched);
    if (FAILED(fetched)) return fetched;
    if (!IsValidPointer(connection.get())) return kUnexpected;
    const HRESULT connected = Guarded([&] {
        return connection.get()->ConnectDevice(id.get(), selection.index, selection.flags, 0, 0);
    });
    BRIM_TRACE_STEP("service.ConnectDevice", connected, trace::Wide("device", deviceId),
                    trace::Number("media_index", selection.index), trace::Hex("flags", selection.flags));
    return connected;
}

HRESULT CServicePtr::Disconnect() {
    HRESULT fetched;
    CServiceRefT<IServiceBinding> binding = Here(binding_, bindingCookie_, &fetched);
    if (FAILED(fetched)) return fetched;
    if (!IsValidPointer(binding.get())) return kUnexpected;
    // Only the binding is undone; the objects stay held and registered until Destroy, whose
    // ReleaseObjects calls Unbind again.
    return Guarded([&] { return binding.get()->Unbind(); });
}

HRESULT CServicePtr::Advise(IUnknown *sink) {
    if (!workerMode_) return AdviseHere(sink, &adviseCookie_);
    const HRESULT ready = WorkerReady();
    if (FAILED(ready)) return ready;
    // The worker writes the cookie into the call's record, and Call copies it to adviseCookie_
    // only on success, so a failed or timed-out call leaves the old value.
    return worker_.Call(CWorkerCall::kAdvise, sink, 0, &adviseCookie_);
}

HRESULT CServicePtr::Unadvise() {
    HRESULT result = S_OK;
    if (!workerMode_) {
        result = UnadviseHere(adviseCookie_);
    } else {
        result = WorkerReady();
        if (SUCCEEDED(result)) result = worker_.Call(CWorkerCall::kUnadvise, nullptr, adviseCookie_, nullptr);
    }
    // Cleared whatever the result, so a cookie is never offered to the service twice.
    adviseCookie_ = 0;
    return result;
}

HRESULT CServicePtr::WorkerReady() const {
    if (!usable_ || !IsValidPointer(service_.Get())) return Hr(BRIMAPI_E_INVALID_POINTER);
    if (!worker_.HasTable()) return Hr(BRIMAPI_E_NO_SERVICE_INTERFACE);
    return S_OK;
}

HRESULT CServicePtr::OnWorkerStart() {
    HRESULT hr = CreateObjects();
    if (SUCCEEDED(hr)) {
        const HRESULT registered = worker_.Register(service_.Get(), IID_IBrimService, &serviceCookie_);
        BRIM_TRACE_STEP("service.register(IBrimService)", registered);
        // A registration the table refused leaves a connection whose every
        // fetch fails (and says so); one that faulted inside the platform's
        // marshalling leaves nothing to trust, so the start fails.
        if (registered == kUnexpected) hr = registered;
    }
    // A failed start goes no further: everything it obtained or registered
    // is let go here, on the worker, and the open fails.
    if (FAILED(hr)) ReleaseEverything();
    return hr;
}

HRESULT CServicePtr::OnWorkerExit() { return ReleaseEverything(); }

HRESULT CServicePtr::ReleaseEverything() {
    worker_.Revoke(&serviceCookie_);
    DisconnectSink();
    worker_.Revoke(&connectionCookie_);
    const HRESULT hr = worker_.Revoke(&bindingCookie_);
    ReleaseObjects();
    return hr;
}

HRESULT CServicePtr::OnWorkerCall(CWorkerCall &call) {
    switch (call.kind) {
        case CWorkerCall::kAdvise: {
            const HRESULT hr = AdviseHere(call.sink, &call.cookie);
            // Keeps a reference of its own, so the sink can still be disconnected at thread exit
            // if no Unadvise comes.
            if (SUCCEEDED(hr)) advisedSink_ = call.sink;
            return hr;
        }
        case CWorkerCall::kUnadvise: {
            const HRESULT hr = UnadviseHere(call.cookie);
            DisconnectSink();  // withdrawn: nobody calls it any more
            return hr;
        }
        default:
            return Hr(BRIMAPI_E_INVALID_PARAMETER);
    }
}

HRESULT CServicePtr::CreateObjects() {
    ComPtr<IServiceLocator> locator;
    HRESULT hr = Guarded([&] {
        return ::CoCreateInstance(CLSID_ServiceLocator, nullptr, kServiceClassContext, IID_IServiceLocator,
                                  reinterpret_cast<void **>(locator.GetAddressOf()));
    });
    BRIM_TRACE_STEP("service.CoCreateInstance(ServiceLocator)", hr);
    ComPtr<IUnknown> object;
    if (SUCCEEDED(hr)) {
        hr = Guarded([&] { return locator->GetServiceObject(kServiceObjectNumber, &object); });
        BRIM_TRACE_STEP("service.GetServiceObject", hr);
    }
    ReleaseForeign(locator);
    if (SUCCEEDED(hr) && !IsValidPointer(object.Get())) {
        object.Detach();
        hr = kUnexpected;
    }
    if (SUCCEEDED(hr)) {
        hr = QueryForeign(object.Get(), binding_);
        BRIM_TRACE_STEP("service.QueryInterface(IServiceBinding)", hr);
        if (SUCCEEDED(hr) && workerMode_) {
            hr = worker_.Register(binding_.Get(), IID_IServiceBinding, &bindingCookie_);
            BRIM_TRACE_STEP("service.register(IServiceBinding)", hr);
        }
        if (SUCCEEDED(hr)) {
            hr = QueryForeign(object.Get(), connection_);
            BRIM_TRACE_STEP("service.QueryInterface(IDeviceConnection)", hr);
            if (SUCCEEDED(hr) && workerMode_) {
                hr = worker_.Register(connection_.Get(), IID_IDeviceConnection, &connectionCookie_);
                BRIM_TRACE_STEP("service.register(IDeviceConnection)", hr);
            }
        }
    }
    ReleaseForeign(object);
    // Whatever was obtained stays held until ReleaseObjects.
    if (FAILED(hr)) return hr;

    ComPtr<IUnknown> service;
    hr = Guarded([&] { return binding_->GetService(&service); });
    BRIM_TRACE_STEP("service.GetService", hr);
    if (FAILED(hr)) return hr;
    if (!IsValidPointer(service.Get())) {
        service.Detach();
        return kUnexpected;
    }
    hr = QueryForeign(service.Get(), service_);
    BRIM_TRACE_STEP("service.QueryInterface(IBrimService)", hr);
    ReleaseForeign(service);
    return hr;
}

void CServicePtr::ReleaseObjects() {
    IServiceBinding *binding = binding_.Get();
    // Unbind needs the live binding, so it comes before any release.
    if (IsValidPointer(binding)) Guarded([binding] { return binding->Unbind(); });
    ReleaseForeign(binding_);
    ReleaseForeign(connection_);
    ReleaseForeign(service_);
}

HRESULT CServicePtr::FindEventsPoint(ComPtr<IConnectionPoint> &point) {
    if (!IsValidPointer(service_.Get())) return Hr(BRIMAPI_E_INVALID_POINTER);
    ComPtr<IConnectionPointContainer> container;
    const HRESULT queried = QueryForeign(service_.Get(), container);
    // The pointer is checked before the query's result, so a refused query that leaves it null
    // also reports BRIMAPI_E_NO_SERVICE_INTERFACE.
    if (!IsValidPointer(container.Get())) {
        container.Detach();
        return Hr(BRIMAPI_E_NO_SERVICE_INTERFACE);
    }
    HRESULT found = queried;
    if (SUCCEEDED(found))
        found = Guarded([&] { return container->FindConnectionPoint(IID_IBrimServiceEvents, &point); });
    ReleaseForeign(container);
    if (SUCCEEDED(found) && !IsValidPointer(point.Get())) {
        point.Detach();
        return Hr(BRIMAPI_E_NO_SERVICE_INTERFACE);
    }
    return found;
}

HRESULT CServicePtr::AdviseHere(IUnknown *sink, DWORD *cookie) {
    ComPtr<IConnectionPoint> point;
    HRESULT result = FindEventsPoint(point);
    BRIM_TRACE_STEP("service.FindConnectionPoint", result);
    if (SUCCEEDED(result)) {
        result = Guarded([&] { return point->Advise(sink, cookie); });
        BRIM_TRACE_STEP("service.Advise", result);
    }
    // The connection point is not kept between calls; UnadviseHere looks it up again and
    // identifies the connection by cookie alone.
    ReleaseForeign(point);
    return result;
}

HRESULT CServicePtr::UnadviseHere(DWORD cookie) {
    ComPtr<IConnectionPoint> point;
    HRESULT result = FindEventsPoint(point);
    if (SUCCEEDED(result)) result = Guarded([&] { return point->Unadvise(cookie); });
    ReleaseForeign(point);
    return result;
}

void CServicePtr::DisconnectSink() {
    // Runs after an unadvise and again at worker exit; the reset below makes the second run do
    // nothing.
    if (!advisedSink_) return;
    Guarded([&] { return ::CoDisconnectObject(advisedSink_.Get(), 0); });
    advisedSink_.Reset();
}

}  // namespace brim
