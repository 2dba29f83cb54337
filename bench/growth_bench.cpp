// What grows with use: open/close and send with many handles open against
// one, and the heap and handles left after thousands of sends and of opens.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "brimapi.h"
#include "library_sends.h"
#include "raw_service.h"
#include "send_request.h"
#include "dm_floor.h"

using namespace bench;

namespace {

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
        SendRequest r;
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

}  // namespace

int main(int argc, char **argv) {
    return RunThroughLibrary(argc, argv, [](const Options &o, IBrimSimControl *sim) {
        if (o.Wants("scale")) BenchScale(o, sim);
        if (o.Wants("growth")) BenchGrowth(o, sim);
    });
}
