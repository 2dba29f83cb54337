// The simulator's one instance and the helpers its parts share: byte arrays
// to and from VARIANTs, and a wait that keeps an apartment's messages moving.
// The parts live beside it, one job a file: sim_calls.cpp, sim_device.cpp,
// sim_sinks.cpp, sim_events.cpp, sim_control.cpp.
#include "simulator.h"

#include <algorithm>

#include "server_module.h"

namespace brimsim {

using brim::CAutoLock;

// Accepts only a one-dimensional byte array held by value. The lower bound need not be 0: bounds 5
// to 7 give three bytes. An upper bound below the lower one is an empty array, which succeeds with
// no bytes.
bool VariantBytes(const VARIANT *v, Bytes *out) {
    out->clear();
    if (!v || V_VT(v) != (VT_ARRAY | VT_UI1) || !V_ARRAY(v)) return false;
    SAFEARRAY *array = V_ARRAY(v);
    if (SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1) return false;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    if (upper < lower) return true;
    void *data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return false;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    out->assign(p, p + (upper - lower + 1));
    SafeArrayUnaccessData(array);
    return true;
}

// The array is attached to *out only in the last step, so on failure *out stays VT_EMPTY and owns
// nothing. On success the caller must clear it.
HRESULT BytesVariant(const Bytes &bytes, VARIANT *out) {
    VariantInit(out);
    SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (!array) return E_OUTOFMEMORY;
    if (!bytes.empty()) {
        void *data = nullptr;
        HRESULT hr = SafeArrayAccessData(array, &data);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            return hr;
        }
        memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(array);
    }
    V_VT(out) = VT_ARRAY | VT_UI1;
    V_ARRAY(out) = array;
    return S_OK;
}

// In a single-threaded apartment this wait still dispatches incoming COM calls. A plain wait there
// would block the very sink call that the event thread needs to finish before the handle is set.
DWORD PumpingWait(HANDLE handle, DWORD timeoutMs) {
    DWORD index = 0;
    HRESULT hr = CoWaitForMultipleHandles(0, timeoutMs, 1, &handle, &index);
    if (hr == S_OK) return WAIT_OBJECT_0;
    if (hr == RPC_S_CALLPENDING) return WAIT_TIMEOUT;
    return WaitForSingleObject(handle, timeoutMs);  // no apartment on this thread
}

Simulator &Simulator::Get() {
    // Never destroyed: sinks and the event thread may still be alive when the
    // process ends, and releasing COM pointers at that point is unsafe.
    static Simulator *instance = new Simulator();
    return *instance;
}

// idle_ starts signalled because nothing is queued yet; like stop_, it is a manual-reset event and
// stays set for every waiter. work_ and callDone_ reset themselves and release one waiter per
// signal.
Simulator::Simulator()
    : lastActivity_(static_cast<LONG>(GetTickCount())),
      profile_(LoadConfiguredProfile()),
      work_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      idle_(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      callDone_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    listEntries_ = profile_.devices.empty() ? 0 : profile_.devices[0].service.listEntries;
    replay_ = LoadConfiguredReplay();
}

}  // namespace brimsim
