#include "sim_session.h"

#include <cstdio>

#include "test_support.h"

#include <psapi.h>
#include <tlhelp32.h>

namespace integration {

// Returns null after recording a test failure, so callers check the pointer before use. Both steps
// can fail: creating the object, and asking it for the control interface.
ComPtr<IBrimSimControl> ReachSimulator() {
    ComPtr<IUnknown> locator;
    ComPtr<IBrimSimControl> control;
    HRESULT hr = testing_support::CreateInstance(CLSID_ServiceLocator, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                                 IID_IUnknown, reinterpret_cast<void **>(locator.GetAddressOf()));
    EXPECT_EQ(S_OK, hr) << "the service simulator is not registered";
    if (locator) EXPECT_EQ(S_OK, locator.As(&control));
    return control;
}

SimSession::SimSession(DWORD comModel) {
    // The result is kept so that the destructor leaves COM only after a successful join. S_FALSE,
    // meaning the thread had already joined, counts as success and needs its own CoUninitialize
    // too.
    com_ = CoInitializeEx(nullptr, comModel);
    control_ = ReachSimulator();
    // The out-of-process server lives while a service object does; this one
    // keeps the device model for the whole session, between handles too.
    ComPtr<IServiceLocator> locator;
    if (control_ && SUCCEEDED(control_.As(&locator))) locator->GetServiceObject(8, keepAlive_.GetAddressOf());
    if (control_) control_->Reset();
}

SimSession::~SimSession() {
    if (control_) control_->Reset();
    // Both interfaces are released by hand because the members' own destructors run after this
    // body, which would be after CoUninitialize.
    keepAlive_.Reset();
    control_.Reset();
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
        // Initialised before the call so that VariantClear below is valid even when GetCall fails
        // and leaves the VARIANT alone. An entry that cannot be read is left out, so positions in
        // the result can differ from log indexes.
        VariantInit(&body);
        if (SUCCEEDED(control_->GetCall(i, &c.method, &c.resource, &c.a1, &c.a2, &c.a3, &c.a4, &text,
                                        &body, &c.result))) {
            // The length comes from the BSTR's own prefix, so text with embedded nulls is copied
            // whole.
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

DuringCall::DuringCall(ULONG method, std::function<void(IBrimSimControl *)> action)
    : method_(method), action_(std::move(action)) {
    // Started last, once the members are initialised, because the new thread uses this object at
    // once. The object must stay at its address until Finish has joined the thread.
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
}

DuringCall::~DuringCall() { Finish(); }

bool DuringCall::Finish() {
    // Clearing the handle makes a second call skip the wait, so a test can call Finish for the
    // result and the destructor can call it again. The flag is read only after the join, when the
    // thread can no longer write it.
    if (thread_) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    return ranInside_;
}

bool CallInProgress(IBrimSimControl *control, ULONG method) {
    ULONG count = 0;
    if (FAILED(control->GetCallCount(&count))) return false;
    for (ULONG i = count; i-- > 0;) {
        ULONG m = 0, resource = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0;
        BSTR text = nullptr;
        VARIANT body;
        VariantInit(&body);
        LONG result = 0;
        HRESULT hr = control->GetCall(i, &m, &resource, &a1, &a2, &a3, &a4, &text, &body, &result);
        SysFreeString(text);
        VariantClear(&body);
        if (SUCCEEDED(hr) && m == method && result == E_PENDING) return true;
    }
    return false;
}

DWORD WINAPI DuringCall::Run(void *param) {
    auto *self = static_cast<DuringCall *>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        ComPtr<IBrimSimControl> control = ReachSimulator();
        if (control) {
            // The call is logged when it starts; its result stays pending
            // until it ends.
            const bool started = testing_support::AwaitCondition(
                [&] { return CallInProgress(control.Get(), self->method_); }, 10000);
            if (started) {
                self->action_(control.Get());
                self->ranInside_ = CallInProgress(control.Get(), self->method_);
            }
            control->Reset();  // ends the delay
        }
    }
    CoUninitialize();
    return 0;
}

std::vector<uint8_t> Bytes(const VARIANT &v) { return testing_support::VariantBytes(v); }

void SetBytes(const std::vector<uint8_t> &bytes, VARIANT *v) { testing_support::SetVariantBytes(bytes, v); }

bool WaitFor(HANDLE event, DWORD timeoutMs) { return testing_support::AwaitEvent(event, timeoutMs); }

const char *Name(Apartment apartment) { return apartment == Apartment::Mta ? "MTA (direct mode)" : "STA (worker mode)"; }

DWORD ComModel(Apartment apartment) {
    return apartment == Apartment::Mta ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED;
}

namespace {
struct ThreadBody {
    Apartment apartment;
    // Only a pointer to the caller's function, and the struct itself lives on the stack of RunIn.
    // Both stay valid because RunIn waits for the thread without a time limit.
    const std::function<void()> *body;
};
DWORD WINAPI RunThread(void *param) {
    auto *job = static_cast<ThreadBody *>(param);
    HRESULT com = CoInitializeEx(nullptr, ComModel(job->apartment));
    {
        // Traces are per thread: the apartment is named in this one.
        SCOPED_TRACE(Name(job->apartment));
        (*job->body)();
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return 0;
}
}  // namespace

void RunIn(Apartment apartment, const std::function<void()> &body) {
    ThreadBody job{apartment, &body};
    HANDLE thread = CreateThread(nullptr, 0, RunThread, &job, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

void UseOutOfProcessService() {
    SetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", L"1");
    testing_support::PrepareLocalSimulator();
}

namespace {
bool UsesOutOfProcessService() {
    wchar_t value[4] = {};
    // The returned length excludes the terminator, so exactly "1" gives 1. A value such as "10"
    // gives 2 and an unset variable gives 0; both count as off.
    return GetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", value, 4) == 1 && value[0] == L'1';
}
}  // namespace

BRIMAPI_HANDLE OpenDefault() {
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    BRIMAPI_RESULT r = BRIMAPI_OpenHandle(kDefaultDevice, &media, &h);
    // Wine's activation of a COM local server now and then fails for a moment
    // (seen only in full runs, right after earlier servers came and went);
    // the library reports it as the open's failure, as it should. The
    // out-of-process tests are about what happens once connected, so they
    // open again, saying so in the log.
    for (int attempt = 1; UsesOutOfProcessService() && attempt <= 10 &&
                          (r == BRIMAPI_E_UNEXPECTED || r == BRIMAPI_E_SERVICE_NOT_AVAILABLE);
         ++attempt) {
        std::printf("open through the local server failed with 0x%08X; attempt %d\n", r, attempt + 1);
        Sleep(500);
        // The open takes this variable by address, so each new attempt starts again from "any
        // medium" whatever the last one left there.
        media = BRIMAPI_MEDIA_ANY;
        r = BRIMAPI_OpenHandle(kDefaultDevice, &media, &h);
    }
    EXPECT_EQ(BRIMAPI_S_OK, r);
    return h;
}

BRIMAPI_RESULT SendProbe(BRIMAPI_HANDLE h) {
    BRIMAPI_Msg0402 request = {};
    request.header.size = sizeof request;
    request.header.id = BRIMAPI_MSG_0402;
    return BRIMAPI_SendMessage(h, &request, 0);
}

std::set<DWORD> LibraryThreads() { return testing_support::ThreadsStartedIn(GetModuleHandleW(L"QUIL_BRIMAPI64.DLL")); }

bool LibraryThreadsEndWithin(DWORD timeoutMs) {
    return testing_support::AwaitCondition([] { return LibraryThreads().empty(); }, timeoutMs);
}

std::vector<ULONG> Resources(const std::vector<LoggedCall> &calls) {
    std::vector<ULONG> out;
    for (const LoggedCall &c : calls) out.push_back(c.resource);
    return out;
}

}  // namespace integration
