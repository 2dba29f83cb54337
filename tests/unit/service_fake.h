// An in-test device service: the locator, the service object with its
// binding and device connection, and the service with one connection point,
// registered for CLSID_ServiceLocator in this process only. Every object
// aggregates the free-threaded marshaler (unless told otherwise), so the
// global interface table hands out direct pointers between apartments.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>

#include "brim_service.h"
#include "common/owners.h"
#include "waiting.h"

namespace fake_service {

struct State {
    // Steering.
    HRESULT createResult = S_OK;      // the class factory's CreateInstance
    HRESULT getServiceResult = S_OK;  // IServiceBinding::GetService
    bool serviceMarshalable = true;   // IBrimService aggregates the FTM, or refuses marshalling

    // Observations.
    volatile LONG liveObjects = 0;  // locators, service objects, services, points
    volatile LONG serviceRefs = 0;  // references on the IBrimService object
    volatile LONG unbindCalls = 0;
    DWORD lastUnbindThread = 0;
    DWORD createThread = 0;
    APTTYPE createApartment = APTTYPE_CURRENT;
    ULONG serviceNumber = 0;
    volatile LONG connectCalls = 0;
    bool deviceIdNull = false;
    std::wstring deviceId;
    ULONG mediaIndex = 0xFFFF, flags = 0xFFFF, reserved1 = 0xFFFF, reserved2 = 0xFFFF;
    volatile LONG openResourceCalls = 0;
    USHORT lastResource = 0;
    IBrimServiceEvents *sink = nullptr;  // held while advised
    volatile LONG unadviseCalls = 0;
};

// The one state, reset by Registration.
State &Fake();

// Registers a class factory for CLSID_ServiceLocator (the fake's, unless
// another is given) in the multithreaded apartment, from a thread of its own
// that keeps that apartment alive until destruction. Resets the fake's state.
class Registration {
public:
    explicit Registration(IClassFactory *factory = nullptr);
    ~Registration();
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;
    bool ok() const { return registered_; }

private:
    static DWORD WINAPI Keeper(void *self);
    testing_support::Event ready_{testing_support::Event::Manual};
    testing_support::Event quit_{testing_support::Event::Manual};
    brim::UniqueHandle thread_;
    IClassFactory *factory_;
    bool registered_ = false;
};

// A sink for the service's events that counts what it receives.
class EventSink : public IBrimServiceEvents {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **out) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ::InterlockedIncrement(&refs); }
    STDMETHODIMP_(ULONG) Release() override { return ::InterlockedDecrement(&refs); }
    STDMETHODIMP OnMessage(ULONG, USHORT, USHORT, VARIANT *) override;
    STDMETHODIMP OnOtherEvent(ULONG) override { return S_OK; }
    STDMETHODIMP OnServiceEvent() override;

    volatile LONG refs = 1;  // owned by the test, never freed through Release
    volatile LONG messages = 0;
    volatile LONG serviceEvents = 0;
};

}  // namespace fake_service
