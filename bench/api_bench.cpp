// The library through its DLL against the in-process device service
// simulator: send, open/close, growth and concurrent sends, each against a
// client that drives the simulator directly.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dm_floor.h"
#include "open_steps.h"
#include "brimapi.h"
#include "raw_service.h"
#include "send_request.h"

using namespace bench;

namespace {

constexpr ULONG kListEntries = 50;

using Request = SendRequest;

Wire CaptureWire(IBrimSimControl *sim, BRIMAPI_HANDLE h, uint32_t id) {
    sim->ClearCallLog();
    Request r;
    FillSendRequest(r, id);
    BRIMAPI_SendMessage(h, &r.header, 0);
    BRIMAPI_FreeMessage(h, &r.header);
    return LastSendInCallLog(sim);
}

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
            Goal::AtMost, 1.1,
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
        std::vector<double> share;
        for (size_t i = 0; i < rawTimes.size(); ++i) share.push_back(arrayTimes[i] / rawTimes[i]);
        Row array;
        array.name = "  of which required: the request's byte array made, filled and destroyed, vs the raw Send";
        array.ratio = Summarise(share);
        array.library = Micros(Summarise(arrayTimes).median);
        array.baseline = Micros(Summarise(rawTimes).median);
        PrintRow(array);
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

// The library's trace: off it is one compare per exported call; the row
// shows what switching it on (every call, to a file) costs against it.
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
        "Send+Free 0x402, trace on (calls, to a file) vs off", o.rounds, Goal::None, 0,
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
                    Goal::AtMost, 1.05, [&] { return LibrarySends(sim.Get(), h, id, n, &failures); },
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
                std::vector<double> share;
                for (size_t i = 0; i < raw.size(); ++i) share.push_back(fetches[i] / raw[i]);
                Row fetch;
                fetch.name = "  of which required: the proxy fetched from the global table and released per call, "
                             "vs the raw proxied Send";
                fetch.ratio = Summarise(share);
                fetch.library = Micros(Summarise(fetches).median);
                fetch.baseline = Micros(Summarise(raw).median);
                PrintRow(fetch);
                Row perCall = MeasureTime(
                    std::string("Send+Free ") + Label(id) + ", worker mode, vs the raw proxied Send with a per-call fetch",
                    o.rounds, Goal::AtMost, 1.05, [&] { return LibrarySends(sim.Get(), h, id, n, &failures); },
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

Row StepRow(const std::string &name, const std::vector<double> &step, const std::vector<double> &floor) {
    std::vector<double> share;
    for (size_t i = 0; i < step.size(); ++i) share.push_back(step[i] / floor[i]);
    Row row;
    row.name = name;
    row.ratio = Summarise(share);
    row.library = Micros(Summarise(step).median);
    row.baseline = Micros(Summarise(floor).median) + " (fair floor)";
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
        "OpenHandle+CloseHandle, vs the raw connect sequence", o.rounds, Goal::None, 0,
        [&] {
            sim->Reset();
            return LibraryOpenClose(n, &failures, &slowestClose);
        },
        [&] {
            sim->Reset();
            return RawOpenClose(n, &failures);
        });
    PrintRow(row);
    std::vector<double> library, floors, registry, monitor, queueThread;
    Row fair = MeasureTime(
        "OpenHandle+CloseHandle, vs the fair floor (raw connect + device-management calls + one thread)", o.rounds,
        Goal::AtMost, 1.3,
        [&] {
            sim->Reset();
            const double t = LibraryOpenClose(n, &failures, &slowestClose);
            library.push_back(t);
            return t;
        },
        [&] {
            sim->Reset();
            const double t = FairOpenClose(dmPath, n, &failures);
            floors.push_back(t);
            registry.push_back(RegistryReads(n));
            monitor.push_back(MonitorCycles(n));
            queueThread.push_back(QueueThreadCycles(n) - TimePerCall(n, StartAndJoinThread));
            return t;
        });
    PrintRow(fair);
    PrintRow(StepRow("  of which required beyond the floor: the loader's two registry reads, vs the fair floor",
                     registry, floors));
    PrintRow(StepRow("  of which required beyond the floor: the reload monitor started and stopped, vs the fair floor",
                     monitor, floors));
    PrintRow(StepRow("  of which required beyond the floor: the delivery thread's events and COM join, vs the fair floor",
                     queueThread, floors));
    // What is left to the library once the steps it is required to take are
    // added to the floor.
    std::vector<double> withSteps, required;
    for (size_t i = 0; i < library.size(); ++i) {
        required.push_back(floors[i] + registry[i] + monitor[i] + queueThread[i]);
        withSteps.push_back(library[i] / required.back());
    }
    Row rest;
    rest.name = "OpenHandle+CloseHandle, vs the fair floor plus the three required steps above";
    rest.ratio = Summarise(withSteps);
    rest.library = Micros(Summarise(library).median);
    rest.baseline = Micros(Summarise(required).median);
    rest.goal = Goal::AtMost;
    rest.target = 1.3;
    PrintRow(rest);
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
    row.goal = Goal::AtMost;
    row.target = 1.5;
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
    bytes.goal = judged ? Goal::AtMost : Goal::None;
    bytes.target = 1.0;
    PrintRow(bytes);
    Row handles;
    handles.name = "Handles after " + what;
    handles.ratio = Summarise(handleRatio);
    handles.library = delta(handleDelta, "");
    handles.baseline = std::to_string(before.front().handles) + " at start";
    handles.goal = judged ? Goal::AtMost : Goal::None;
    handles.target = 1.0;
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
    b.goal = Goal::None;
    b.target = 1.0;
    PrintRow(b);
    Row h;
    h.name = "Library's own handles after " + what;
    h.ratio.median = h.ratio.min = h.ratio.max =
        total.start.handles ? (total.start.handles + handles) / double(total.start.handles) : 0;
    h.library = "Δ " + Fixed(handles, 0);
    h.baseline = "total less the simulator's";
    h.goal = Goal::None;
    h.target = 1.0;
    PrintRow(h);
}

void BenchGrowth(const Options &o, IBrimSimControl *sim) {
    const int rounds = o.smoke ? 1 : std::min(o.rounds, 3);
    int failures = 0;
    {
        uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = nullptr;
        if (BRIMAPI_OpenHandle(kDevice, &media, &h) == BRIMAPI_S_OK) {
            std::vector<Snapshot> before, after;
            SendCycles(sim, h, o.Batch(600), &failures);  // warm-up
            for (int r = 0; r < rounds; ++r) {
                before.push_back(Take(sim));
                SendCycles(sim, h, o.smoke ? 100 : 10000, &failures);
                after.push_back(Take(sim));
            }
            BRIMAPI_CloseHandle(h);
            GrowthRows(o.smoke ? "100 send/free" : "10,000 send/free", before, after);
        }
    }
    {
        std::vector<Snapshot> before, after;
        OpenCloseCycles(sim, o.Batch(40), &failures);  // warm-up
        for (int r = 0; r < rounds; ++r) {
            before.push_back(Take(sim));
            OpenCloseCycles(sim, o.smoke ? 10 : 1000, &failures);
            after.push_back(Take(sim));
        }
        const char *cycles = o.smoke ? "10 open/close" : "1,000 open/close";
        // Judged on the total: the library and the device-management
        // simulator each leave nothing when they are unloaded. The
        // simulator's rows alone and the library's share are shown beside it.
        const Growth total = GrowthRows(cycles, before, after);
        std::vector<Snapshot> dmBefore, dmAfter;
        DeviceManagementCycles(o.Batch(40));
        for (int r = 0; r < rounds; ++r) {
            dmBefore.push_back(Take(sim));
            DeviceManagementCycles(o.smoke ? 10 : 1000);
            dmAfter.push_back(Take(sim));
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

struct Sender {
    BRIMAPI_HANDLE handle;
    IBrimService *raw;  // the baseline when set
    Wire *wire;
    VARIANT *request;
    int count;
    HANDLE go;
    LONG *failures;
};

DWORD WINAPI SenderMain(void *param) {
    Sender &s = *static_cast<Sender *>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    WaitForSingleObject(s.go, INFINITE);
    for (int i = 0; i < s.count; ++i) {
        if (s.raw) {
            if (FAILED(RawSend(s.raw, s.wire->resource, s.wire->type, s.wire->replyType, s.request)))
                InterlockedIncrement(s.failures);
        } else {
            Request r;
            FillSendRequest(r, BRIMAPI_MSG_0402);
            if (BRIMAPI_SendMessage(s.handle, &r.header, 0) != BRIMAPI_S_OK) InterlockedIncrement(s.failures);
            BRIMAPI_FreeMessage(s.handle, &r.header);
        }
    }
    CoUninitialize();
    return 0;
}

// Aggregate sends per second from `threads` threads, each sending `count`.
double AggregateRate(IBrimSimControl *sim, int threads, int count, BRIMAPI_HANDLE h, IBrimService *raw, Wire *w,
                     VARIANT *request, LONG *failures) {
    sim->ClearCallLog();
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<Sender> senders(threads, Sender{h, raw, w, request, count, go, failures});
    std::vector<void *> arguments;
    for (Sender &s : senders) arguments.push_back(&s);
    const double took = RunThreadsAtOnce(go, SenderMain, arguments);
    CloseHandle(go);
    return threads * count / took;
}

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
    LONG failures = 0;
    const int count = o.Batch(1500);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    for (int threads : {2, 4}) {
        for (int side = 0; side < 2; ++side) {
            IBrimService *baseline = side ? raw.service() : nullptr;
            std::vector<double> ratios, rates, singles;
            for (int r = 0; r < o.rounds; ++r) {
                const double one = AggregateRate(sim, 1, count, h, baseline, &w, request.get(), &failures);
                const double many = AggregateRate(sim, threads, count, h, baseline, &w, request.get(), &failures);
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
                row.goal = Goal::AtLeast;
                row.target = 1.5;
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
        ComPtr<IBrimSimControl> sim = SimControl();
        if (!sim) {
            std::fprintf(stderr, "the device service simulator is not registered\n");
            return 1;
        }
        sim->Reset();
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
    }
    BRIMAPI_Terminate();
    CoUninitialize();
    return 0;
}
