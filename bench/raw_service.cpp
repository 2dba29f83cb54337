/*
 * Opens a connection to the simulated service through plain COM calls, sends ready-made bodies
 * over it and reads back from the simulator's call log what was sent. RawConnection holds the
 * interfaces that Open gathers step by step and Close gives back. RawWorker keeps such a
 * connection alive on its own thread and shares it through a cookie in the global interface table.
 * All of this needs COM initialised on the calling thread; only RawWorker's thread does that for
 * itself.
 */
#include "raw_service.h"

#include <cstdio>
#include <cstring>

#include "brim_sim_methods.h"

namespace bench {

STDMETHODIMP NullSink::QueryInterface(REFIID riid, void **out) {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IBrimServiceEvents) {
        *out = static_cast<IBrimServiceEvents *>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// One sink serves all connections: its reference counts are constants, so no Release ever frees
// it.
NullSink *TheNullSink() {
    static NullSink sink;
    return &sink;
}

// A failing step returns at once and leaves what was already obtained in the members, for Close or
// the destructor to give back.
HRESULT RawConnection::Open(IUnknown *sink) {
    ComPtr<IServiceLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_ServiceLocator, nullptr,
                                  CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                  IID_IServiceLocator, reinterpret_cast<void **>(locator.GetAddressOf()));
    if (FAILED(hr)) return hr;
    ComPtr<IUnknown> object;
    hr = locator->GetServiceObject(8, &object);
    locator.Reset();
    if (FAILED(hr)) return hr;
    ComPtr<IDeviceConnection> connection;
    // Both interfaces belong to the same object: the binding is kept for GetService and the final
    // Unbind, the connection only for the connect.
    if (FAILED(hr = object.As(&binding_)) || FAILED(hr = object.As(&connection))) return hr;
    object.Reset();

    BSTR id = SysAllocString(kDevice);
    hr = connection->ConnectDevice(id, 0, 1, 0, 0);
    SysFreeString(id);
    connection.Reset();
    if (FAILED(hr)) return hr;

    ComPtr<IUnknown> second;
    if (FAILED(hr = binding_->GetService(&second))) return hr;
    if (FAILED(hr = second.As(&service_))) return hr;
    second.Reset();

    if (sink) {
        ComPtr<IConnectionPointContainer> container;
        if (FAILED(hr = service_.As(&container))) return hr;
        if (FAILED(hr = container->FindConnectionPoint(IID_IBrimServiceEvents, &point_))) return hr;
        // Advised before the subscriptions, so the sink is in place before the first resource is
        // enabled.
        if (FAILED(hr = point_->Advise(sink, &cookie_))) return hr;
    }
    for (uint16_t r : kResources) {
        // A resource counts only when both calls succeed. Open tolerates partial success: three of
        // the five still give S_OK, none gives E_FAIL.
        if (SUCCEEDED(service_->OpenResource(r, 0xFFFF, 0xFFFF)) && SUCCEEDED(service_->EnableResource(r)))
            ++subscribed_;
    }
    return subscribed_ ? S_OK : E_FAIL;
}

// Members are cleared as they are given back, so a second call, such as the destructor's after an
// explicit Close, finds nothing to do.
void RawConnection::Close() {
    if (point_) {
        point_->Unadvise(cookie_);
        point_.Reset();
        cookie_ = 0;
    }
    if (service_ && subscribed_) {
        // Only the number of subscriptions is kept, not which ones, so all five resources are
        // closed.
        for (uint16_t r : kResources) service_->CloseResource(r);
    }
    subscribed_ = 0;
    if (binding_) binding_->Unbind();
    service_.Reset();
    binding_.Reset();
}

PrebuiltRequest::PrebuiltRequest(const std::vector<uint8_t> &body) {
    VariantInit(&v_);
    SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(body.size()));
    void *data = nullptr;
    if (array && !body.empty() && SUCCEEDED(SafeArrayAccessData(array, &data))) {
        std::memcpy(data, body.data(), body.size());
        SafeArrayUnaccessData(array);
    }
    // The VARIANT takes over the array itself, without a copy, and the destructor's VariantClear
    // destroys it. An empty body gives an array of no elements.
    V_VT(&v_) = VT_ARRAY | VT_UI1;
    V_ARRAY(&v_) = array;
}

// Only the reply is cleared; the request stays the caller's and can be sent again.
HRESULT RawSend(IBrimService *service, uint16_t resource, uint16_t type, uint16_t replyType, VARIANT *request) {
    VARIANT reply;
    VariantInit(&reply);
    const HRESULT hr = service->Send(4, resource, type, replyType, request, &reply, 0, 0);
    VariantClear(&reply);
    return hr;
}

std::vector<uint8_t> BytesOf(const VARIANT &v) {
    std::vector<uint8_t> out;
    if (V_VT(&v) != (VT_ARRAY | VT_UI1) || !V_ARRAY(&v)) return out;
    // These starting bounds describe an empty array, so if they cannot be read the result is
    // empty. Bounds 0 and 2 give 2 - 0 + 1 = 3 bytes.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(V_ARRAY(&v), 1, &lo);
    SafeArrayGetUBound(V_ARRAY(&v), 1, &hi);
    void *data = nullptr;
    if (hi >= lo && SUCCEEDED(SafeArrayAccessData(V_ARRAY(&v), &data))) {
        out.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + (hi - lo + 1));
        SafeArrayUnaccessData(V_ARRAY(&v));
    }
    return out;
}

// Walks the log from its first entry and lets each Send overwrite the one before, so the last
// remains. With no Send logged, the body is empty and the types are 0.
Wire LastSendInCallLog(IBrimSimControl *sim) {
    Wire w;
    ULONG count = 0;
    sim->GetCallCount(&count);
    for (ULONG i = 0; i < count; ++i) {
        ULONG method, resource, a1, a2, a3, a4;
        BSTR text = nullptr;
        VARIANT body;
        VariantInit(&body);
        LONG result;
        if (SUCCEEDED(sim->GetCall(i, &method, &resource, &a1, &a2, &a3, &a4, &text, &body, &result)) &&
            method == brimsim::methods::kSend) {
            w.resource = static_cast<uint16_t>(resource);
            w.type = static_cast<uint16_t>(a1);
            w.replyType = static_cast<uint16_t>(a2);
            w.body = BytesOf(body);
        }
        // Text and body are freed for every entry, whatever its method.
        SysFreeString(text);
        VariantClear(&body);
    }
    // The next capture then sees only calls made after this one.
    sim->ClearCallLog();
    return w;
}

// Null when the simulator cannot be created in this process or lacks the control interface.
ComPtr<IBrimSimControl> SimControl() {
    ComPtr<IUnknown> locator;
    ComPtr<IBrimSimControl> control;
    if (SUCCEEDED(CoCreateInstance(CLSID_ServiceLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void **>(locator.GetAddressOf()))))
        locator.As(&control);
    return control;
}

ComPtr<IBrimSimControl> ResetSimulator() {
    ComPtr<IBrimSimControl> sim = SimControl();
    if (sim) sim->Reset();
    else std::fprintf(stderr, "the device service simulator is not registered\n");
    return sim;
}

ComPtr<IGlobalInterfaceTable> GlobalTable() {
    ComPtr<IGlobalInterfaceTable> table;
    CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                     reinterpret_cast<void **>(table.GetAddressOf()));
    return table;
}

RawWorker::RawWorker() {
    ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, Main, this, 0, nullptr);
    // Waits up to ten seconds for the thread to finish its set-up, so that ok() and cookie() have
    // their final values.
    if (thread_) WaitForSingleObject(ready_, 10000);
}

RawWorker::~RawWorker() {
    SetEvent(stop_);
    if (thread_) {
        WaitForSingleObject(thread_, 10000);
        CloseHandle(thread_);
    }
    CloseHandle(ready_);
    CloseHandle(stop_);
}

DWORD WINAPI RawWorker::Main(void *param) {
    auto *self = static_cast<RawWorker *>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        // The inner block ends the connection and the table pointer before CoUninitialize.
        RawConnection connection;
        ComPtr<IGlobalInterfaceTable> table = GlobalTable();
        DWORD cookie = 0;
        if (table && SUCCEEDED(connection.Open(nullptr)) &&
            SUCCEEDED(table->RegisterInterfaceInGlobal(connection.service(), IID_IBrimService, &cookie)))
            self->cookie_ = cookie;
        // Set after cookie_ is written, and on failure too, so the constructor is not held up;
        // cookie_ is then still 0 and ok() false.
        SetEvent(self->ready_);
        // The thread stays, keeping the connection open while others fetch proxies by the cookie.
        WaitForSingleObject(self->stop_, INFINITE);
        // Revoked while the connection is still open, before its destructor unbinds the service.
        if (cookie) table->RevokeInterfaceFromGlobal(cookie);
    }
    CoUninitialize();
    return 0;
}

}  // namespace bench
