// Sends from several threads at once, through the DLL: n threads on one
// handle against one thread (and the simulator's own scaling on one raw
// connection), and sends on four handles from four threads against four raw
// connections driven the same way (the registry lookup as live handles grow
// is registry_bench's).
#include <windows.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "brimapi.h"
#include "library_sends.h"
#include "raw_service.h"

using namespace bench;

namespace {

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
        row.JudgeBy(Target::HandlesFromThreads);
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
    const Wire wire = CaptureWire(sim, handles[0], BRIMAPI_MSG_0402);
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
    return RunThroughLibrary(argc, argv, [](const Options &o, IBrimSimControl *sim) {
        if (o.Wants("concurrency")) BenchConcurrency(o, sim);
        if (o.Wants("handles")) BenchFourHandles(o, sim);
    });
}
