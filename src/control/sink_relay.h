// The object the device service holds as the handle's event sink.
//
// COM may keep a reference to the sink well past Unadvise (a stub releases
// it when its apartment ends), and at library shutdown the sink is never
// withdrawn. So the service is given this small reference-counted relay
// rather than the control object itself: it forwards each event to the
// control object while attached, and once the control object detaches (at
// its destruction, after any event in progress has returned) late calls
// reach nothing and the last Release frees only the relay.
#pragma once

#include <windows.h>

#include "brim_service.h"
#include "control/delivery_gate.h"

namespace brim {

// What the relay forwards the service's events to: the events of
// IBrimServiceEvents, without COM's reference counting (the control object's
// lifetime is its own, see handle_registry.h).
class CSinkTarget {
public:
    virtual HRESULT OnMessage(ULONG context, USHORT resource, USHORT messageType, VARIANT *body) = 0;
    virtual HRESULT OnOtherEvent(ULONG event) = 0;
    virtual HRESULT OnServiceEvent() = 0;

protected:
    ~CSinkTarget() = default;
};

class CSinkRelay final : public IBrimServiceEvents {
public:
    explicit CSinkRelay(CSinkTarget *target) : target_(target) {}
    CSinkRelay(const CSinkRelay &) = delete;
    CSinkRelay &operator=(const CSinkRelay &) = delete;

    // Waits for events in progress, then forwards nothing more.
    void Detach();

    STDMETHODIMP QueryInterface(REFIID iid, void **out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP OnMessage(ULONG context, USHORT resource, USHORT messageType, VARIANT *body) override;
    STDMETHODIMP OnOtherEvent(ULONG event) override;
    STDMETHODIMP OnServiceEvent() override;

private:
    ~CSinkRelay() = default;

    template <class Call>
    HRESULT Forward(Call &&call);

    volatile LONG count_ = 1;  // the creator's reference
    // The events being forwarded pass the gate the handle's delivery passes
    // (an interlocked count and a stopped bit: no lock for every
    // indication); the detach stops it and waits for the events inside.
    DeliveryGate forwarding_;
    CSinkTarget *const target_;
};

}  // namespace brim
