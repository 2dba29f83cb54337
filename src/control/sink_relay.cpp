#include "control/sink_relay.h"

namespace brim {

template <class Call>
HRESULT CSinkRelay::Forward(Call &&call) {
    if (!forwarding_.Enter()) return S_OK;  // detached: a late call reaches nothing
    const HRESULT r = call(target_);
    forwarding_.Leave();
    return r;
}

void CSinkRelay::Detach() {
    // The events in progress only convert and queue; none waits for the
    // detaching thread.
    forwarding_.StopAndDrain();
}

STDMETHODIMP CSinkRelay::QueryInterface(REFIID iid, void **out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IBrimServiceEvents)) {
        *out = static_cast<IBrimServiceEvents *>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CSinkRelay::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&count_)); }

STDMETHODIMP_(ULONG) CSinkRelay::Release() {
    LONG left = ::InterlockedDecrement(&count_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

// The control object's handlers run their own guards and never throw.
STDMETHODIMP CSinkRelay::OnMessage(ULONG context, USHORT resource, USHORT messageType, VARIANT *body) {
    return Forward([&](CSinkTarget *t) { return t->OnMessage(context, resource, messageType, body); });
}

STDMETHODIMP CSinkRelay::OnOtherEvent(ULONG event) {
    return Forward([&](CSinkTarget *t) { return t->OnOtherEvent(event); });
}

STDMETHODIMP CSinkRelay::OnServiceEvent() {
    return Forward([&](CSinkTarget *t) { return t->OnServiceEvent(); });
}

}  // namespace brim
