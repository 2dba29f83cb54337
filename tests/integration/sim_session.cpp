/*
 * Connects a test to the service simulator over COM and turns the simulator's call log into plain
 * structs. The constructor joins COM, creates the locator and asks it for the control interface;
 * construction and destruction both reset the simulator, so tests do not inherit each other's
 * state. Calls copies the log entry by entry, with Bytes unpacking each body, and SetBytes builds
 * the same kind of VARIANT for scripted replies.
 */
#include "sim_session.h"

namespace integration {

SimSession::SimSession(DWORD comModel) {
    com_ = CoInitializeEx(nullptr, comModel);
    ComPtr<IUnknown> locator;
    HRESULT hr = CoCreateInstance(CLSID_ServiceLocator, nullptr,
                                  CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                  reinterpret_cast<void **>(locator.GetAddressOf()));
    EXPECT_EQ(S_OK, hr) << "the service simulator is not registered";
    if (locator) {
        EXPECT_EQ(S_OK, locator.As(&control_));
        if (control_) control_->Reset();
    }
}

SimSession::~SimSession() {
    if (control_) control_->Reset();
    // Released by hand because the member's own destructor would run only after CoUninitialize.
    control_.Reset();
    // S_FALSE, for a thread already in COM, also counts as success and needs its matching call.
    if (SUCCEEDED(com_)) CoUninitialize();
}

std::vector<LoggedCall> SimSession::Calls() {
    std::vector<LoggedCall> calls;
    ULONG count = 0;
    if (!control_ || FAILED(control_->GetCallCount(&count))) return calls;
    for (ULONG i = 0; i < count; ++i) {
        LoggedCall c{};
        BSTR text = nullptr;
        VARIANT body;
        VariantInit(&body);
        if (SUCCEEDED(control_->GetCall(i, &c.method, &c.resource, &c.a1, &c.a2, &c.a3, &c.a4, &text,
                                        &body, &c.result))) {
            if (text) c.text.assign(text, SysStringLen(text));
            c.body = Bytes(body);
            calls.push_back(c);
        }
        SysFreeString(text);
        VariantClear(&body);
    }
    return calls;
}

std::vector<LoggedCall> SimSession::Calls(ULONG method) {
    std::vector<LoggedCall> out;
    for (LoggedCall &c : Calls())
        if (c.method == method) out.push_back(c);
    return out;
}

std::vector<uint8_t> Bytes(const VARIANT &v) {
    std::vector<uint8_t> out;
    if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr) return out;
    // These defaults describe an empty range, so a failed bounds query yields no bytes.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(v.parray, 1, &lo);
    SafeArrayGetUBound(v.parray, 1, &hi);
    void *data = nullptr;
    if (hi >= lo && SUCCEEDED(SafeArrayAccessData(v.parray, &data))) {
        // Both bounds are inclusive: 0 to 9 is 10 bytes.
        out.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + (hi - lo + 1));
        SafeArrayUnaccessData(v.parray);
    }
    return out;
}

void SetBytes(const std::vector<uint8_t> &bytes, VARIANT *v) {
    VariantInit(v);
    SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    void *data = nullptr;
    // An empty vector still yields a valid array with no elements, not a VARIANT without a value.
    if (!bytes.empty() && SUCCEEDED(SafeArrayAccessData(array, &data))) {
        memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(array);
    }
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = array;
}

bool WaitFor(HANDLE event, DWORD timeoutMs) {
    DWORD index = 0;
    return CoWaitForMultipleHandles(0, timeoutMs, 1, &event, &index) == S_OK;
}

}  // namespace integration
