// Send+Free through the DLL against the raw client's Send of the same body:
// direct mode with the service in-process and out-of-process, worker mode,
// and the calls refused at their first checks against a whole Send+Free.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "brimapi.h"
#include "library_sends.h"
#include "raw_service.h"
#include "send_request.h"

using namespace bench;

namespace {

// Worker mode: the baseline fetches its proxy from the global interface
// table for every call, as the library must.
double RawWorkerSends(IBrimSimControl *sim, IGlobalInterfaceTable *table, DWORD cookie, const Wire &w,
                      PrebuiltRequest &request, int n, int *failures) {
    sim->ClearCallLog();
    const double start = Now();
    for (int i = 0; i < n; ++i) {
        IBrimService *proxy = nullptr;
        if (FAILED(table->GetInterfaceFromGlobal(cookie, IID_IBrimService, reinterpret_cast<void **>(&proxy)))) {
            ++*failures;
            continue;
        }
        if (FAILED(RawSend(proxy, w.resource, w.type, w.replyType, request.get()))) ++*failures;
        proxy->Release();
    }
    return (Now() - start) / n;
}

void BenchSendDirect(const Options &o, IBrimSimControl *sim) {
    BRIMAPI_HANDLE h = OpenDevice();
    if (h == nullptr) {
        PrintNote("send (direct): the open failed");
        return;
    }
    RawConnection raw;
    if (FAILED(raw.Open(nullptr))) {
        PrintNote("send (direct): the raw connection failed");
        BRIMAPI_CloseHandle(h);
        return;
    }
    for (uint32_t id : kSendIds) {
        const Wire w = CaptureWire(sim, h, id);
        PrebuiltRequest request(w.body);
        int failures = 0;
        const int n = o.Batch(id == BRIMAPI_MSG_1001 ? 200 : 500);
        LibrarySends(sim, h, id, o.Batch(50), &failures);  // warm-up
        std::vector<double> rawTimes, arrayTimes;
        Row row = MeasureTime(
            std::string("Send+Free ") + Label(id) + ", direct mode, vs the raw Send of a prebuilt body", o.rounds,
            Target::SendDirect,
            [&] { return LibrarySends(sim, h, id, n, &failures); },
            [&] {
                const double t = RawSends(sim, raw.service(), w, request, n, &failures);
                rawTimes.push_back(t);
                arrayTimes.push_back(TimePerCall(n, [&] { PrebuiltRequest fresh(w.body); }));
                return t;
            });
        PrintRow(row);
        // The body must become a new byte array for every send (the raw
        // client reuses one): that step alone.
        PrintRow(ShareRow("  of which required: the request's byte array made, filled and destroyed, vs the raw Send",
                          arrayTimes, rawTimes));
        if (failures) PrintNote(std::to_string(failures) + " sends failed in " + row.name);
    }
    // Where the rest of a send goes: an exported call refused at the row
    // check (handle checks and the guard only), and a free alone.
    {
        RecordHeader unknown = {sizeof(RecordHeader), 0xFFFF};
        const double refused = TimePerCall(o.Batch(20000), [&] { BRIMAPI_SendMessage(h, &unknown, 0); });
        SendRequest r;
        FillSendRequest(r, BRIMAPI_MSG_0402);
        const double freed = TimePerCall(o.Batch(20000), [&] { BRIMAPI_FreeMessage(h, &r.header); });
        PrintNote("direct send parts: an exported call refused at the row check " + Micros(refused) +
                  ", FreeMessage of 0x402 " + Micros(freed));
    }
    raw.Close();
    BRIMAPI_CloseHandle(h);
}

// Calls refused at their first checks, against a whole successful
// Send+Free on the same handle: a refusal should cost less than the work it
// refuses. The argument check: an open with no device identifier (its first
// check), and a send of a record whose id no row has; the handle check: a
// send on a handle that was open and has been closed.
void BenchRefusals(const Options &o, IBrimSimControl *sim) {
    BRIMAPI_HANDLE h = OpenDevice();
    if (h == nullptr) {
        PrintNote("refusals: the open failed");
        return;
    }
    BRIMAPI_HANDLE closed = nullptr;
    uint32_t closedMedia = BRIMAPI_MEDIA_ANY;
    if (BRIMAPI_OpenHandle(kDevice, &closedMedia, &closed) != BRIMAPI_S_OK || BRIMAPI_CloseHandle(closed) != BRIMAPI_S_OK) {
        PrintNote("refusals: the handle to close failed");
        BRIMAPI_CloseHandle(h);
        return;
    }
    struct Refusal {
        const char *what;
        BRIMAPI_RESULT expected;
        std::function<BRIMAPI_RESULT(SendRequest &)> call;
    };
    const Refusal refusals[] = {
        {"OpenHandle refused at its argument check (no device identifier)", BRIMAPI_E_INVALID_PARAMETER,
         [&](SendRequest &) {
             uint32_t any = BRIMAPI_MEDIA_ANY;
             BRIMAPI_HANDLE out = nullptr;
             return BRIMAPI_OpenHandle(nullptr, &any, &out);
         }},
        {"SendMessage refused at its record check (an id no row has)", BRIMAPI_E_INVALID_PARAMETER,
         [&](SendRequest &) {
             RecordHeader unknown = {sizeof(RecordHeader), 0xFFFF};
             return BRIMAPI_SendMessage(h, &unknown, 0);
         }},
        {"SendMessage refused at its handle check (a closed handle)", BRIMAPI_E_INVALID_HANDLE,
         [&](SendRequest &r) { return BRIMAPI_SendMessage(closed, &r.header, 0); }},
    };
    int failures = 0;
    const int n = o.Batch(500);
    LibrarySends(sim, h, BRIMAPI_MSG_0402, o.Batch(50), &failures);  // warm-up
    for (const Refusal &refusal : refusals) {
        BRIMAPI_RESULT answered = BRIMAPI_S_OK;
        Row row = MeasureTime(
            std::string(refusal.what) + ", vs a successful Send+Free 0x402", o.rounds,
            Target::Refusal,
            [&] {
                SendRequest r;
                FillSendRequest(r, BRIMAPI_MSG_0402);
                return TimePerCall(n, [&] {
                    answered = refusal.call(r);
                });
            },
            [&] { return LibrarySends(sim, h, BRIMAPI_MSG_0402, n, &failures); });
        PrintRow(row);
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(answered));
        if (answered != refusal.expected)
            PrintNote(std::string(refusal.what) + ": answered " + code + ", not the code expected");
    }
    if (failures) PrintNote(std::to_string(failures) + " sends failed in the refusal rows");
    BRIMAPI_CloseHandle(h);
}

// The send a deployment sees: the service in a process of its own, every
// Send a cross-process call. The in-process simulator forwards creation to
// the out-of-process one while the variable is set; a service object held
// for the group keeps the server and its device model alive between handles.
void BenchSendOutOfProcess(const Options &o) {
    OutOfProcessSimulator outOfProcess;
    IBrimSimControl *sim = outOfProcess.sim();
    if (!sim) {
        PrintNote("send (out-of-process): the out-of-process simulator could not be reached");
        return;
    }
    sim->SetListEntryCount(kListEntries);
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    RawConnection raw;
    if (BRIMAPI_OpenHandle(kDevice, &media, &h) != BRIMAPI_S_OK || FAILED(raw.Open(nullptr))) {
        PrintNote("send (out-of-process): set-up failed");
    } else {
        for (uint32_t id : {BRIMAPI_MSG_0402, BRIMAPI_MSG_1001}) {
            const Wire w = CaptureWire(sim, h, id);
            if (w.body.empty()) {
                PrintNote("send (out-of-process): the library's send did not reach the out-of-process server");
                break;
            }
            PrebuiltRequest request(w.body);
            int failures = 0;
            const int n = o.Batch(id == BRIMAPI_MSG_1001 ? 100 : 200);
            LibrarySends(sim, h, id, o.Batch(20), &failures);  // warm-up
            Row row = MeasureTime(
                std::string("Send+Free ") + Label(id) +
                    ", direct mode, out-of-process service, vs the raw Send of a prebuilt body to it",
                o.rounds, Target::SendOutOfProcess, [&] { return LibrarySends(sim, h, id, n, &failures); },
                [&] { return RawSends(sim, raw.service(), w, request, n, &failures); });
            PrintRow(row);
            if (failures) PrintNote(std::to_string(failures) + " sends failed in " + row.name);
        }
    }
    raw.Close();
    if (h) BRIMAPI_CloseHandle(h);
}

// Worker mode runs on a thread of its own in a single-threaded apartment.
struct WorkerArgs {
    const Options *o;
};

DWORD WINAPI SendWorkerMode(void *param) {
    const Options &o = *static_cast<WorkerArgs *>(param)->o;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        ComPtr<IBrimSimControl> sim = SimControl();
        uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = nullptr;
        RawWorker worker;
        ComPtr<IGlobalInterfaceTable> table = GlobalTable();
        if (!sim || !worker.ok() || !table || BRIMAPI_OpenHandle(kDevice, &media, &h) != BRIMAPI_S_OK) {
            PrintNote("send (worker): set-up failed");
        } else {
            for (uint32_t id : kSendIds) {
                const Wire w = CaptureWire(sim.Get(), h, id);
                PrebuiltRequest request(w.body);
                int failures = 0;
                const int n = o.Batch(25);
                LibrarySends(sim.Get(), h, id, o.Batch(5), &failures);  // warm-up
                std::vector<double> raw, fetches;
                Row row = MeasureTime(
                    std::string("Send+Free ") + Label(id) + ", worker mode, vs the raw proxied Send", o.rounds,
                    Target::SendWorker, [&] { return LibrarySends(sim.Get(), h, id, n, &failures); },
                    [&] {
                        // The floor: a proxy fetched once and kept for the
                        // batch, called from this apartment.
                        IBrimService *held = nullptr;
                        table->GetInterfaceFromGlobal(worker.cookie(), IID_IBrimService,
                                                      reinterpret_cast<void **>(&held));
                        const double t = held ? RawSends(sim.Get(), held, w, request, n, &failures) : 1;
                        if (held) held->Release();
                        raw.push_back(t);
                        // With no proxy left in the apartment, every fetch
                        // builds a new one and every release tears it down.
                        fetches.push_back(TimePerCall(n, [&] {
                            IBrimService *proxy = nullptr;
                            if (SUCCEEDED(table->GetInterfaceFromGlobal(worker.cookie(), IID_IBrimService,
                                                                        reinterpret_cast<void **>(&proxy))))
                                proxy->Release();
                        }));
                        return t;
                    });
                PrintRow(row);
                PrintRow(ShareRow("  of which required: the proxy fetched from the global table and released per "
                                  "call, vs the raw proxied Send",
                                  fetches, raw));
                Row perCall = MeasureTime(
                    std::string("Send+Free ") + Label(id) + ", worker mode, vs the raw proxied Send with a per-call fetch",
                    o.rounds, Target::SendWorker, [&] { return LibrarySends(sim.Get(), h, id, n, &failures); },
                    [&] { return RawWorkerSends(sim.Get(), table.Get(), worker.cookie(), w, request, n, &failures); });
                PrintRow(perCall);
                if (failures) PrintNote(std::to_string(failures) + " sends failed in " + row.name);
            }
            BRIMAPI_CloseHandle(h);
        }
    }
    CoUninitialize();
    return 0;
}

void BenchSendWorker(const Options &o) {
    WorkerArgs args{&o};
    HANDLE t = CreateThread(nullptr, 0, SendWorkerMode, &args, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}

}  // namespace

int main(int argc, char **argv) {
    return RunThroughLibrary(argc, argv, [](const Options &o, IBrimSimControl *sim) {
        if (o.Wants("send")) {
            BenchSendDirect(o, sim);
            BenchSendWorker(o);
        }
        if (o.Wants("refusal")) BenchRefusals(o, sim);
        sim->Reset();
        // Last: once the out-of-process server has been reached, later
        // creations in this process may reach it too.
        if (o.Wants("send-out-of-process")) BenchSendOutOfProcess(o);
    });
}
