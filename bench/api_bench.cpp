// The library through its DLL against the in-process device service
// simulator: send, open/close, growth and concurrent sends, each against a
// client that drives the simulator directly.
#include <windows.h>
#include <objbase.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dm_floor.h"
#include "open_steps.h"
#include "brimapi.h"
#include "library_sends.h"
#include "raw_service.h"
#include "send_request.h"

using namespace bench;

namespace {

constexpr ULONG kListEntries = 50;

using Request = SendRequest;

const char *Label(uint32_t id) {
    switch (id) {
        case BRIMAPI_MSG_0401: return "0x401";
        case BRIMAPI_MSG_0402: return "0x402";
        default: return "0x1001 (50 entries)";
    }
}

// n sends + frees of prepared records; seconds per pair. The records are
// filled before the clock starts.
double LibrarySends(IBrimSimControl *sim, BRIMAPI_HANDLE h, uint32_t id, int n, int *failures) {
    std::vector<Request> records(n);
    for (Request &r : records) FillSendRequest(r, id);
    sim->ClearCallLog();
    const double start = Now();
    for (Request &r : records) {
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

const uint32_t kSendIds[] = {BRIMAPI_MSG_0402, BRIMAPI_MSG_0401, BRIMAPI_MSG_1001};

void BenchSendDirect(const Options &o, IBrimSimControl *sim) {
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    if (BRIMAPI_OpenHandle(kDevice, &media, &h) != BRIMAPI_S_OK) {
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
        Request r;
        FillSendRequest(r, BRIMAPI_MSG_0402);
        const double freed = TimePerCall(o.Batch(20000), [&] { BRIMAPI_FreeMessage(h, &r.header); });
        PrintNote("direct send parts: an exported call refused at the row check " + Micros(refused) +
                  ", FreeMessage of 0x402 " + Micros(freed));
    }
    raw.Close();
    BRIMAPI_CloseHandle(h);
}

// The send a deployment sees: the service in a process of its own, every
// Send a cross-process call. The in-process simulator forwards creation to
// the out-of-process one while the variable is set; a service object held
// for the group keeps the server and its device model alive between handles.
void BenchSendOutOfProcess(const Options &o) {
    SetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", L"1");
    ComPtr<IServiceLocator> locator;
    ComPtr<IUnknown> keepAlive;
    ComPtr<IBrimSimControl> sim;
    if (SUCCEEDED(CoCreateInstance(CLSID_ServiceLocator, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                   IID_IServiceLocator, reinterpret_cast<void **>(locator.GetAddressOf()))))
        locator.As(&sim);
    ULONG processId = 0, outOfProcess = 0;
    if (!sim || FAILED(locator->GetServiceObject(8, keepAlive.GetAddressOf())) ||
        FAILED(sim->GetServerInfo(&processId, &outOfProcess)) || !outOfProcess) {
        PrintNote("send (out-of-process): the out-of-process simulator could not be reached");
        SetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", nullptr);
        return;
    }
    sim->Reset();
    sim->SetListEntryCount(kListEntries);
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    RawConnection raw;
    if (BRIMAPI_OpenHandle(kDevice, &media, &h) != BRIMAPI_S_OK || FAILED(raw.Open(nullptr))) {
        PrintNote("send (out-of-process): set-up failed");
    } else {
        for (uint32_t id : {BRIMAPI_MSG_0402, BRIMAPI_MSG_1001}) {
            const Wire w = CaptureWire(sim.Get(), h, id);
            if (w.body.empty()) {
                PrintNote("send (out-of-process): the library's send did not reach the out-of-process server");
                break;
            }
            PrebuiltRequest request(w.body);
            int failures = 0;
            const int n = o.Batch(id == BRIMAPI_MSG_1001 ? 100 : 200);
            LibrarySends(sim.Get(), h, id, o.Batch(20), &failures);  // warm-up
            Row row = MeasureTime(
                std::string("Send+Free ") + Label(id) +
                    ", direct mode, out-of-process service, vs the raw Send of a prebuilt body to it",
                o.rounds, Target::SendOutOfProcess, [&] { return LibrarySends(sim.Get(), h, id, n, &failures); },
                [&] { return RawSends(sim.Get(), raw.service(), w, request, n, &failures); });
            PrintRow(row);
            if (failures) PrintNote(std::to_string(failures) + " sends failed in " + row.name);
        }
    }
    raw.Close();
    if (h) BRIMAPI_CloseHandle(h);
    sim->Reset();
    SetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", nullptr);
}

// The library's trace: off it is one compare per exported call; the row
// shows what switching it on (every call, to a file) costs against it: the
// lines are buffered and written by the trace's own thread.
void BenchTrace(const Options &o, IBrimSimControl *sim) {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    const std::string file = std::string(folder) + "api_bench-trace.jsonl";
    auto setTrace = [&](const char *level) {
        SetEnvironmentVariableA("BRIMAPI_TRACE", level);
        SetEnvironmentVariableA("BRIMAPI_TRACE_FILE", file.c_str());
        BRIMAPI_Initialize(BRIMAPI_VERSION);  // reads the settings again
        BRIMAPI_Terminate();                  // one user less, the handle stays
    };
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    if (BRIMAPI_OpenHandle(kDevice, &media, &h) != BRIMAPI_S_OK) {
        PrintNote("trace: the open failed");
        return;
    }
    int failures = 0;
    const int n = o.Batch(500);
    LibrarySends(sim, h, BRIMAPI_MSG_0402, o.Batch(50), &failures);  // warm-up
    Row row = MeasureTime(
        "Send+Free 0x402, trace on (calls, to a file) vs off", o.rounds, Target::TraceOn,
        [&] {
            setTrace("calls");
            const double t = LibrarySends(sim, h, BRIMAPI_MSG_0402, n, &failures);
            setTrace("0");
            return t;
        },
        [&] { return LibrarySends(sim, h, BRIMAPI_MSG_0402, n, &failures); });
    PrintRow(row);
    if (failures) PrintNote(std::to_string(failures) + " sends failed in " + row.name);
    SetEnvironmentVariableA("BRIMAPI_TRACE", nullptr);
    SetEnvironmentVariableA("BRIMAPI_TRACE_FILE", nullptr);
    BRIMAPI_CloseHandle(h);
    DeleteFileA(file.c_str());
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

// ---- open/close -------------------------------------------------------------

double LibraryOpenClose(int n, int *failures, double *slowestClose) {
    const double start = Now();
    for (int i = 0; i < n; ++i) {
        uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = nullptr;
        if (BRIMAPI_OpenHandle(kDevice, &media, &h) != BRIMAPI_S_OK) {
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

// The fair floor of an open and a close: what any client must do to reach
// the device the way the library does. The raw connect sequence (with a
// sink), the device-management simulator loaded, asked for the device, its
// general information and its properties, and unloaded, and one thread
// started and joined (the handle's delivery thread).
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

// One round of the open's floor, part by part (seconds per open and close):
// the fair floor itself, then each step the library is required to take
// beyond it at every open.
struct OpenFloor {
    double fair = 0;         // raw connect + device-management calls + one thread
    double registry = 0;     // the loader's two registry reads
    double monitor = 0;      // the reload monitor started and stopped
    double queueThread = 0;  // the delivery thread's events and COM join, beyond a bare thread
    double Required() const { return fair + registry + monitor + queueThread; }
};

// The required steps, each shown as a share of the fair floor.
struct FloorStep {
    const char *what;
    double OpenFloor::*part;
};
constexpr FloorStep kFloorSteps[] = {
    {"the loader's two registry reads", &OpenFloor::registry},
    {"the reload monitor started and stopped", &OpenFloor::monitor},
    {"the delivery thread's events and COM join", &OpenFloor::queueThread},
};

OpenFloor MeasureOpenFloor(const std::string &dmPath, int n, int *failures) {
    OpenFloor f;
    f.fair = FairOpenClose(dmPath, n, failures);
    f.registry = RegistryReads(n);
    f.monitor = MonitorCycles(n);
    f.queueThread = QueueThreadCycles(n) - TimePerCall(n, StartAndJoinThread);
    return f;
}

Row StepRow(const FloorStep &step, const std::vector<OpenFloor> &floors) {
    std::vector<double> times, fair;
    for (const OpenFloor &f : floors) {
        times.push_back(f.*step.part);
        fair.push_back(f.fair);
    }
    Row row = ShareRow(std::string("  of which required beyond the floor: ") + step.what + ", vs the fair floor",
                       times, fair);
    row.baseline += " (fair floor)";
    return row;
}

void BenchOpenClose(const Options &o, IBrimSimControl *sim) {
    int failures = 0;
    double slowestClose = 0;
    const int n = o.Batch(25);
    const std::string dmPath = DeviceManagementPath();
    LibraryOpenClose(o.Batch(5), &failures, &slowestClose);
    RawOpenClose(o.Batch(5), &failures);
    FairOpenClose(dmPath, o.Batch(5), &failures);
    slowestClose = 0;
    Row row = MeasureTime(
        "OpenHandle+CloseHandle, vs the raw connect sequence", o.rounds, Target::OpenCloseRaw,
        [&] {
            sim->Reset();
            return LibraryOpenClose(n, &failures, &slowestClose);
        },
        [&] {
            sim->Reset();
            return RawOpenClose(n, &failures);
        });
    PrintRow(row);
    std::vector<double> library;
    std::vector<OpenFloor> floors;
    Row fair = MeasureTime(
        "OpenHandle+CloseHandle, vs the fair floor (raw connect + device-management calls + one thread)", o.rounds,
        Target::OpenCloseFair,
        [&] {
            sim->Reset();
            const double t = LibraryOpenClose(n, &failures, &slowestClose);
            library.push_back(t);
            return t;
        },
        [&] {
            sim->Reset();
            floors.push_back(MeasureOpenFloor(dmPath, n, &failures));
            return floors.back().fair;
        });
    PrintRow(fair);
    for (const FloorStep &step : kFloorSteps) PrintRow(StepRow(step, floors));
    // What is left to the library once the steps it is required to take are
    // added to the floor.
    std::vector<double> required;
    for (const OpenFloor &f : floors) required.push_back(f.Required());
    PrintRow(ShareRow("OpenHandle+CloseHandle, vs the fair floor plus the three required steps above", library,
                      required, Target::OpenCloseFairAndSteps));
    sim->Reset();
    sim->SetListEntryCount(kListEntries);
    // The shortest time-out a close could wait on is 1000 ms (the reload
    // monitor); a close well below it waited on none.
    PrintNote("slowest CloseHandle: " + Micros(slowestClose) +
              (slowestClose < 0.5 ? " (no time-out waited)" : " — a time-out may have been waited on"));
    if (failures) PrintNote(std::to_string(failures) + " open/close calls failed");
}

// ---- scale ---------------------------------------------------------------------

// Open/close and send with more and more other handles open. Each figure is
// the library against the raw client in the same round (the simulator's own
// cost per connection grows with them too), and each level against the
// first: growth of the library's own cost with the number of handles.
struct ScalePoint {
    std::vector<double> openRatio, sendRatio, open, send;
};

ScalePoint MeasureScalePoint(const Options &o, IBrimSimControl *sim, BRIMAPI_HANDLE h, RawConnection &raw,
                             const Wire &w, PrebuiltRequest &request, int *failures) {
    ScalePoint p;
    double slowest = 0;
    const int opens = o.Batch(10);
    const int sends = o.Batch(400);
    for (int r = 0; r < o.rounds; ++r) {
        sim->ClearCallLog();
        const Pair oc = TimePair(r, [&] { return LibraryOpenClose(opens, failures, &slowest); },
                                 [&] { return RawOpenClose(opens, failures); });
        const Pair sd = TimePair(r, [&] { return LibrarySends(sim, h, BRIMAPI_MSG_0402, sends, failures); },
                                 [&] { return RawSends(sim, raw.service(), w, request, sends, failures); });
        p.openRatio.push_back(oc.library / oc.baseline);
        p.sendRatio.push_back(sd.library / sd.baseline);
        p.open.push_back(oc.library);
        p.send.push_back(sd.library);
    }
    return p;
}

Row GrowthRow(const std::string &name, const std::vector<double> &level, const std::vector<double> &first,
              const std::vector<double> &levelTimes, const std::vector<double> &firstTimes) {
    const double reference = Summarise(first).median;
    std::vector<double> growth;
    for (double v : level) growth.push_back(v / reference);
    Row row;
    row.name = name;
    row.ratio = Summarise(growth);
    row.library = Micros(Summarise(levelTimes).median);
    row.baseline = Micros(Summarise(firstTimes).median) + " (1 handle)";
    row.JudgeBy(Target::ScaleGrowth);
    return row;
}

void BenchScale(const Options &o, IBrimSimControl *sim) {
    std::vector<int> levels = o.smoke ? std::vector<int>{1, 5, 20} : std::vector<int>{1, 100, 10000};
    if (!o.smoke) levels.back() = std::max(101, o.handles);
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    RawConnection raw;
    sim->Reset();
    sim->SetListEntryCount(kListEntries);
    if (BRIMAPI_OpenHandle(kDevice, &media, &h) != BRIMAPI_S_OK || FAILED(raw.Open(nullptr))) {
        PrintNote("scale: set-up failed");
        BRIMAPI_CloseHandle(h);
        return;
    }
    const Wire w = CaptureWire(sim, h, BRIMAPI_MSG_0402);
    PrebuiltRequest request(w.body);
    int failures = 0;
    std::vector<BRIMAPI_HANDLE> others;
    others.reserve(levels.back());
    ScalePoint first;
    double slowestOpen = 0;
    for (int level : levels) {
        // The handle that sends counts as one of the open handles.
        while (static_cast<int>(others.size()) + 1 < level) {
            uint32_t m = BRIMAPI_MEDIA_ANY;
            BRIMAPI_HANDLE other = nullptr;
            const double start = Now();
            if (BRIMAPI_OpenHandle(kDevice, &m, &other) != BRIMAPI_S_OK) {
                ++failures;
                break;
            }
            slowestOpen = std::max(slowestOpen, Now() - start);
            others.push_back(other);
            if (others.size() % 500 == 0) sim->ClearCallLog();
        }
        if (static_cast<int>(others.size()) + 1 < level) {
            PrintNote("scale: only " + std::to_string(others.size() + 1) + " handles could be opened");
            break;
        }
        const ScalePoint p = MeasureScalePoint(o, sim, h, raw, w, request, &failures);
        if (level == levels.front()) {
            first = p;
            continue;
        }
        const std::string count = level == 10000 ? "10,000" : std::to_string(level);
        PrintRow(GrowthRow("OpenHandle+CloseHandle with " + count + " handles open, growth vs 1 handle", p.openRatio,
                           first.openRatio, p.open, first.open));
        PrintRow(GrowthRow("Send+Free 0x402 with " + count + " handles open, growth vs 1 handle", p.sendRatio,
                           first.sendRatio, p.send, first.send));
    }
    const double closing = Now();
    for (BRIMAPI_HANDLE other : others)
        if (BRIMAPI_CloseHandle(other) != BRIMAPI_S_OK) ++failures;
    const double closeEach = others.empty() ? 0 : (Now() - closing) / others.size();
    PrintNote("scale: " + std::to_string(others.size() + 1) + " handles open at most; slowest open on the way " +
              Micros(slowestOpen) + ", each close of them " + Micros(closeEach));
    if (failures) PrintNote(std::to_string(failures) + " calls failed in the scale rows");
    raw.Close();
    BRIMAPI_CloseHandle(h);
    sim->Reset();
    sim->SetListEntryCount(kListEntries);
}

// ---- growth -------------------------------------------------------------------

// The simulator keeps a log of every call and the sinks it has seen since its
// last Reset; resetting it now and then keeps its own memory flat, so what
// grows is ours.
void SimHousekeeping(IBrimSimControl *sim) {
    sim->Reset();
    sim->SetListEntryCount(kListEntries);
}

struct Snapshot {
    uint64_t bytes;
    DWORD handles;
};

Snapshot Take(IBrimSimControl *sim) {
    SimHousekeeping(sim);
    return {HeapBytesInUse(), HandleCount()};
}

void SendCycles(IBrimSimControl *sim, BRIMAPI_HANDLE h, int n, int *failures) {
    for (int i = 0; i < n; ++i) {
        Request r;
        FillSendRequest(r, kSendIds[i % 3]);
        if (BRIMAPI_SendMessage(h, &r.header, 0) != BRIMAPI_S_OK) ++*failures;
        BRIMAPI_FreeMessage(h, &r.header);
        if (i % 100 == 99) SimHousekeeping(sim);
    }
}

void OpenCloseCycles(IBrimSimControl *sim, int n, int *failures) {
    for (int i = 0; i < n; ++i) {
        uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = nullptr;
        if (BRIMAPI_OpenHandle(kDevice, &media, &h) != BRIMAPI_S_OK) ++*failures;
        else if (BRIMAPI_CloseHandle(h) != BRIMAPI_S_OK) ++*failures;
        if (i % 20 == 19) SimHousekeeping(sim);
    }
}

// The threads of this process, counted in a snapshot.
size_t ProcessThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    size_t n = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snapshot);
    return n;
}

// A closed handle's last object goes on its own delivery thread a moment
// after the close has returned: what the cycles leave is counted once the
// threads they started have ended (within a bound; a thread that lives on
// is then counted as what it holds).
void AwaitThreadsBackTo(size_t count) {
    for (int i = 0; i < 1000 && ProcessThreads() > count; ++i) Sleep(10);
}

// Every open loads the device-management library, initialises it and
// unloads it again: the same cycles without the library show what that
// component costs by itself.
void DeviceManagementCycles(int n) {
    for (int i = 0; i < n; ++i) {
        HMODULE m = LoadLibraryA("Zorvex64.dll");
        if (!m) return;
        auto init = reinterpret_cast<HRESULT(WINAPI *)(uint32_t, void *)>(GetProcAddress(m, "KORAPI_Initialize"));
        auto term = reinterpret_cast<HRESULT(WINAPI *)(void *)>(GetProcAddress(m, "KORAPI_Terminate"));
        if (init && term) {
            init(30, nullptr);
            term(nullptr);
        }
        FreeLibrary(m);
    }
}

struct Growth {
    double bytes, handles;  // median deltas
    Snapshot start;
};

Growth GrowthRows(const std::string &what, const std::vector<Snapshot> &before, const std::vector<Snapshot> &after,
                  bool judged = true) {
    std::vector<double> bytesRatio, handleRatio, bytesDelta, handleDelta;
    for (size_t i = 0; i < before.size(); ++i) {
        bytesRatio.push_back(double(after[i].bytes) / double(before[i].bytes));
        bytesDelta.push_back(double(int64_t(after[i].bytes) - int64_t(before[i].bytes)));
        handleRatio.push_back(before[i].handles ? double(after[i].handles) / before[i].handles : 0);
        handleDelta.push_back(double(int64_t(after[i].handles) - int64_t(before[i].handles)));
    }
    auto delta = [](const std::vector<double> &d, const char *unit) {
        const Stats s = Summarise(d);
        return "Δ " + Fixed(s.median, 0) + " " + unit + " (max " + Fixed(s.max, 0) + ")";
    };
    Row bytes;
    bytes.name = "Heap bytes after " + what;
    bytes.ratio = Summarise(bytesRatio);
    bytes.library = delta(bytesDelta, "B");
    bytes.baseline = Fixed(before.front().bytes / 1024.0, 0) + " KiB at start";
    bytes.JudgeBy(judged ? Target::GrowthBytes : Target::None);
    PrintRow(bytes);
    Row handles;
    handles.name = "Handles after " + what;
    handles.ratio = Summarise(handleRatio);
    handles.library = delta(handleDelta, "");
    handles.baseline = std::to_string(before.front().handles) + " at start";
    handles.JudgeBy(judged ? Target::GrowthHandles : Target::None);
    PrintRow(handles);
    return {Summarise(bytesDelta).median, Summarise(handleDelta).median, before.front()};
}

// What is left of a growth once a component's own growth is taken off.
void OwnGrowthRows(const std::string &what, const Growth &total, const Growth &component) {
    const double bytes = total.bytes - component.bytes;
    const double handles = total.handles - component.handles;
    Row b;
    b.name = "Library's own heap bytes after " + what;
    b.ratio.median = b.ratio.min = b.ratio.max = (total.start.bytes + bytes) / double(total.start.bytes);
    b.library = "Δ " + Fixed(bytes, 0) + " B";
    b.baseline = "total less the simulator's";
    b.JudgeBy(Target::OwnGrowthBytes);
    PrintRow(b);
    Row h;
    h.name = "Library's own handles after " + what;
    h.ratio.median = h.ratio.min = h.ratio.max =
        total.start.handles ? (total.start.handles + handles) / double(total.start.handles) : 0;
    h.library = "Δ " + Fixed(handles, 0);
    h.baseline = "total less the simulator's";
    h.JudgeBy(Target::OwnGrowthHandles);
    PrintRow(h);
}

void BenchGrowth(const Options &o, IBrimSimControl *sim) {
    const int rounds = o.smoke ? 1 : std::min(o.rounds, 3);
    int failures = 0;
    {
        uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = nullptr;
        if (BRIMAPI_OpenHandle(kDevice, &media, &h) == BRIMAPI_S_OK) {
            std::vector<Snapshot> before(rounds), after(rounds);  // no allocation between two snapshots
            SendCycles(sim, h, o.Batch(600), &failures);  // warm-up
            for (int r = 0; r < rounds; ++r) {
                before[r] = Take(sim);
                SendCycles(sim, h, o.smoke ? 100 : 10000, &failures);
                after[r] = Take(sim);
            }
            BRIMAPI_CloseHandle(h);
            GrowthRows(o.smoke ? "100 send/free" : "10,000 send/free", before, after);
        }
    }
    {
        std::vector<Snapshot> before(rounds), after(rounds);  // no allocation between two snapshots
        const size_t threads = ProcessThreads();
        OpenCloseCycles(sim, o.Batch(40), &failures);  // warm-up
        AwaitThreadsBackTo(threads);
        for (int r = 0; r < rounds; ++r) {
            before[r] = Take(sim);
            OpenCloseCycles(sim, o.smoke ? 10 : 1000, &failures);
            AwaitThreadsBackTo(threads);
            after[r] = Take(sim);
        }
        const char *cycles = o.smoke ? "10 open/close" : "1,000 open/close";
        // Judged on the total: the library and the device-management
        // simulator each leave nothing when they are unloaded. The
        // simulator's rows alone and the library's share are shown beside it.
        const Growth total = GrowthRows(cycles, before, after);
        std::vector<Snapshot> dmBefore(rounds), dmAfter(rounds);
        DeviceManagementCycles(o.Batch(40));
        for (int r = 0; r < rounds; ++r) {
            dmBefore[r] = Take(sim);
            DeviceManagementCycles(o.smoke ? 10 : 1000);
            dmAfter[r] = Take(sim);
        }
        const Growth dm = GrowthRows(
            std::string(o.smoke ? "10" : "1,000") +
                " load+initialise+terminate+unload of the device-management simulator alone (no library)",
            dmBefore, dmAfter, false);
        OwnGrowthRows(cycles, total, dm);
    }
    if (failures) PrintNote(std::to_string(failures) + " calls failed in the growth cycles");
}

// ---- concurrency -------------------------------------------------------------

void BenchConcurrency(const Options &o, IBrimSimControl *sim) {
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    RawConnection raw;
    if (BRIMAPI_OpenHandle(kDevice, &media, &h) != BRIMAPI_S_OK || FAILED(raw.Open(nullptr))) {
        PrintNote("concurrency: set-up failed");
        return;
    }
    Wire w = CaptureWire(sim, h, BRIMAPI_MSG_0402);
    PrebuiltRequest request(w.body);
    volatile LONG failures = 0;
    const int count = o.Batch(1500);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    for (int threads : {2, 4}) {
        for (int side = 0; side < 2; ++side) {
            IBrimService *baseline = side ? raw.service() : nullptr;
            Sender sender;
            sender.handle = h;
            sender.raw = baseline;
            sender.wire = &w;
            sender.request = request.get();
            sender.count = count;
            sender.failures = &failures;
            std::vector<double> ratios, rates, singles;
            for (int r = 0; r < o.rounds; ++r) {
                const double one = AggregateRate(sim, {sender});
                const double many = AggregateRate(sim, std::vector<Sender>(threads, sender));
                ratios.push_back(many / one);
                rates.push_back(many);
                singles.push_back(one);
            }
            Row row;
            row.name = std::to_string(threads) + "-thread sends 0x402 on one " +
                       (side ? "raw connection (the simulator's own scaling)" : "handle") + ", vs 1 thread";
            row.ratio = Summarise(ratios);
            row.library = PerSecond(Summarise(rates).median);
            row.baseline = PerSecond(Summarise(singles).median) + " (1 thread)";
            if (threads == 4 && !side && info.dwNumberOfProcessors >= 4) {
                row.JudgeBy(Target::FourThreadSends);
            }
            PrintRow(row);
        }
    }
    if (failures) PrintNote(std::to_string(failures) + " concurrent sends failed");
    PrintNote(std::to_string(info.dwNumberOfProcessors) + " processors");
    raw.Close();
    BRIMAPI_CloseHandle(h);
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = ParseOptions(argc, argv);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    BRIMAPI_Initialize(BRIMAPI_VERSION);
    {
        ComPtr<IBrimSimControl> sim = ResetSimulator();
        if (!sim) return 1;
        sim->SetListEntryCount(kListEntries);
        PrintHeader();
        if (o.Wants("send")) {
            BenchSendDirect(o, sim.Get());
            BenchSendWorker(o);
        }
        if (o.Wants("trace")) BenchTrace(o, sim.Get());
        if (o.Wants("open")) BenchOpenClose(o, sim.Get());
        if (o.Wants("scale")) BenchScale(o, sim.Get());
        if (o.Wants("concurrency")) BenchConcurrency(o, sim.Get());
        if (o.Wants("growth")) BenchGrowth(o, sim.Get());
        sim->Reset();
        // Last: once the out-of-process server has been reached, later
        // creations in this process may reach it too.
        if (o.Wants("send-out-of-process")) BenchSendOutOfProcess(o);
    }
    BRIMAPI_Terminate();
    CoUninitialize();
    return 0;
}
