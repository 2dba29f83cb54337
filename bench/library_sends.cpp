#include "library_sends.h"

#include <objbase.h>

#include "bench_support.h"
#include "dm_floor.h"
#include "open_steps.h"
#include "waiting.h"
#include "send_request.h"

namespace bench {

namespace {

DWORD WINAPI SenderMain(void *param) {
    Sender &s = *static_cast<Sender *>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    WaitForSingleObject(s.go, INFINITE);
    for (int i = 0; i < s.count; ++i) {
        if (s.raw != nullptr) {
            if (FAILED(RawSend(s.raw, s.wire->resource, s.wire->type, s.wire->replyType, s.request)))
                InterlockedIncrement(s.failures);
        } else {
            SendRequest r;
            FillSendRequest(r, s.id);
            if (BRIMAPI_SendMessage(s.handle, &r.header, 0) != BRIMAPI_S_OK) InterlockedIncrement(s.failures);
            BRIMAPI_FreeMessage(s.handle, &r.header);
        }
    }
    CoUninitialize();
    return 0;
}

}  // namespace

Wire CaptureWire(IBrimSimControl *sim, BRIMAPI_HANDLE h, uint32_t id) {
    // Clearing first leaves this call's send as the one to read back.
    sim->ClearCallLog();
    SendRequest r;
    FillSendRequest(r, id);
    BRIMAPI_SendMessage(h, &r.header, 0);
    BRIMAPI_FreeMessage(h, &r.header);
    return LastSendInCallLog(sim);
}

const uint32_t kSendIds[3] = {BRIMAPI_MSG_0402, BRIMAPI_MSG_0401, BRIMAPI_MSG_1001};

const char *Label(uint32_t id) {
    switch (id) {
        case BRIMAPI_MSG_0401: return "0x401";
        case BRIMAPI_MSG_0402: return "0x402";
        default: return "0x1001 (50 entries)";
    }
}

double LibrarySends(IBrimSimControl *sim, BRIMAPI_HANDLE h, uint32_t id, int n, int *failures) {
    std::vector<SendRequest> records(n);
    for (SendRequest &r : records) FillSendRequest(r, id);
    sim->ClearCallLog();
    const double start = Now();
    for (SendRequest &r : records) {
        if (BRIMAPI_SendMessage(h, &r.header, 0) != BRIMAPI_S_OK) ++*failures;
        BRIMAPI_FreeMessage(h, &r.header);
    }
    return (Now() - start) / n;
}

double RawSends(IBrimSimControl *sim, IBrimService *service, const Wire &w, PrebuiltRequest &request, int n,
                int *failures) {
    sim->ClearCallLog();
    const double start = Now();
    for (int i = 0; i < n; ++i)
        if (FAILED(RawSend(service, w.resource, w.type, w.replyType, request.get()))) ++*failures;
    return (Now() - start) / n;
}

BRIMAPI_HANDLE OpenDevice() {
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    return BRIMAPI_OpenHandle(kDevice, &media, &h) == BRIMAPI_S_OK ? h : nullptr;
}

double LibraryOpenClose(int n, int *failures, double *slowestClose) {
    const double start = Now();
    for (int i = 0; i < n; ++i) {
        BRIMAPI_HANDLE h = OpenDevice();
        if (h == nullptr) {
            ++*failures;
            continue;
        }
        const double closing = Now();
        if (BRIMAPI_CloseHandle(h) != BRIMAPI_S_OK) ++*failures;
        const double took = Now() - closing;
        if (took > *slowestClose) *slowestClose = took;
    }
    return (Now() - start) / n;
}

double RawOpenClose(int n, int *failures) {
    const double start = Now();
    for (int i = 0; i < n; ++i) {
        RawConnection raw;
        if (FAILED(raw.Open(TheNullSink()))) ++*failures;
        raw.Close();
    }
    return (Now() - start) / n;
}

double FairOpenClose(const std::string &dmPath, int n, int *failures) {
    const double start = Now();
    for (int i = 0; i < n; ++i) {
        if (!DeviceInformationCycle(dmPath, kDevice)) ++*failures;
        RawConnection raw;
        if (FAILED(raw.Open(TheNullSink()))) ++*failures;
        StartAndJoinThread();
        raw.Close();
    }
    return (Now() - start) / n;
}

OutOfProcessSimulator::OutOfProcessSimulator() {
    SetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", L"1");
    ComPtr<IBrimSimControl> sim;
    if (SUCCEEDED(CoCreateInstance(CLSID_ServiceLocator, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                   IID_IServiceLocator, reinterpret_cast<void **>(locator_.GetAddressOf()))))
        locator_.As(&sim);
    ULONG processId = 0, outOfProcess = 0;
    if (sim && SUCCEEDED(locator_->GetServiceObject(8, keepAlive_.GetAddressOf())) &&
        SUCCEEDED(sim->GetServerInfo(&processId, &outOfProcess)) && outOfProcess) {
        sim_ = sim;
        sim_->Reset();
    }
}

OutOfProcessSimulator::~OutOfProcessSimulator() {
    if (sim_) sim_->Reset();
    SetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", nullptr);
}

int RunThroughLibrary(int argc, char **argv, const std::function<void(const Options &, IBrimSimControl *)> &groups) {
    const Options o = ParseOptions(argc, argv);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    BRIMAPI_Initialize(BRIMAPI_VERSION);
    int rc = 1;
    {
        ComPtr<IBrimSimControl> sim = ResetSimulator();
        if (sim) {
            sim->SetListEntryCount(kListEntries);
            PrintHeader();
            groups(o, sim.Get());
            sim->Reset();
            rc = 0;
        }
    }
    BRIMAPI_Terminate();
    CoUninitialize();
    return rc;
}

double AggregateRate(IBrimSimControl *sim, std::vector<Sender> senders) {
    sim->ClearCallLog();
    testing_support::Event go(testing_support::Event::Manual);
    std::vector<void *> arguments;
    int total = 0;
    for (Sender &s : senders) {
        s.go = go.get();
        total += s.count;
        arguments.push_back(&s);
    }
    const double took = RunThreadsAtOnce(go.get(), SenderMain, arguments);
    sim->ClearCallLog();
    return total / took;
}

}  // namespace bench
