#include "control/sink_relay.h"

namespace brim {

template <class Call>
HRESULT CSinkRelay::Forward(Call &&call) {
    SharedScope forwarding(lock_);
    return target_ != nullptr ? call(target_) : S_OK;
}

void CSinkRelay::Detach() {
    ExclusiveScope detaching(lock_);
    target_ = nullptr;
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
