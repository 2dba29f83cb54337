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

// COM for the calling thread, kept for the life of the process: brimctl's
// main thread and the library's notification thread both use the link.
void JoinCom() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (void)hr;  // S_FALSE or RPC_E_CHANGED_MODE: COM is already there
}


class ComSimLink : public SimLink {
public:
    explicit ComSimLink(IBrimSimControl *control) : control_(control) {}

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
        HRESULT hr = control_->EmitIndication(resource, messageType, &v);
        VariantClear(&v);
        return SUCCEEDED(hr);
    }

    bool EmitServiceEvent() override {
        JoinCom();
        return SUCCEEDED(control_->EmitServiceEvent());
    }

    bool EmitNumbered(uint32_t id, unsigned long count) override {
        JoinCom();
        ULONG first = 0;
        return SUCCEEDED(control_->EmitNumbered(id, count, &first)) && SUCCEEDED(control_->WaitIdle(10000));
    }

private:
    IBrimSimControl *control_;  // released with the process: COM may be torn down first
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
