#include "service_fake.h"

#include "test_support.h"

#include <ocidl.h>
#include <olectl.h>

namespace fake_service {

namespace {

State g_state;

// A failed query, as on a thread without COM, gives APTTYPE_CURRENT, which is also the value State
// starts with.
APTTYPE CurrentApartment() {
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier;
    if (FAILED(::CoGetApartmentType(&type, &qualifier))) return APTTYPE_CURRENT;
    return type;
}

// Reference counting, the free-threaded marshaler and the live count shared
// by every fake object.
class Object {
public:
    // The outer object becomes the marshaler's controlling unknown, so the marshaler shares its
    // identity and reference count. Without a marshaler ftm_ stays empty and QueryMarshal refuses
    // IMarshal.
    explicit Object(IUnknown *outer, bool marshalable) {
        ::InterlockedIncrement(&g_state.liveObjects);
        if (marshalable) ::CoCreateFreeThreadedMarshaler(outer, ftm_.GetAddressOf());
    }
    // Virtual because Drop deletes through Object, and the derived part must be destroyed too.
    virtual ~Object() { ::InterlockedDecrement(&g_state.liveObjects); }

protected:
    // The last resort of each QueryInterface here. The aggregated marshaler counts the reference
    // on the outer object itself, so callers return this result without an AddRef of their own.
    HRESULT QueryMarshal(REFIID riid, void **out) {
        if (riid == IID_IMarshal && ftm_) return ftm_->QueryInterface(riid, out);
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG Add() { return ::InterlockedIncrement(&refs_); }
    // The result is kept in a local because the object, and refs_ with it, may be gone by the
    // return.
    ULONG Drop() {
        const ULONG left = ::InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return left;
    }

private:
    // Starts at the creator's reference. Methods that return a new object pass that reference
    // straight to the caller, with no further AddRef.
    volatile LONG refs_ = 1;
    brim::ComPtr<IUnknown> ftm_;
};

// One pair of overrides serves all the COM interfaces a class inherits. Service writes its own
// pair because it also keeps serviceRefs.
#define FAKE_REFCOUNT                                            \
    STDMETHODIMP_(ULONG) AddRef() override { return Add(); }     \
    STDMETHODIMP_(ULONG) Release() override { return Drop(); }

class ConnectionPoint : public IConnectionPoint, Object {
public:
    ConnectionPoint() : Object(static_cast<IConnectionPoint *>(this), true) {}
    FAKE_REFCOUNT
    STDMETHODIMP QueryInterface(REFIID riid, void **out) override {
        if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
            *out = static_cast<IConnectionPoint *>(this);
            AddRef();
            return S_OK;
        }
        return QueryMarshal(riid, out);
    }
    STDMETHODIMP GetConnectionInterface(IID *iid) override {
        *iid = IID_IBrimServiceEvents;
        return S_OK;
    }
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer **) override { return E_NOTIMPL; }
    // The QueryInterface both checks the sink and takes the reference that g_state.sink holds
    // until Unadvise. There is one slot for all points, so a second Advise is refused even on
    // another point, and a fixed cookie is enough.
    STDMETHODIMP Advise(IUnknown *sink, DWORD *cookie) override {
        if (sink == nullptr || cookie == nullptr) return E_POINTER;
        if (g_state.sink != nullptr) return CONNECT_E_ADVISELIMIT;
        IBrimServiceEvents *events = nullptr;
        if (FAILED(sink->QueryInterface(IID_IBrimServiceEvents, reinterpret_cast<void **>(&events))))
            return CONNECT_E_CANNOTCONNECT;
        g_state.sink = events;
        *cookie = 0x51;
        return S_OK;
    }
    // Counts refused calls as well as successful ones.
    STDMETHODIMP Unadvise(DWORD cookie) override {
        ::InterlockedIncrement(&g_state.unadviseCalls);
        if (cookie != 0x51 || g_state.sink == nullptr) return CONNECT_E_NOCONNECTION;
        IBrimServiceEvents *events = g_state.sink;
        // The slot is emptied before the release, so a sink that calls back from its Release finds
        // no connection left.
        g_state.sink = nullptr;
        events->Release();
        return S_OK;
    }
    STDMETHODIMP EnumConnections(IEnumConnections **) override { return E_NOTIMPL; }
};

// Unless it is marshalable, the service refuses to be marshalled at all, so
// no registered proxy marshaller (a typelib) can carry it either.
class Service : public IBrimService, public IConnectionPointContainer, public IMarshal, Object {
public:
    // Counts the creator's reference in serviceRefs. The marshalable flag is read here and again
    // in QueryInterface, so it must not change while a Service is alive.
    Service() : Object(static_cast<IBrimService *>(this), g_state.serviceMarshalable) {
        ::InterlockedIncrement(&g_state.serviceRefs);
    }
    // serviceRefs is a total over all Service objects, kept beside the object's own count:
    // creation makes it 1, a QueryInterface 2, and two releases bring it back to 0.
    STDMETHODIMP_(ULONG) AddRef() override {
        ::InterlockedIncrement(&g_state.serviceRefs);
        return Add();
    }
    STDMETHODIMP_(ULONG) Release() override {
        ::InterlockedDecrement(&g_state.serviceRefs);
        return Drop();
    }
    STDMETHODIMP QueryInterface(REFIID riid, void **out) override {
        // IUnknown is answered with the IBrimService pointer every time, since COM compares that
        // pointer to decide whether two interfaces belong to one object.
        if (riid == IID_IUnknown || riid == IID_IBrimService) {
            *out = static_cast<IBrimService *>(this);
        } else if (riid == IID_IConnectionPointContainer) {
            *out = static_cast<IConnectionPointContainer *>(this);
        } else if (riid == IID_IMarshal && !g_state.serviceMarshalable) {
            *out = static_cast<IMarshal *>(this);
        } else {
            return QueryMarshal(riid, out);
        }
        AddRef();
        return S_OK;
    }
    // Echoes the request body as the reply.
    STDMETHODIMP Send(USHORT, USHORT, USHORT, USHORT, VARIANT *request, VARIANT *reply, USHORT,
                      ULONG) override {
        if (request == nullptr || reply == nullptr) return E_POINTER;
        ::VariantInit(reply);
        // VariantCopy clears its destination first, so without the VariantInit above it could free
        // whatever stray bytes the caller's reply held.
        return ::VariantCopy(reply, request);
    }
    STDMETHODIMP OpenResource(USHORT resource, USHORT, USHORT) override {
        ::InterlockedIncrement(&g_state.openResourceCalls);
        g_state.lastResource = resource;
        return S_OK;
    }
    STDMETHODIMP EnableResource(USHORT) override { return S_OK; }
    STDMETHODIMP CloseResource(USHORT) override { return S_OK; }
    // With serviceMarshalable false, QueryInterface offers this IMarshal, and its failures stop
    // COM from falling back to standard marshalling.
    STDMETHODIMP GetUnmarshalClass(REFIID, void *, DWORD, void *, DWORD, CLSID *) override { return E_FAIL; }
    STDMETHODIMP GetMarshalSizeMax(REFIID, void *, DWORD, void *, DWORD, DWORD *) override { return E_FAIL; }
    STDMETHODIMP MarshalInterface(IStream *, REFIID, void *, DWORD, void *, DWORD) override { return E_FAIL; }
    STDMETHODIMP UnmarshalInterface(IStream *, REFIID, void **) override { return E_FAIL; }
    STDMETHODIMP ReleaseMarshalData(IStream *) override { return E_FAIL; }
    STDMETHODIMP DisconnectObject(DWORD) override { return E_FAIL; }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints **) override { return E_NOTIMPL; }
    // Each call makes a new point, but the sink lives in g_state, so a connection made through one
    // point can be ended through another.
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint **out) override {
        *out = nullptr;
        if (riid != IID_IBrimServiceEvents) return CONNECT_E_NOCONNECTION;
        *out = new ConnectionPoint;
        return S_OK;
    }
};

class ServiceObject : public IServiceBinding, public IDeviceConnection, Object {
public:
    ServiceObject() : Object(static_cast<IServiceBinding *>(this), true) {}
    FAKE_REFCOUNT
    STDMETHODIMP QueryInterface(REFIID riid, void **out) override {
        if (riid == IID_IUnknown || riid == IID_IServiceBinding) {
            *out = static_cast<IServiceBinding *>(this);
        } else if (riid == IID_IDeviceConnection) {
            *out = static_cast<IDeviceConnection *>(this);
        } else {
            return QueryMarshal(riid, out);
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP GetService(IUnknown **service) override {
        *service = nullptr;
        // Only failure codes take effect: a steered S_FALSE still creates the service and returns
        // S_OK.
        if (FAILED(g_state.getServiceResult)) return g_state.getServiceResult;
        *service = static_cast<IBrimService *>(new Service);
        return S_OK;
    }
    STDMETHODIMP IsBound(ULONG *bound) override {
        *bound = 1;
        return S_OK;
    }
    // Records the calling thread so that a test can check where the unbinding ran. The Service is
    // left as it is.
    STDMETHODIMP Unbind() override {
        ::InterlockedIncrement(&g_state.unbindCalls);
        g_state.lastUnbindThread = ::GetCurrentThreadId();
        return S_OK;
    }
    STDMETHODIMP ConnectDevice(BSTR deviceId, ULONG mediaIndex, ULONG flags, ULONG reserved1,
                               ULONG reserved2) override {
        ::InterlockedIncrement(&g_state.connectCalls);
        g_state.deviceIdNull = deviceId == nullptr;
        // A wstring cannot be assigned from a null pointer, so a null id is stored as empty text
        // and deviceIdNull tells the two apart.
        g_state.deviceId = deviceId != nullptr ? deviceId : L"";
        g_state.mediaIndex = mediaIndex;
        g_state.flags = flags;
        g_state.reserved1 = reserved1;
        g_state.reserved2 = reserved2;
        return S_OK;
    }
};

class Locator : public IServiceLocator, Object {
public:
    Locator() : Object(static_cast<IServiceLocator *>(this), true) {}
    FAKE_REFCOUNT
    STDMETHODIMP QueryInterface(REFIID riid, void **out) override {
        if (riid == IID_IUnknown || riid == IID_IServiceLocator) {
            *out = static_cast<IServiceLocator *>(this);
            AddRef();
            return S_OK;
        }
        return QueryMarshal(riid, out);
    }
    STDMETHODIMP GetVersion(ULONG *version) override {
        *version = 1;
        return S_OK;
    }
    // Accepts whatever number is asked for and records it for the test to compare.
    STDMETHODIMP GetServiceObject(ULONG service, IUnknown **object) override {
        g_state.serviceNumber = service;
        *object = static_cast<IServiceBinding *>(new ServiceObject);
        return S_OK;
    }
};

class Factory : public testing_support::StaticClassFactory {
public:
    STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **out) override {
        *out = nullptr;
        // Thread and apartment are noted before the refusals below, so they are known even when
        // creation is steered to fail.
        g_state.createThread = ::GetCurrentThreadId();
        g_state.createApartment = CurrentApartment();
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        if (FAILED(g_state.createResult)) return g_state.createResult;
        auto *locator = new Locator;
        // On success the count goes from 1 to 2, and the Release leaves the caller's reference
        // alone. For an unsupported interface the Release takes it from 1 to 0 and destroys the
        // locator.
        const HRESULT hr = locator->QueryInterface(riid, out);
        locator->Release();
        return hr;
    }
};

Factory g_factory;

}  // namespace

State &Fake() { return g_state; }

Registration::Registration(IClassFactory *factory) : factory_(factory != nullptr ? factory : &g_factory) {
    g_state = State{};
    thread_.reset(::CreateThread(nullptr, 0, &Registration::Keeper, this, 0, nullptr));
    ::WaitForSingleObject(ready_.get(), 10000);
}

// Waits for Keeper because that thread still uses this object's members until it has revoked the
// factory.
Registration::~Registration() {
    ::SetEvent(quit_.get());
    ::WaitForSingleObject(thread_.get(), 10000);
}

// Registers, waits and revokes on one thread, whose stay in the multithreaded apartment keeps that
// apartment alive in between.
DWORD WINAPI Registration::Keeper(void *param) {
    auto *self = static_cast<Registration *>(param);
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    // Set before ready_ is signalled, so the constructor returns with the outcome already visible
    // through ok().
    self->registered_ = SUCCEEDED(::CoRegisterClassObject(CLSID_ServiceLocator, self->factory_, CLSCTX_INPROC_SERVER,
                                                          REGCLS_MULTIPLEUSE, &cookie));
    ::SetEvent(self->ready_.get());
    ::WaitForSingleObject(self->quit_.get(), INFINITE);
    // The cookie means something only after a successful registration, and revoking has to come
    // before CoUninitialize.
    if (self->registered_) ::CoRevokeClassObject(cookie);
    ::CoUninitialize();
    return 0;
}

STDMETHODIMP EventSink::QueryInterface(REFIID riid, void **out) {
    if (riid == IID_IUnknown || riid == IID_IBrimServiceEvents) {
        *out = static_cast<IBrimServiceEvents *>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// Interlocked, as events may arrive on a thread other than the one reading the count.
STDMETHODIMP EventSink::OnMessage(ULONG, USHORT, USHORT, VARIANT *) {
    ::InterlockedIncrement(&messages);
    return S_OK;
}

STDMETHODIMP EventSink::OnServiceEvent() {
    ::InterlockedIncrement(&serviceEvents);
    return S_OK;
}

}  // namespace fake_service
