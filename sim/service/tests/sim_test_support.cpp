/*
 * Builds the chain of simulator objects that the tests work on, sends requests through it and
 * records the events that come back. MakeChain goes from the locator to the service and its
 * control interface, and OpenChain adds a connected device with its resources open and enabled. A
 * RecordingSink takes callbacks on whichever thread delivers them and keeps them under a lock,
 * while an event tells the test when enough have arrived. The usual order is AdviseSink, Expect,
 * the action that emits, Wait, Take and finally UnadviseSink before the sink goes out of scope.
 */
#include "sim_test_support.h"

namespace simtest {

// Stops at the first failure and returns its code. The chain then keeps the interfaces obtained so
// far, which its smart pointers release. No device is connected yet, so the control interface can
// be used but Send is refused.
HRESULT MakeChain(DWORD context, Chain *chain) {
    HRESULT hr = testing_support::CreateInstance(CLSID_ServiceLocator, context, IID_IServiceLocator,
                                                 reinterpret_cast<void **>(chain->locator.GetAddressOf()));
    if (FAILED(hr)) return hr;
    ComPtr<IUnknown> object;
    hr = chain->locator->GetServiceObject(8, object.GetAddressOf());
    if (FAILED(hr)) return hr;
    // Both interfaces come from the same object, so the binding refers to the device that the
    // connection opens.
    hr = object.As(&chain->binding);
    if (SUCCEEDED(hr)) hr = object.As(&chain->connection);
    if (FAILED(hr)) return hr;
    ComPtr<IUnknown> service;
    hr = chain->binding->GetService(service.GetAddressOf());
    if (SUCCEEDED(hr)) hr = service.As(&chain->service);
    if (SUCCEEDED(hr)) hr = chain->service.As(&chain->control);
    return hr;
}

HRESULT OpenChain(DWORD context, Chain *chain, const wchar_t *device) {
    HRESULT hr = MakeChain(context, chain);
    if (FAILED(hr)) return hr;
    BSTR id = SysAllocString(device);
    hr = chain->connection->ConnectDevice(id, 0, 0x101, 0, 0);
    SysFreeString(id);
    // The loop runs through all resources even after a failure, but hr is tested before each call,
    // so nothing more is called and the first error is what the caller gets.
    for (USHORT r : kResources) {
        if (SUCCEEDED(hr)) hr = chain->service->OpenResource(r, 0xFFFF, 0xFFFF);
        if (SUCCEEDED(hr)) hr = chain->service->EnableResource(r);
    }
    return hr;
}

std::vector<uint8_t> Bytes(const VARIANT &v) { return testing_support::VariantBytes(v); }

void SetBytes(const std::vector<uint8_t> &bytes, VARIANT *v) { testing_support::SetVariantBytes(bytes, v); }

// The reply is overwritten whenever a pointer is given, also when Send fails, so a caller that
// reuses a vector does not see old bytes. Passing null discards the reply.
HRESULT SendBytes(IBrimService *service, USHORT resource, USHORT type, USHORT replyType,
                  const std::vector<uint8_t> &request, std::vector<uint8_t> *reply, ULONG option) {
    VARIANT in, out;
    SetBytes(request, &in);
    // Send writes into this variant and VariantClear reads its type afterwards, so it must be
    // valid even if the call never fills it.
    VariantInit(&out);
    HRESULT hr = service->Send(4, resource, type, replyType, &in, &out, 0, option);
    // Copied out before the variant that owns the bytes is cleared.
    if (reply) *reply = Bytes(out);
    VariantClear(&in);
    VariantClear(&out);
    return hr;
}

// The event is manual-reset and starts unsignaled. It stays set once the target is reached, until
// Expect asks for more.
RecordingSink::RecordingSink() : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    InitializeCriticalSection(&lock_);
}
// No callback may still be running or arrive later, since it would use the deleted lock. Unadvise
// the sink first.
RecordingSink::~RecordingSink() {
    DeleteCriticalSection(&lock_);
    CloseHandle(done_);
}
STDMETHODIMP RecordingSink::QueryInterface(REFIID riid, void **object) {
    // Both identities return the same pointer, as COM requires for IUnknown. For other interfaces
    // the output is set to null.
    if (riid == IID_IUnknown || riid == IID_IBrimServiceEvents) {
        *object = static_cast<IBrimServiceEvents *>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}
// Lives on the test's stack; the count only reports.
STDMETHODIMP_(ULONG) RecordingSink::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
STDMETHODIMP_(ULONG) RecordingSink::Release() { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
STDMETHODIMP RecordingSink::OnMessage(ULONG, USHORT resource, USHORT messageType, VARIANT *body) {
    // The body belongs to the caller and is copied here; a null body is recorded as an empty one.
    // The thread id lets a test check where the callback ran.
    Add({resource, messageType, body ? Bytes(*body) : std::vector<uint8_t>{}, false, GetCurrentThreadId()});
    return S_OK;
}
// Not recorded, so these events do not count towards Expect.
STDMETHODIMP RecordingSink::OnOtherEvent(ULONG) { return S_OK; }
STDMETHODIMP RecordingSink::OnServiceEvent() {
    Add({0, 0, {}, true, GetCurrentThreadId()});
    return S_OK;
}
void RecordingSink::Add(Received r) {
    EnterCriticalSection(&lock_);
    received_.push_back(std::move(r));
    // Checked under the same lock as the insertion, so Expect cannot change the target in between.
    // Messages beyond the target leave the event set.
    if (received_.size() >= expected_) SetEvent(done_);
    LeaveCriticalSection(&lock_);
}
// Counts what has already been received and not yet taken, so events that arrived before this call
// are not missed. To wait for a new batch, call Take first and then Expect; Take does not reset
// the event.
void RecordingSink::Expect(size_t count) {
    EnterCriticalSection(&lock_);
    expected_ = count;
    if (received_.size() >= expected_) SetEvent(done_);
    else ResetEvent(done_);
    LeaveCriticalSection(&lock_);
}
bool RecordingSink::Wait(DWORD timeoutMs) {
    DWORD index = 0;
    // In an STA this wait keeps dispatching incoming COM calls, so callbacks meant for the waiting
    // thread can get through. A plain wait would block them until the timeout. A timeout yields a
    // code other than S_OK and so returns false.
    HRESULT hr = CoWaitForMultipleHandles(0, timeoutMs, 1, &done_, &index);
    // A thread without COM has no apartment to serve, so an ordinary wait is enough.
    if (hr == CO_E_NOTINITIALIZED) return WaitForSingleObject(done_, timeoutMs) == WAIT_OBJECT_0;
    return hr == S_OK;
}
std::vector<Received> RecordingSink::Take() {
    EnterCriticalSection(&lock_);
    std::vector<Received> out;
    // Swapping empties the record in the same locked step, so each message is handed out once and
    // later arrivals go into the next batch.
    out.swap(received_);
    LeaveCriticalSection(&lock_);
    return out;
}

namespace {
// The service's event connection point.
HRESULT EventsPoint(IBrimService *service, ComPtr<IConnectionPoint> &point) {
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = service->QueryInterface(IID_IConnectionPointContainer,
                                         reinterpret_cast<void **>(container.GetAddressOf()));
    if (FAILED(hr)) return hr;
    // The lookup fails if the service has no point for this event interface, and both functions
    // below pass that code on.
    return container->FindConnectionPoint(IID_IBrimServiceEvents, point.GetAddressOf());
}
}  // namespace

// The cookie is the only way to remove the sink again, so the caller must keep it along with the
// service it came from.
HRESULT AdviseSink(IBrimService *service, IUnknown *sink, DWORD *cookie) {
    ComPtr<IConnectionPoint> point;
    const HRESULT hr = EventsPoint(service, point);
    return FAILED(hr) ? hr : point->Advise(sink, cookie);
}

// Finds the connection point again instead of storing it, which is why it needs the same service
// that was given to AdviseSink.
HRESULT UnadviseSink(IBrimService *service, DWORD cookie) {
    ComPtr<IConnectionPoint> point;
    const HRESULT hr = EventsPoint(service, point);
    return FAILED(hr) ? hr : point->Unadvise(cookie);
}

}  // namespace simtest
