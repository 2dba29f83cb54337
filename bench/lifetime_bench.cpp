// What the handle lifetime costs: the registry lookup (with its lock and the
// per-call reference) as the number of live handles grows, and sends on four
// handles from four threads against four raw connections driven the same way.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/handle_registry.h"
#include "bench_support.h"
#include "brimapi.h"
#include "raw_service.h"

using namespace bench;

namespace {

// ---- registry lookup --------------------------------------------------------

// Objects that are only published, like the control objects are.
class LiveHandle : public brim::CHandleBase {};

// Keeps exactly `count` live handles in this process's registry.
class LiveHandles {
public:
    ~LiveHandles() { Resize(0); }
    void Resize(size_t count) {
        while (values_.size() > count) {
            brim::HandleRegistry::Withdraw(values_.back());  // the registry's reference goes
            values_.pop_back();
        }
        while (values_.size() < count) {
            brim::HandleRef object(new LiveHandle());
            brim::HandleRegistry::Publish(object.get(), brim::HandleRegistry::Period());
            values_.push_back(object->Value());
        }
    }
    const void *First() const { return values_.front(); }

private:
    std::vector<const void *> values_;
};

// Seconds per lookup of one handle (the hold an exported call takes and
// lets go) among `live` registered ones.
double LookupTime(LiveHandles &handles, size_t live, int n) {
    handles.Resize(live);
    const void *wanted = handles.First();
    int misses = 0;
    const double start = Now();
    for (int i = 0; i < n; ++i) {
        brim::HandleRef call = brim::HandleRegistry::Lookup(wanted);
        if (!call) ++misses;
    }
    const double took = (Now() - start) / n;
    if (misses) PrintNote(std::to_string(misses) + " lookups missed");
    return took;
}

void BenchRegistry(const Options &o) {
    LiveHandles handles;
    const int n = o.Batch(200000);
    for (size_t live : {size_t(1000), size_t(60000)}) {
        const size_t shown = o.smoke ? live / 100 : live;
        Row row = MeasureTime("registry lookup with " + std::to_string(shown) + " live handles, vs 1", o.rounds,
                              Goal::AtMost, 3.0, [&] { return LookupTime(handles, shown, n); },
                              [&] { return LookupTime(handles, 1, n); });
        PrintRow(row);
    }
    handles.Resize(0);
}

// ---- four threads, four handles ----------------------------------------------


BRIMAPI_Msg0402 Request0402() {
    BRIMAPI_Msg0402 r = {};
    r.header = {sizeof r, BRIMAPI_MSG_0402};
    r.reference = 5;
    return r;
}

// What the library sends for a 0x402 request, read back from the simulator's
// log, so the raw client sends the same body with the same types.
Wire CaptureWire(IBrimSimControl *sim, BRIMAPI_HANDLE h) {
    sim->ClearCallLog();
    BRIMAPI_Msg0402 r = Request0402();
    BRIMAPI_SendMessage(h, &r, 0);
    return LastSendInCallLog(sim);
}

struct Sender {
    BRIMAPI_HANDLE handle = nullptr;  // the library's side
    IBrimService *raw = nullptr;      // the raw client's side
    const Wire *wire = nullptr;
    VARIANT *request = nullptr;
    int count = 0;
    HANDLE go = nullptr;
    volatile LONG *failures = nullptr;
};

DWORD WINAPI SenderMain(void *param) {
    Sender &s = *static_cast<Sender *>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    WaitForSingleObject(s.go, INFINITE);
    for (int i = 0; i < s.count; ++i) {
        if (s.raw != nullptr) {
            if (FAILED(RawSend(s.raw, s.wire->resource, s.wire->type, s.wire->replyType, s.request)))
                InterlockedIncrement(s.failures);
        } else {
            BRIMAPI_Msg0402 r = Request0402();
            if (BRIMAPI_SendMessage(s.handle, &r, 0) != BRIMAPI_S_OK) InterlockedIncrement(s.failures);
        }
    }
    CoUninitialize();
    return 0;
}

// Sends per second, all threads together; each thread uses its own sender.
double AggregateRate(IBrimSimControl *sim, std::vector<Sender> senders) {
    sim->ClearCallLog();
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<void *> arguments;
    int total = 0;
    for (Sender &s : senders) {
        s.go = go;
        total += s.count;
        arguments.push_back(&s);
    }
    const double took = RunThreadsAtOnce(go, SenderMain, arguments);
    CloseHandle(go);
    sim->ClearCallLog();
    return total / took;
}

// One row: `threads` threads, each sending on its own handle, against as
// many threads each on its own raw connection.
void SendRow(const Options &o, IBrimSimControl *sim, int threads, BRIMAPI_HANDLE *handles, RawConnection *raw,
             const Wire &wire, VARIANT *request, volatile LONG *failures) {
    const int count = o.Batch(1500);
    std::vector<double> ratios, library, baseline;
    for (int r = 0; r < o.rounds; ++r) {
        std::vector<Sender> mine(threads), theirs(threads);
        for (int i = 0; i < threads; ++i) {
            mine[i].handle = handles[i];
            theirs[i].raw = raw[i].service();
            theirs[i].wire = &wire;
            theirs[i].request = request;
            mine[i].count = theirs[i].count = count;
            mine[i].failures = theirs[i].failures = failures;
        }
        // Alternating which side goes first, as TimePair does.
        double lib = 0, base = 0;
        if (r % 2 == 0) {
            lib = AggregateRate(sim, mine);
            base = AggregateRate(sim, theirs);
        } else {
            base = AggregateRate(sim, theirs);
            lib = AggregateRate(sim, mine);
        }
        ratios.push_back(lib / base);
        library.push_back(lib);
        baseline.push_back(base);
    }
    Row row;
    row.name = threads == 1 ? "sends 0x402 on 1 handle from 1 thread, vs 1 raw connection (rate)"
                            : "sends 0x402 on " + std::to_string(threads) + " handles from " +
                                  std::to_string(threads) + " threads, vs as many raw connections and threads (rate)";
    row.ratio = Summarise(ratios);
    row.library = PerSecond(Summarise(library).median);
    row.baseline = PerSecond(Summarise(baseline).median);
    if (threads > 1) {
        row.goal = Goal::AtLeast;
        row.target = 0.9;
    }
    PrintRow(row);
}

void BenchFourHandles(const Options &o, IBrimSimControl *sim) {
    constexpr int kThreads = 4;
    BRIMAPI_HANDLE handles[kThreads] = {};
    RawConnection raw[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        uint32_t media = BRIMAPI_MEDIA_ANY;
        if (BRIMAPI_OpenHandle(kDevice, &media, &handles[i]) != BRIMAPI_S_OK || FAILED(raw[i].Open(nullptr))) {
            PrintNote("four handles: set-up failed");
            return;
        }
    }
    const Wire wire = CaptureWire(sim, handles[0]);
    PrebuiltRequest request(wire.body);
    volatile LONG failures = 0;
    // One thread on one handle first: the library's own cost per send, the
    // measure of what the four-thread ratio adds by sharing.
    SendRow(o, sim, 1, handles, raw, wire, request.get(), &failures);
    SendRow(o, sim, kThreads, handles, raw, wire, request.get(), &failures);
    if (failures) PrintNote(std::to_string(failures) + " sends failed");
    for (int i = 0; i < kThreads; ++i) {
        raw[i].Close();
        BRIMAPI_CloseHandle(handles[i]);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = ParseOptions(argc, argv);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    PrintHeader();
    if (o.Wants("registry")) BenchRegistry(o);
    if (o.Wants("handles")) {
        BRIMAPI_Initialize(BRIMAPI_VERSION);
        ComPtr<IBrimSimControl> sim = SimControl();
        if (!sim) {
            std::fprintf(stderr, "the device service simulator is not registered\n");
            return 1;
        }
        sim->Reset();
        BenchFourHandles(o, sim.Get());
        sim->Reset();
        BRIMAPI_Terminate();
    }
    CoUninitialize();
    return 0;
}
