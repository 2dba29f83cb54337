/*
 * Puts the simulator behind COM objects that a client reaches in a chain: the class factory makes
 * a Locator, which hands out a ServiceObject, which hands out a BrimService, whose EventsPoint
 * takes event sinks. Calls on the service interfaces fill a CallRecord and pass it to Sim().Call
 * with a lambda that does the work. A ServiceObject and its BrimService share one Connection, so
 * an Unbind on the first makes Send on the second answer kCodeNotConnected. Session and connection
 * flags are read and changed here under Sim().lock(). The Locator, ServiceObject and BrimService
 * also answer for IBrimSimControl, through which a test steers the shared model.
 */
#include "com_objects.h"

#include <memory>
#include <new>
#include <type_traits>

#include "server_module.h"
#include "simulator.h"

namespace brimsim {
namespace {

Simulator &Sim() { return Simulator::Get(); }

// The length comes from the BSTR itself and not from a terminator, so embedded NULs survive; a
// null BSTR becomes an empty string.
std::wstring FromBstr(BSTR s) { return s ? std::wstring(s, SysStringLen(s)) : std::wstring(); }

// IBrimSimControl, shared by every class of the service: all of them steer
// the one device model of the process.
class SimControl : public IBrimSimControl {
public:
    STDMETHODIMP Reset() override { return Sim().Reset(); }
    STDMETHODIMP LoadProfile(BSTR path) override { return Sim().LoadProfile(FromBstr(path)); }
    STDMETHODIMP FailCall(ULONG method, ULONG resource, ULONG messageType, LONG code, ULONG times) override {
        return Sim().FailCall(method, resource, messageType, code, times);
    }
    STDMETHODIMP ClearFailures() override { return Sim().ClearFailures(); }
    STDMETHODIMP DelayCall(ULONG method, ULONG milliseconds) override { return Sim().DelayCall(method, milliseconds); }
    STDMETHODIMP QueueReply(ULONG resource, ULONG messageType, VARIANT *reply) override {
        return Sim().QueueReply(resource, messageType, reply);
    }
    // Queues a reply of a deliberately wrong shape: 1 is a string, 2 a variant made from no bytes,
    // 3 an array of three LONGs, 4 an empty variant, and 5 the array of 3 labelled as bytes. An
    // unknown kind returns E_INVALIDARG before anything is queued.
    STDMETHODIMP QueueMalformedReply(ULONG resource, ULONG messageType, ULONG kind) override {
        brim::UniqueVariant v;
        switch (kind) {
        case 1:
            V_VT(v.get()) = VT_BSTR;
            V_BSTR(v.get()) = SysAllocString(L"not a body");
            break;
        case 2: {
            HRESULT hr = BytesVariant({}, v.get());
            if (FAILED(hr)) return hr;
            break;
        }
        case 3:
        case 5: {
            SAFEARRAY *array = SafeArrayCreateVector(VT_I4, 0, 3);
            if (!array) return E_OUTOFMEMORY;
            LONG *data = nullptr;
            SafeArrayAccessData(array, reinterpret_cast<void **>(&data));
            data[0] = 0x00010000;
            data[1] = 0x00040000;
            data[2] = 0x00000001;
            SafeArrayUnaccessData(array);
            // 5 labels the 4-byte elements as bytes.
            V_VT(v.get()) = kind == 3 ? (VT_ARRAY | VT_I4) : (VT_ARRAY | VT_UI1);
            V_ARRAY(v.get()) = array;
            break;
        }
        case 4: break;  // VT_EMPTY
        default: return E_INVALIDARG;
        }
        HRESULT hr = Sim().QueueReply(resource, messageType, v.get());
        if (kind == 5) {
            // The mislabelled array is destroyed by its real type.
            V_VT(v.get()) = VT_ARRAY | VT_I4;
        }
        return hr;
    }
    STDMETHODIMP SetListEntryCount(ULONG count) override { return Sim().SetListEntryCount(count); }
    STDMETHODIMP EmitIndication(USHORT resource, USHORT messageType, VARIANT *body) override {
        Bytes bytes;
        // The body is converted before the simulator is involved, so a variant that does not hold
        // bytes gives E_INVALIDARG and no indication is emitted.
        if (!VariantBytes(body, &bytes)) return E_INVALIDARG;
        return Sim().EmitIndication(resource, messageType, std::move(bytes));
    }
    STDMETHODIMP EmitServiceEvent() override { return Sim().EmitServiceEvent(); }
    STDMETHODIMP EmitNumbered(ULONG id, ULONG count, ULONG *first) override {
        return Sim().EmitNumbered(id, count, first);
    }
    STDMETHODIMP WaitIdle(ULONG timeoutMs) override { return Sim().WaitIdle(timeoutMs); }
    STDMETHODIMP GetCallCount(ULONG *count) override {
        if (!count) return E_POINTER;
        *count = Sim().CallCount();
        return S_OK;
    }
    STDMETHODIMP GetCall(ULONG index, ULONG *method, ULONG *resource, ULONG *a1, ULONG *a2, ULONG *a3, ULONG *a4,
                         BSTR *text, VARIANT *body, LONG *result) override {
        // All pointers are checked before the first one is written, so E_POINTER means that
        // nothing was changed.
        if (!method || !resource || !a1 || !a2 || !a3 || !a4 || !text || !body || !result) return E_POINTER;
        *text = nullptr;
        // Text and body get empty values before the lookup, so a bad index leaves the caller
        // nothing to free.
        VariantInit(body);
        CallRecord r;
        if (!Sim().GetCall(index, &r)) return E_INVALIDARG;
        *method = r.method;
        *resource = r.resource;
        *a1 = r.a1;
        *a2 = r.a2;
        *a3 = r.a3;
        *a4 = r.a4;
        *result = r.result;
        // A record without text leaves the null BSTR set above, which by COM convention reads as
        // an empty string; a null is thus not a sign of failure here.
        if (!r.text.empty()) {
            *text = SysAllocStringLen(r.text.data(), static_cast<UINT>(r.text.size()));
            if (!*text) return E_OUTOFMEMORY;
        }
        // Only Send fills the body of its record; for every other method the caller gets VT_EMPTY.
        if (r.method == kSend) {
            HRESULT hr = BytesVariant(r.body, body);
            // A failure must not hand out a string the caller would not think to free, so the text
            // is taken back. SysFreeString accepts the null of a record without text.
            if (FAILED(hr)) {
                SysFreeString(*text);
                *text = nullptr;
                return hr;
            }
        }
        return S_OK;
    }
    STDMETHODIMP ClearCallLog() override {
        Sim().ClearCallLog();
        return S_OK;
    }
    STDMETHODIMP GetCounters(ULONG *sinks, ULONG *indications, ULONG *serviceEvents, ULONG *failed,
                             ULONG *sequence) override {
        if (!sinks || !indications || !serviceEvents || !failed || !sequence) return E_POINTER;
        Sim().Counters(sinks, indications, serviceEvents, failed, sequence);
        return S_OK;
    }
    STDMETHODIMP GetSinkCounts(ULONG cookie, ULONG *indications, ULONG *serviceEvents) override {
        if (!indications || !serviceEvents) return E_POINTER;
        *indications = *serviceEvents = 0;
        return Sim().SinkCounts(cookie, indications, serviceEvents) ? S_OK : E_INVALIDARG;
    }
    STDMETHODIMP GetServerInfo(ULONG *processId, ULONG *outOfProcess) override {
        // The second value is the same test that TerminateServer applies, so a client can find out
        // beforehand whether that call would be denied.
        if (!processId || !outOfProcess) return E_POINTER;
        *processId = GetCurrentProcessId();
        *outOfProcess = IsOutOfProcessServer() ? 1 : 0;
        return S_OK;
    }
    STDMETHODIMP GetProfileStatus(BSTR *source, LONG *result, BSTR *problem) override {
        if (!source || !result || !problem) return E_POINTER;
        *source = *problem = nullptr;
        std::wstring file;
        HRESULT code = S_OK;
        std::string reason;
        Sim().ProfileStatus(&file, &code, &reason);
        // The buffer starts at one unit per byte and is then cut to the converted length: a
        // two-byte character gives a buffer of 2 and a result of 1. For an empty reason
        // MultiByteToWideChar fails and returns 0, which leaves the empty text that is wanted.
        std::wstring text(reason.size(), L'\0');  // UTF-8 never needs more units than bytes
        text.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, reason.data(), static_cast<int>(reason.size()),
                                                            text.data(), static_cast<int>(text.size()))));
        *source = SysAllocStringLen(file.data(), static_cast<UINT>(file.size()));
        *problem = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        // SysAllocStringLen returns a valid zero-length BSTR for empty text, so null can only mean
        // that memory ran out. Either both strings are handed out or neither is.
        if (!*source || !*problem) {
            SysFreeString(*source);
            SysFreeString(*problem);
            *source = *problem = nullptr;
            return E_OUTOFMEMORY;
        }
        *result = code;
        return S_OK;
    }
    STDMETHODIMP TerminateServer(ULONG exitCode) override {
        // Inside a client's process, TerminateProcess would end the client itself, so the call is
        // refused there.
        if (!IsOutOfProcessServer()) return E_ACCESSDENIED;
        // The call returns first; the process then ends without any clean-up,
        // as a crashed service would, except that the class object is
        // withdrawn first: Wine's rpcss keeps the registration of a dead
        // server and would refuse every later activation.
        RevokeClassObjects();
        // The exit code travels by value inside the thread's pointer parameter, so no storage has
        // to outlive this call.
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](void *code) -> DWORD {
                // The pause gives the reply of TerminateServer time to reach the client before the
                // process is gone.
                Sleep(100);
                TerminateProcess(GetCurrentProcess(), static_cast<UINT>(reinterpret_cast<ULONG_PTR>(code)));
                return 0;
            },
            reinterpret_cast<void *>(static_cast<ULONG_PTR>(exitCode)), 0, nullptr);
        if (!thread) return HRESULT_FROM_WIN32(GetLastError());
        // Closing the handle does not stop the thread; it only gives up a reference nobody here
        // needs.
        CloseHandle(thread);
        return S_OK;
    }
};

// Reference counting shared by the classes below; CountsOnServer says
// whether a live object keeps the server process alive.
template <bool CountsOnServer = true>
class RefCounted {
protected:
    ULONG AddRefImpl() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    // Self must be the concrete class, because RefCounted has no virtual destructor to find it.
    // The count is returned from a local, as refs_ is gone once the object is deleted.
    template <class Self>
    ULONG ReleaseImpl(Self *self) {
        ULONG n = static_cast<ULONG>(InterlockedDecrement(&refs_));
        if (n == 0) delete self;
        return n;
    }

private:
    // An object is born with one reference, which belongs to whoever called new. GetServiceObject
    // passes that reference on to its caller, while CreateLocator drops it after QueryInterface.
    LONG refs_ = 1;
    std::conditional_t<CountsOnServer, ServerReference, ModuleReference> server_;
};

template <class I>
HRESULT Answer(I *face, void **object) {
    *object = face;
    face->AddRef();
    return S_OK;
}

// ---- IBrimService + connection point -------------------------------------

class BrimService;

// The one connection point of an IBrimService object. It lives inside that
// object and counts its references on it.
class EventsPoint final : public IConnectionPoint {
public:
    explicit EventsPoint(BrimService *owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void **object) override {
        if (!object) return E_POINTER;
        // The point has an identity of its own: it does not answer for the interfaces of its
        // BrimService, which are reached through GetConnectionPointContainer.
        if (riid == IID_IUnknown || riid == IID_IConnectionPoint) return Answer<IConnectionPoint>(this, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetConnectionInterface(IID *iid) override {
        if (!iid) return E_POINTER;
        *iid = IID_IBrimServiceEvents;
        return S_OK;
    }
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer **container) override;
    STDMETHODIMP Advise(IUnknown *sink, DWORD *cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumConnections(IEnumConnections **list) override {
        if (list) *list = nullptr;
        return E_NOTIMPL;
    }

private:
    BrimService *owner_;
};

// The object a client sends requests through. Each one has its own Session, holding the opened and
// enabled resources and the registered types, while the Connection comes from the ServiceObject
// that made it.
class BrimService final : public IBrimService, public IConnectionPointContainer, public SimControl,
                          RefCounted<false> {
public:
    explicit BrimService(std::shared_ptr<Connection> connection) : session_(std::make_shared<Session>()), point_(this) {
        session_->connection = std::move(connection);
    }
    // Sinks were advised under this same session pointer, so the simulator is told here that the
    // session has ended.
    ~BrimService() { Sim().DropSession(session_); }

    STDMETHODIMP QueryInterface(REFIID riid, void **object) override {
        if (!object) return E_POINTER;
        // IUnknown is reachable through several bases, but COM requires the same pointer on every
        // query for it, so it is always answered with the IBrimService face.
        if (riid == IID_IUnknown || riid == IID_IBrimService) return Answer<IBrimService>(this, object);
        if (riid == IID_IConnectionPointContainer) return Answer<IConnectionPointContainer>(this, object);
        if (riid == IID_IBrimSimControl) return Answer<IBrimSimControl>(this, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(this); }

    STDMETHODIMP Send(USHORT channel, USHORT resource, USHORT messageType, USHORT replyType, VARIANT *request,
                      VARIANT *reply, USHORT reserved, ULONG option) override {
        CallRecord r;
        r.method = kSend;
        r.resource = resource;
        r.a1 = messageType;
        r.a2 = replyType;
        r.a3 = option;
        // Both values share one field: channel 2 with reserved 5 is recorded as 0x00020005. The
        // cast comes before the shift so that a channel from 0x8000 up is not shifted into the
        // sign bit of an int.
        r.a4 = static_cast<ULONG>(channel) << 16 | reserved;
        // The verdict is kept and only acted on inside the lambda, so a request that holds no
        // bytes still goes through Sim().Call with its record.
        bool isBytes = VariantBytes(request, &r.body);
        // The reply is purely an out parameter: it is initialised, not cleared, so whatever it
        // held before the call is not released.
        if (reply) VariantInit(reply);
        // The order of the steps decides which result wins: bad arguments, then a missing
        // connection, then a scripted reply, then a replayed answer, and only after these an
        // answer computed from the current values. A queued reply is therefore not taken while the
        // device is unconnected.
        const HRESULT hr = Sim().Call(std::move(r), [&](size_t) -> HRESULT {
            if (!reply || !isBytes) return E_INVALIDARG;
            if (!Connected()) return kCodeNotConnected;
            if (Sim().TakeScriptedReply(resource, messageType, reply)) return S_OK;
            // The record was moved into Sim().Call, so its body can no longer be read through r
            // and is extracted from the request a second time.
            Bytes body;
            VariantBytes(request, &body);
            HRESULT replayed = S_OK;
            // A true result means the replay has settled the call; the code it returns may itself
            // be a failure.
            if (Sim().ReplayAnswer(resource, messageType, replyType, body, reply, &replayed)) return replayed;
            RequestOutcome outcome = AnswerRequest(Sim().Values(*session_->connection), Sim().ListEntries(), resource,
                                                   messageType, replyType, body);
            if (FAILED(outcome.code)) return outcome.code;
            // A registration replaces the session's earlier types and does not add to them.
            if (outcome.registration) {
                brim::CAutoLock hold(Sim().lock());
                session_->registeredTypes = outcome.registeredTypes;
            }
            return BytesVariant(outcome.reply, reply);
        });
        // What a failed call leaves in the reply is not the caller's to read,
        // only to clear.
        if (FAILED(hr) && reply && V_VT(reply) == VT_EMPTY && Sim().Choice("replyOnFailure"))
            BytesVariant(Bytes{0x00, 0x01, 0xFF, 0xFF, 0x00, 0x04}, reply);
        // The result stays that of the call even when bytes were put into the reply above. They go
        // only into a reply that is still VT_EMPTY, so one that already holds data is not
        // overwritten and lost.
        return hr;
    }
    // The range from first to last is only recorded and does not affect the result. Opening a
    // resource that is already open succeeds again.
    STDMETHODIMP OpenResource(USHORT resource, USHORT first, USHORT last) override {
        CallRecord r;
        r.method = kOpenResource;
        r.resource = resource;
        r.a1 = first;
        r.a2 = last;
        return Sim().Call(std::move(r), [&](size_t) -> HRESULT {
            if (!Connected()) return kCodeNotConnected;
            if (!IsKnownResource(resource)) return kCodeUnknown;
            brim::CAutoLock hold(Sim().lock());
            session_->opened.insert(resource);
            return S_OK;
        });
    }
    // Needs an earlier OpenResource in the same session, but unlike that call does not ask for a
    // connection. An unknown resource is reported as such before its open state is looked at.
    STDMETHODIMP EnableResource(USHORT resource) override {
        CallRecord r;
        r.method = kEnableResource;
        r.resource = resource;
        return Sim().Call(std::move(r), [&](size_t) -> HRESULT {
            if (!IsKnownResource(resource)) return kCodeUnknown;
            brim::CAutoLock hold(Sim().lock());
            if (!session_->opened.count(resource)) return kCodeNotOpened;
            session_->enabled.insert(resource);
            return S_OK;
        });
    }
    STDMETHODIMP CloseResource(USHORT resource) override {
        CallRecord r;
        r.method = kCloseResource;
        r.resource = resource;
        return Sim().Call(std::move(r), [&](size_t) -> HRESULT {
            if (!IsKnownResource(resource)) return kCodeUnknown;
            brim::CAutoLock hold(Sim().lock());
            // The erase is test and removal in one, so a second close of the same resource returns
            // kCodeNotOpened.
            if (!session_->opened.erase(resource)) return kCodeNotOpened;
            // Only an opened resource may be enabled, so closing takes away both states; after a
            // new open it has to be enabled again.
            session_->enabled.erase(resource);
            // Types registered through Send last no longer than the opening of this resource, so
            // opening it again starts with none.
            if (resource == 0x0B) session_->registeredTypes.clear();
            return S_OK;
        });
    }

    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints **list) override {
        if (list) *list = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint **point) override {
        if (!point) return E_POINTER;
        if (riid != IID_IBrimServiceEvents) {
            *point = nullptr;
            return CONNECT_E_NOCONNECTION;
        }
        *point = &point_;
        point_.AddRef();
        return S_OK;
    }

    const std::shared_ptr<Session> &session() const { return session_; }

private:
    // Both flags are needed, and Unbind clears both. The lock is held only for this look; callers
    // take it themselves before they change the session.
    bool Connected() {
        brim::CAutoLock hold(Sim().lock());
        return session_->connection->bound && session_->connection->connected;
    }

    std::shared_ptr<Session> session_;
    EventsPoint point_;
};

// Counting on the owner means that a client holding only the connection point still keeps the
// BrimService alive, and with it the memory the point lives in.
STDMETHODIMP_(ULONG) EventsPoint::AddRef() { return owner_->AddRef(); }
STDMETHODIMP_(ULONG) EventsPoint::Release() { return owner_->Release(); }
STDMETHODIMP EventsPoint::GetConnectionPointContainer(IConnectionPointContainer **container) {
    if (!container) return E_POINTER;
    return Answer<IConnectionPointContainer>(owner_, reinterpret_cast<void **>(container));
}
STDMETHODIMP EventsPoint::Advise(IUnknown *sink, DWORD *cookie) {
    CallRecord r;
    r.method = kAdvise;
    if (cookie) *cookie = 0;
    return Sim().Call(std::move(r), [&](size_t index) -> HRESULT {
        HRESULT hr = Sim().Advise(owner_->session(), sink, cookie);
        // The cookie is not known until the sink is accepted, so the log entry made for this call
        // is completed afterwards by its index.
        if (SUCCEEDED(hr)) Sim().AmendLog(index, *cookie);
        // Comes after the registration, when the new sink is already in place.
        if (SUCCEEDED(hr)) Sim().ReplayLeading();
        return hr;
    });
}
STDMETHODIMP EventsPoint::Unadvise(DWORD cookie) {
    CallRecord r;
    r.method = kUnadvise;
    r.a1 = cookie;
    return Sim().Call(std::move(r), [&](size_t) { return Sim().Unadvise(owner_->session(), cookie); });
}

// ---- service object: IServiceBinding + IDeviceConnection ------------------

class ServiceObject final : public IServiceBinding, public IDeviceConnection, public SimControl, RefCounted<> {
public:
    ServiceObject() : connection_(std::make_shared<Connection>()) {}

    STDMETHODIMP QueryInterface(REFIID riid, void **object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IServiceBinding) return Answer<IServiceBinding>(this, object);
        if (riid == IID_IDeviceConnection) return Answer<IDeviceConnection>(this, object);
        if (riid == IID_IBrimSimControl) return Answer<IBrimSimControl>(this, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(this); }

    STDMETHODIMP GetService(IUnknown **service) override {
        // The out parameter is cleared before Sim().Call, so it is null whenever the call fails
        // before the lambda sets it. The null check proper sits inside the lambda, so that a call
        // with a null pointer is recorded too.
        if (service) *service = nullptr;
        CallRecord r;
        r.method = kGetService;
        return Sim().Call(std::move(r), [&](size_t) -> HRESULT {
            if (!service) return E_POINTER;
            // One IBrimService object per binding, handed out on every call.
            if (!service_) service_ = brim::MakeNew<BrimService>(connection_);
            // The query adds the caller's own reference beside the one in service_. As the same
            // object is handed out again, opened resources and registered types carry over between
            // calls.
            return service_->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(service));
        });
    }
    STDMETHODIMP IsBound(ULONG *bound) override {
        if (bound) *bound = 0;
        CallRecord r;
        r.method = kIsBound;
        return Sim().Call(std::move(r), [&](size_t) -> HRESULT {
            if (!bound) return E_POINTER;
            brim::CAutoLock hold(Sim().lock());
            *bound = connection_->bound ? 1 : 0;
            return S_OK;
        });
    }
    STDMETHODIMP Unbind() override {
        CallRecord r;
        r.method = kUnbind;
        return Sim().Call(std::move(r), [&](size_t) -> HRESULT {
            brim::CAutoLock hold(Sim().lock());
            connection_->bound = false;
            connection_->connected = false;
            // The binding is already gone at this point: with "unbindFails" on, the caller sees
            // E_FAIL, yet IsBound reports 0 and ConnectDevice answers kCodeNotConnected.
            return Sim().Choice("unbindFails") ? E_FAIL : S_OK;
        });
    }
    STDMETHODIMP ConnectDevice(BSTR deviceId, ULONG mediaIndex, ULONG flags, ULONG reserved1,
                               ULONG reserved2) override {
        CallRecord r;
        r.method = kConnectDevice;
        r.text = FromBstr(deviceId);
        r.a1 = mediaIndex;
        r.a2 = flags;
        r.a3 = reserved1;
        r.a4 = reserved2;
        // Copied before the record is moved away, as the lambda needs the id after that. The four
        // numbers are only recorded.
        std::wstring id = r.text;
        return Sim().Call(std::move(r), [&](size_t) -> HRESULT {
            {
                brim::CAutoLock hold(Sim().lock());
                if (!connection_->bound) return kCodeNotConnected;
            }
            // The inner block has ended, so this hold on the lock is released before the
            // connection is made.
            return Sim().ConnectDevice(connection_.get(), id);
        });
    }

private:
    // Shared and not owned outright, because a client may keep the BrimService after releasing
    // this object, and Send still reads the connection then.
    std::shared_ptr<Connection> connection_;
    brim::ComPtr<BrimService> service_;
};

// ---- locator -------------------------------------------------------------

// Only the service objects (binding and device connection) keep the server
// alive. Under Wine the release of some proxies never reaches the server (a
// locator that handed out a service chain, an IBrimService whose connection
// point was used), so counting them would keep the server forever. The
// library lets its locator go right after GetServiceObject and releases its
// IBrimService after the binding; a later release of such a proxy fails
// harmlessly.
class Locator final : public IServiceLocator, public SimControl, RefCounted<false> {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IServiceLocator) return Answer<IServiceLocator>(this, object);
        if (riid == IID_IBrimSimControl) return Answer<IBrimSimControl>(this, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(this); }

    STDMETHODIMP GetVersion(ULONG *version) override {
        if (version) *version = 0;
        CallRecord r;
        r.method = kGetVersion;
        return Sim().Call(std::move(r), [&](size_t) -> HRESULT {
            if (!version) return E_POINTER;
            *version = ServiceValues().version;
            return S_OK;
        });
    }
    STDMETHODIMP GetServiceObject(ULONG service, IUnknown **object) override {
        if (object) *object = nullptr;
        CallRecord r;
        r.method = kGetServiceObject;
        r.a1 = service;
        return Sim().Call(std::move(r), [&](size_t) -> HRESULT {
            if (!object) return E_POINTER;
            // 8 is the only service this locator knows. Every successful call creates a new
            // ServiceObject with a Connection of its own, so two bindings do not share their bound
            // and connected flags.
            if (service != 8) return kCodeUnknown;
            *object = static_cast<IServiceBinding *>(new ServiceObject());
            return S_OK;
        });
    }
};

class LocatorClassFactory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) return Answer<IClassFactory>(this, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // A static object: its references do not count on the server's lifetime.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    // The fixed counts never reach 0, and nothing is deleted however often a client releases the
    // factory.
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **object) override {
        return CreateLocator(outer, riid, object);
    }
    // As references to the factory do not count, this is how a client holding only the factory
    // keeps the server running; each lock needs a matching unlock.
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) ServerAddRef();
        else ServerRelease();
        return S_OK;
    }
};

}  // namespace

HRESULT CreateLocator(IUnknown *outer, REFIID riid, void **object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The locator cannot be made part of another object, so an outer unknown is refused before
    // anything is allocated.
    if (outer) return CLASS_E_NOAGGREGATION;
    Locator *locator = new (std::nothrow) Locator();
    if (!locator) return E_OUTOFMEMORY;
    HRESULT hr = locator->QueryInterface(riid, object);
    // Drops the creator's reference. After a successful query the count goes from 2 to 1 and the
    // caller owns the locator; for an unsupported interface it goes from 1 to 0, which deletes the
    // locator and leaves the null in *object.
    locator->Release();
    return hr;
}

IClassFactory *LocatorFactory() {
    // Built on the first call and shared by all later ones. The pointer is returned without
    // AddRef, so the caller has no reference to give back.
    static LocatorClassFactory factory;
    return &factory;
}

}  // namespace brimsim
