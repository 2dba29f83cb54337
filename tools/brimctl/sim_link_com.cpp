// SimLink over the device service simulator's IBrimSimControl, reached the
// way the library reaches the service (the locator class, in-process first),
// so both talk to the same simulated device.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "brim_sim.h"
#include "sim_link.h"

namespace brimctl {

namespace {

constexpr ULONG kMethodSend = 7;  // method number of Send in the simulator's call log

// COM for the calling thread, kept for the life of the process: brimctl's
// main thread and the library's notification thread both use the link.
void JoinCom() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (void)hr;  // S_FALSE or RPC_E_CHANGED_MODE: COM is already there
}

std::vector<uint8_t> BytesOf(const VARIANT &v) {
    std::vector<uint8_t> bytes;
    if (v.vt != (VT_ARRAY | VT_UI1) || !v.parray) return bytes;
    void *data = nullptr;
    if (FAILED(SafeArrayAccessData(v.parray, &data))) return bytes;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bytes.assign(p, p + v.parray->rgsabound[0].cElements);
    SafeArrayUnaccessData(v.parray);
    return bytes;
}

class ComSimLink : public SimLink {
public:
    explicit ComSimLink(IBrimSimControl *control) : control_(control) {
        InitializeCriticalSection(&lock_);
    }
    ~ComSimLink() override {
        // The process ends right after; the simulator may already be gone.
        DeleteCriticalSection(&lock_);
    }

    bool EmitIndication(uint16_t resource, uint16_t messageType,
                        const std::vector<uint8_t> &body) override {
        JoinCom();
        VARIANT v;
        VariantInit(&v);
        SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(body.size()));
        if (!array) return false;
        void *data = nullptr;
        if (SUCCEEDED(SafeArrayAccessData(array, &data))) {
            if (!body.empty()) memcpy(data, body.data(), body.size());
            SafeArrayUnaccessData(array);
        }
        v.vt = VT_ARRAY | VT_UI1;
        v.parray = array;
        EnterCriticalSection(&lock_);
        emitted_.push_back(WireBody{"indication", resource, messageType, body});
        LeaveCriticalSection(&lock_);
        HRESULT hr = control_->EmitIndication(resource, messageType, &v);
        VariantClear(&v);
        return SUCCEEDED(hr);
    }

    bool EmitServiceEvent() override {
        JoinCom();
        return SUCCEEDED(control_->EmitServiceEvent());
    }

    std::vector<WireBody> LogSince(size_t *seen) override {
        JoinCom();
        std::vector<WireBody> out;
        ULONG count = 0;
        if (SUCCEEDED(control_->GetCallCount(&count))) {
            for (ULONG i = static_cast<ULONG>(*seen); i < count; ++i) {
                ULONG method = 0, resource = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0;
                LONG result = 0;
                BSTR text = nullptr;
                VARIANT body;
                VariantInit(&body);
                if (SUCCEEDED(control_->GetCall(i, &method, &resource, &a1, &a2, &a3, &a4, &text,
                                                &body, &result)) &&
                    method == kMethodSend)
                    out.push_back(WireBody{"request", static_cast<uint16_t>(resource),
                                           static_cast<uint16_t>(a1), BytesOf(body)});
                SysFreeString(text);
                VariantClear(&body);
            }
            *seen = count;
        }
        // Indications this link emitted, in the order they were emitted.
        EnterCriticalSection(&lock_);
        out.insert(out.end(), emitted_.begin(), emitted_.end());
        emitted_.clear();
        LeaveCriticalSection(&lock_);
        return out;
    }

private:
    IBrimSimControl *control_;  // released with the process: COM may be torn down first
    CRITICAL_SECTION lock_;
    std::vector<WireBody> emitted_;
};

}  // namespace

std::unique_ptr<SimLink> SimLink::Connect(std::string *why) {
    JoinCom();
    IBrimSimControl *control = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ServiceLocator, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                  IID_IBrimSimControl, reinterpret_cast<void **>(&control));
    if (FAILED(hr) || !control) {
        if (why) {
            char text[160];
            snprintf(text, sizeof text,
                     "the device service simulator's control interface is not reachable (0x%08lX)",
                     static_cast<unsigned long>(hr));
            *why = text;
        }
        return nullptr;
    }
    return std::unique_ptr<SimLink>(new ComSimLink(control));
}

}  // namespace brimctl
