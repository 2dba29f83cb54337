// The service pointer against the device service simulator, in-process and
// out-of-process, from an MTA and from an STA thread: a Send round trip with
// byte-array VARIANTs and events from the service's threads to a sink.
#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"
#include "brim_sim.h"
#include "common/guard.h"
#include "service/service_ptr.h"
#include "service_fake.h"

namespace {

using brim::CServiceRef;
using brim::ComPtr;
using brim::Guarded;
using ServicePtr = brim::CServicePtr;

constexpr ULONG kSendMethod = 7;  // the simulator's call-log number of Send
constexpr ULONG kAny = 0xFFFF;
constexpr wchar_t kDevice[] = L"SIMDEV-0001";

enum class Server { InProcess, OutOfProcess };

using testing_support::VariantBytes;

void SetBytes(const std::vector<uint8_t> &bytes, brim::UniqueVariant &v) {
    testing_support::SetVariantBytes(bytes, v.put());
}

// A sink as the library's: an object of the apartment that advises it, so
// an STA's sink is called on that STA, and only while it pumps. Reference
// counted for real: the stub that carries the server's calls to it may hold
// it until its apartment ends.
class Sink final : public IBrimServiceEvents {
public:
    Sink() : done_(testing_support::Event::Manual) {}
    STDMETHODIMP QueryInterface(REFIID riid, void **out) override {
        if (riid == IID_IUnknown || riid == IID_IBrimServiceEvents) {
            *out = static_cast<IBrimServiceEvents *>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ::InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = ::InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return left;
    }
    STDMETHODIMP OnMessage(ULONG, USHORT resource, USHORT type, VARIANT *body) override {
        resource_ = resource;
        type_ = type;
        body_ = body != nullptr ? VariantBytes(*body) : std::vector<uint8_t>{};
        messageThread_ = ::GetCurrentThreadId();
        Arrived();
        return S_OK;
    }
    STDMETHODIMP OnOtherEvent(ULONG) override { return S_OK; }
    STDMETHODIMP OnServiceEvent() override {
        Arrived();
        return S_OK;
    }

    // Waits, pumping COM as an STA must, for the count of calls.
    bool WaitFor(LONG count) {
        expected_ = count;
        if (arrived_ >= count) return true;
        HANDLE h = done_.get();
        DWORD index = 0;
        return SUCCEEDED(::CoWaitForMultipleHandles(0, 20000, 1, &h, &index)) || arrived_ >= count;
    }

    USHORT resource_ = 0, type_ = 0;
    std::vector<uint8_t> body_;
    DWORD messageThread_ = 0;

private:
    void Arrived() {
        if (::InterlockedIncrement(&arrived_) >= expected_) ::SetEvent(done_.get());
    }
    volatile LONG refs_ = 1;
    volatile LONG arrived_ = 0;
    volatile LONG expected_ = 1;
    testing_support::Event done_;
};

void RoundTrip(Server server, bool sta) {
    ServicePtr service;
    ASSERT_EQ(service.Create(), S_OK);
    EXPECT_EQ(service.IsWorkerMode(), sta);

    ComPtr<IBrimSimControl> control;
    {
        CServiceRef ref = service.Acquire();
        ASSERT_NE(ref.get(), nullptr);
        ASSERT_EQ(ref->QueryInterface(IID_PPV_ARGS(&control)), S_OK);
    }
    ASSERT_EQ(control->Reset(), S_OK);
    ULONG process = 0, outOfProcess = 2;
    ASSERT_EQ(control->GetServerInfo(&process, &outOfProcess), S_OK);
    EXPECT_EQ(outOfProcess, server == Server::OutOfProcess ? 1u : 0u);
    EXPECT_EQ(process == ::GetCurrentProcessId(), server == Server::InProcess);

    EXPECT_EQ(service.Connect(kDevice, 4), S_OK);
    ComPtr<Sink> owned = brim::MakeNew<Sink>();
    Sink &sink = *owned.Get();
    ASSERT_EQ(service.Advise(&sink), S_OK);
    EXPECT_EQ(Guarded([&] { return service.Acquire()->OpenResource(0x06, 0xFFFF, 0xFFFF); }), S_OK);
    EXPECT_EQ(Guarded([&] { return service.Acquire()->EnableResource(0x06); }), S_OK);

    // Send: the request's bytes reach the service, the scripted reply's
    // bytes come back.
    const std::vector<uint8_t> request{0x00, 0x01, 0x7F, 0x80, 0xFF}, answer{0xCA, 0xFE, 0x00, 0x04};
    brim::UniqueVariant scripted, body, reply;
    SetBytes(answer, scripted);
    ASSERT_EQ(control->QueueReply(0x06, kAny, scripted.get()), S_OK);
    SetBytes(request, body);
    EXPECT_EQ(Guarded([&] { return service.Acquire()->Send(4, 0x06, 0x21, 0x22, body.get(), reply.put(), 0, 0x1234); }),
              S_OK);
    EXPECT_EQ(VariantBytes(*reply.get()), answer);
    ULONG calls = 0;
    ASSERT_EQ(control->GetCallCount(&calls), S_OK);
    bool logged = false;
    for (ULONG i = 0; i < calls; ++i) {
        ULONG method = 0, resource = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0;
        brim::UniqueBstr text;
        brim::UniqueVariant loggedBody;
        LONG result = 0;
        if (FAILED(control->GetCall(i, &method, &resource, &a1, &a2, &a3, &a4, text.put(), loggedBody.put(),
                                    &result)) ||
            method != kSendMethod)
            continue;
        logged = true;
        EXPECT_EQ(resource, 0x06u);
        EXPECT_EQ(a1, 0x21u);
        EXPECT_EQ(a2, 0x22u);
        EXPECT_EQ(a3, 0x1234u);
        EXPECT_EQ(VariantBytes(*loggedBody.get()), request);
    }
    EXPECT_TRUE(logged);

    // Events from the service's own threads.
    const std::vector<uint8_t> indication{0x00, 0x00, 0x00, 0x02, 0x10, 0x20};
    brim::UniqueVariant emitted;
    SetBytes(indication, emitted);
    ASSERT_EQ(control->EmitIndication(0x06, 0x42, emitted.get()), S_OK);
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.resource_, 0x06);
    EXPECT_EQ(sink.type_, 0x42);
    EXPECT_EQ(sink.body_, indication);
    // Advised from the worker in an STA: the service calls the sink on its
    // own threads, never through the opening thread's apartment.
    EXPECT_NE(sink.messageThread_, ::GetCurrentThreadId());
    ASSERT_EQ(control->EmitServiceEvent(), S_OK);
    EXPECT_TRUE(sink.WaitFor(2));

    EXPECT_EQ(service.Unadvise(), S_OK);
    EXPECT_EQ(service.Disconnect(), E_FAIL);  // Unbind's own answer (the simulator's unbindFails)
    control.Reset();
    EXPECT_EQ(service.Destroy(), S_OK);
    EXPECT_EQ(service.InterfacePointer(), nullptr);
}

void OnThread(bool sta, void (*body)(Server, bool), Server server) {
    struct Context {
        bool sta;
        Server server;
        void (*body)(Server, bool);
    } context{sta, server, body};
    auto thunk = [](void *p) -> DWORD {
        auto &c = *static_cast<Context *>(p);
        const HRESULT joined = ::CoInitializeEx(nullptr, c.sta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
        c.body(c.server, c.sta);
        if (SUCCEEDED(joined)) ::CoUninitialize();
        return 0;
    };
    brim::UniqueHandle thread(::CreateThread(nullptr, 0, thunk, &context, 0, nullptr));
    ASSERT_TRUE(thread);
    ASSERT_EQ(::WaitForSingleObject(thread.get(), 120000), WAIT_OBJECT_0);
}

TEST(ServiceSimSerial, InProcessServerFromMtaAndSta) {
    for (bool sta : {false, true}) {
        SCOPED_TRACE(sta ? "STA" : "MTA");
        OnThread(sta, RoundTrip, Server::InProcess);
    }
}

TEST(ServiceSimSerial, OutOfProcessServerFromMtaAndSta) {
    testing_support::PrepareLocalSimulator();
    testing_support::LocalServerFactory factory(CLSID_ServiceLocator);
    fake_service::Registration registration(&factory);
    ASSERT_TRUE(registration.ok());
    for (bool sta : {false, true}) {
        SCOPED_TRACE(sta ? "STA" : "MTA");
        OnThread(sta, RoundTrip, Server::OutOfProcess);
    }
}

}  // namespace
