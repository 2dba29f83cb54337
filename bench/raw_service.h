// The baseline client: the device service simulator driven directly, the
// way any program would have to drive it to reach the device without the
// library (locator, service object, connect, advise, five subscriptions, and
// prebuilt request bodies).
#pragma once

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <wrl/client.h>

#include <cstdint>
#include <vector>

#include "brim_sim.h"

namespace bench {

using Microsoft::WRL::ComPtr;

// The five resources a connection subscribes, in the library's order.
constexpr uint16_t kResources[] = {0x06, 0x04, 0x0B, 0x0C, 0x10};
constexpr wchar_t kDevice[] = L"SIMDEV-0001";

// An event sink that accepts every call and does nothing.
class NullSink final : public IBrimServiceEvents {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **out) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP OnMessage(ULONG, USHORT, USHORT, VARIANT *) override { return S_OK; }
    STDMETHODIMP OnOtherEvent(ULONG) override { return S_OK; }
    STDMETHODIMP OnServiceEvent() override { return S_OK; }
};
NullSink *TheNullSink();

// One device connection made by hand.
class RawConnection {
public:
    RawConnection() = default;
    ~RawConnection() { Close(); }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    // create + connect + advise (when sink is given) + five subscriptions.
    HRESULT Open(IUnknown *sink);
    // The reverse: unadvise, unsubscribe, unbind, release.
    void Close();

    IBrimService *service() const { return service_.Get(); }

private:
    ComPtr<IServiceBinding> binding_;
    ComPtr<IBrimService> service_;
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
    int subscribed_ = 0;
};

// A request body as a ready VT_ARRAY | VT_UI1 VARIANT, built once.
class PrebuiltRequest {
public:
    explicit PrebuiltRequest(const std::vector<uint8_t> &body);
    ~PrebuiltRequest() { VariantClear(&v_); }
    PrebuiltRequest(const PrebuiltRequest &) = delete;
    PrebuiltRequest &operator=(const PrebuiltRequest &) = delete;
    VARIANT *get() { return &v_; }

private:
    VARIANT v_;
};

// One Send with the prebuilt body; the reply is discarded.
HRESULT RawSend(IBrimService *service, uint16_t resource, uint16_t type, uint16_t replyType, VARIANT *request);

// The bytes of a byte-array VARIANT.
std::vector<uint8_t> BytesOf(const VARIANT &v);

// What the library sent in its last Send, read back from the simulator's call
// log, so a baseline can send exactly the same body with the same types.
struct Wire {
    uint16_t resource = 0, type = 0, replyType = 0;
    std::vector<uint8_t> body;
};

// The last Send in the simulator's call log; clears the log.
Wire LastSendInCallLog(IBrimSimControl *sim);

// The simulator's steering interface (in this process: the in-process build).
ComPtr<IBrimSimControl> SimControl();
// The same, reset for a program's run; null, said on stderr, when the
// simulator is not registered.
ComPtr<IBrimSimControl> ResetSimulator();

// A thread in the multithreaded apartment that owns a raw connection and
// publishes its IBrimService in the global interface table, as the library's
// worker mode does with its own objects.
class RawWorker {
public:
    RawWorker();
    ~RawWorker();
    RawWorker(const RawWorker &) = delete;
    RawWorker &operator=(const RawWorker &) = delete;
    bool ok() const { return cookie_ != 0; }
    DWORD cookie() const { return cookie_; }

private:
    static DWORD WINAPI Main(void *self);
    HANDLE thread_ = nullptr;
    HANDLE ready_ = nullptr;
    HANDLE stop_ = nullptr;
    DWORD cookie_ = 0;
};

ComPtr<IGlobalInterfaceTable> GlobalTable();

}  // namespace bench
