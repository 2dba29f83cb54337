// Helpers of the simulator's tests: COM on the test thread, the object chain
// as the library builds it, byte-array VARIANTs, and a recording sink.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brim_sim.h"
#include "brim_sim_methods.h"
#include "test_support.h"

namespace simtest {

using Microsoft::WRL::ComPtr;
using testing_support::Hex;
using testing_support::ToHex;

using namespace brimsim::methods;
constexpr DWORD kLibraryContext = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;  // 21
constexpr USHORT kResources[5] = {0x06, 0x04, 0x0B, 0x0C, 0x10};

class ComScope {
public:
    explicit ComScope(DWORD model) { hr_ = CoInitializeEx(nullptr, model); }
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    HRESULT hr() const { return hr_; }

private:
    HRESULT hr_;
};

// The objects as the library obtains them, plus the control interface.
struct Chain {
    ComPtr<IServiceLocator> locator;
    ComPtr<IServiceBinding> binding;
    ComPtr<IDeviceConnection> connection;
    ComPtr<IBrimService> service;
    ComPtr<IBrimSimControl> control;
};

HRESULT MakeChain(DWORD context, Chain *chain);
// MakeChain, ConnectDevice, and OpenResource + EnableResource of the five
// resources.
HRESULT OpenChain(DWORD context, Chain *chain, const wchar_t *device = L"SIMDEV-0001");

std::vector<uint8_t> Bytes(const VARIANT &v);
void SetBytes(const std::vector<uint8_t> &bytes, VARIANT *v);

// One Send with a byte-array request; the reply bytes, or the failure code.
HRESULT SendBytes(IBrimService *service, USHORT resource, USHORT type, USHORT replyType,
                  const std::vector<uint8_t> &request, std::vector<uint8_t> *reply, ULONG option = 0);

struct Received {
    USHORT resource;
    USHORT messageType;
    std::vector<uint8_t> body;
    bool serviceEvent;
    DWORD thread;
};

// An IBrimServiceEvents sink that records every call and signals when the
// expected number has arrived.
class RecordingSink : public IBrimServiceEvents {
public:
    RecordingSink();
    ~RecordingSink();
    STDMETHODIMP QueryInterface(REFIID riid, void **object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP OnMessage(ULONG context, USHORT resource, USHORT messageType, VARIANT *body) override;
    STDMETHODIMP OnOtherEvent(ULONG event) override;
    STDMETHODIMP OnServiceEvent() override;

    void Expect(size_t count);
    // Waits for the expected count, pumping COM (an STA thread receives its
    // callbacks only while it pumps).
    bool Wait(DWORD timeoutMs = 20000);
    std::vector<Received> Take();
    // References held by others than the test (0 when nobody holds it).
    LONG ForeignReferences() const { return refs_ - 1; }

private:
    void Add(Received r);
    volatile LONG refs_ = 1;
    CRITICAL_SECTION lock_;
    std::vector<Received> received_;
    size_t expected_ = 0;
    HANDLE done_;
};

// Advises the sink on the service's connection point.
HRESULT AdviseSink(IBrimService *service, IUnknown *sink, DWORD *cookie);
HRESULT UnadviseSink(IBrimService *service, DWORD cookie);

// Runs body on a new thread with its own apartment and waits for it.
template <class Body>
void OnThread(DWORD model, Body body) {
    struct Context {
        DWORD model;
        Body *body;
    } context{model, &body};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void *p) -> DWORD {
            auto *c = static_cast<Context *>(p);
            ComScope com(c->model);
            (*c->body)();
            return 0;
        },
        &context, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
}

}  // namespace simtest
