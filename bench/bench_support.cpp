#include "bench_support.h"

#include <objbase.h>
#include <tlhelp32.h>

#include "common/json_text.h"
#include "process_counts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

double Now() {
    // The frequency is fixed while the system runs, so it is queried on the first call only.
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / frequency;
}

// The filter is looked for inside the group name, case-sensitively: "hand" selects "handoff",
// while "handoffs" does not.
bool Options::Wants(const char *group) const { return only.empty() || std::strstr(group, only.c_str()) != nullptr; }

int Options::Batch(int n) const {
    // Smoke mode ignores scale and takes a hundredth: 2000 becomes 20, and 50 becomes 0.5, raised
    // to 1.
    const double scaled = smoke ? std::max(1.0, n / 100.0) : n * scale;
    return std::max(1, static_cast<int>(scaled));
}

Options ParseOptions(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Taking a value advances i, so the loop does not read it again as an option. When the
        // value is missing, the empty string converts to 0 and the clamps apply, so a trailing
        // --rounds gives 1.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--rounds") o.rounds = std::max(1, std::atoi(value()));
        else if (arg == "--scale") o.scale = std::max(0.01, std::atof(value()));
        else if (arg == "--smoke") o.smoke = true;
        else if (arg == "--only") o.only = value();
        else if (arg == "--json") o.json = value();
        else if (arg == "--handles") o.handles = std::max(2, std::atoi(value()));
        else std::fprintf(stderr, "unknown argument %s (--rounds N, --scale X, --only NAME, --handles N, --json FILE, --smoke)\n", arg.c_str());
    }
    // Done after the loop so that --smoke wins over --rounds in either order.
    if (o.smoke) o.rounds = 1;
    if (!o.json.empty()) SetJsonOutput(o.json);
    return o;
}

// Takes a copy because sorting would disturb the caller's round order. No values give all zeros;
// an even count averages the middle two, so 1, 2, 4, 9 has median 3.
Stats Summarise(std::vector<double> values) {
    Stats s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string Micros(double seconds) {
    const double us = seconds * 1e6;
    // Keeps about three significant digits: 3.456 prints as 3.46, 45.67 as 45.7 and 123.4 as 123.
    return Fixed(us, us < 10 ? 2 : us < 100 ? 1 : 0) + " µs";
}

std::string PerSecond(double rate) {
    return rate >= 1e4 ? Fixed(rate / 1e3, 0) + "k/s" : Fixed(rate, 0) + "/s";
}

void PrintHeader() {
    static bool printed = false;
    if (printed) return;
    printed = true;
    std::printf("| Measurement | Ratio (median) | Min | Max | Library | Baseline | Target | Met |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
}

namespace {

FILE *g_json = nullptr;

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    brim::AppendJsonEscaped(out, text.data(), text.size());
    return out + "\"";
}

std::string JsonNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

void WriteJsonRow(const Row &row, const Verdict &verdict) {
    if (!g_json) return;
    const char *goal = row.goal == Goal::AtMost    ? "\"at most\""
                       : row.goal == Goal::AtLeast ? "\"at least\""
                       : row.goal == Goal::Counted ? "\"nothing beyond the floor\""
                                                   : "null";
    const std::string target = row.goal == Goal::None ? "null" : JsonNumber(row.target);
    const std::string missed = row.goal == Goal::None ? "null" : JsonNumber(verdict.missedBy);
    const char *met = row.goal == Goal::None ? "\"no target\"" : verdict.missedBy > 0 ? (row.knownMiss ? "\"missed (known)\"" : "\"missed\"")
                                            : "\"met\"";
    std::fprintf(g_json,
                 "{\"name\": %s, \"median\": %s, \"min\": %s, \"max\": %s, \"goal\": %s, \"target\": %s, "
                 "\"verdict\": %s, \"missed_by\": %s, \"library\": %s, \"baseline\": %s, \"extra\": %s}\n",
                 JsonString(row.name).c_str(), JsonNumber(row.ratio.median).c_str(), JsonNumber(row.ratio.min).c_str(),
                 JsonNumber(row.ratio.max).c_str(), goal, target.c_str(), met, missed.c_str(),
                 JsonString(row.library).c_str(), JsonString(row.baseline).c_str(),
                 row.goal == Goal::Counted ? JsonString(row.extra).c_str() : "null");
    std::fflush(g_json);
}

}  // namespace

void SetJsonOutput(const std::string &path) {
    if (g_json) std::fclose(g_json);
    // Append mode keeps rows from earlier runs, so several programs can collect into one file.
    g_json = std::fopen(path.c_str(), "ab");
    if (!g_json) std::fprintf(stderr, "cannot write %s\n", path.c_str());
}

Verdict Judge(const Row &row) {
    Verdict v{"—", 0};
    if (row.goal == Goal::AtMost) {
        v.missedBy = row.target > 0 ? row.ratio.median / row.target - 1 : 0;
    } else if (row.goal == Goal::AtLeast) {
        v.missedBy = row.target > 0 ? 1 - row.ratio.median / row.target : 0;
    } else if (row.goal == Goal::Counted) {
        // Exact counts: anything listed is a miss, however small.
        v.missedBy = row.extra.empty() ? 0 : 1;
    } else {
        return v;
    }
    if (v.missedBy < 0) v.missedBy = 0;
    v.met = v.missedBy > 0 ? "no" : "yes";
    return v;
}

void PrintRow(const Row &row) {
    PrintHeader();
    std::string target = "—";
    const Verdict verdict = Judge(row);
    std::string met = verdict.met;
    if (row.goal == Goal::AtMost) target = "≤ " + Fixed(row.target, 2);
    else if (row.goal == Goal::AtLeast) target = "≥ " + Fixed(row.target, 2);
    if (row.goal == Goal::Counted) {
        target = "nothing beyond";
        if (verdict.missedBy > 0) met = std::string("**no**") + (row.knownMiss ? " (known)" : "") + ": " + row.extra;
    } else if (verdict.missedBy > 0) {
        const double percent = verdict.missedBy * 100;
        met = "**no**, " + Fixed(percent, percent < 10 ? 1 : 0) + "% " +
              (row.goal == Goal::AtMost ? "over" : "short");
    }
    const int digits = row.ratio.max >= 100 ? 0 : row.ratio.max >= 10 ? 1 : 2;
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", row.name.c_str(), Fixed(row.ratio.median, digits).c_str(),
                Fixed(row.ratio.min, digits).c_str(), Fixed(row.ratio.max, digits).c_str(), row.library.c_str(),
                row.baseline.c_str(), target.c_str(), met.c_str());
    std::fflush(stdout);
    WriteJsonRow(row, verdict);
}

void PrintNote(const std::string &text) {
    std::printf("> %s\n", text.c_str());
    std::fflush(stdout);
}

double TimePerCall(int n, const std::function<void()> &fn) {
    const double start = Now();
    for (int i = 0; i < n; ++i) fn();
    // n must not be 0; Options::Batch guarantees at least 1. The loop and the std::function call
    // are part of the figure.
    return (Now() - start) / n;
}

Pair TimePair(int round, const std::function<double()> &library, const std::function<double()> &baseline) {
    Pair p;
    if (round % 2 == 0) {
        p.library = library();
        p.baseline = baseline();
    } else {
        p.baseline = baseline();
        p.library = library();
    }
    return p;
}

Row MeasureTime(const std::string &name, int rounds, Target target,
                const std::function<double()> &library, const std::function<double()> &baseline) {
    std::vector<double> lib, base;
    for (int r = 0; r < rounds; ++r) {
        const Pair p = TimePair(r, library, baseline);
        lib.push_back(p.library);
        base.push_back(p.baseline);
    }
    return ShareRow(name, lib, base, target);
}

Row ShareRow(const std::string &name, const std::vector<double> &part, const std::vector<double> &whole,
             Target target) {
    std::vector<double> share;
    // Divides round by round before taking the median, so the ratio need not equal the quotient of
    // the two printed medians. Parts 1, 2, 9 over wholes 1, 4, 3 give 1, 0.5, 3 and a median of 1,
    // though the medians are 2 and 3. Unpaired trailing values are ignored.
    for (size_t i = 0; i < part.size() && i < whole.size(); ++i) share.push_back(part[i] / whole[i]);
    Row row;
    row.name = name;
    row.ratio = Summarise(share);
    row.library = Micros(Summarise(part).median);
    row.baseline = Micros(Summarise(whole).median);
    row.JudgeBy(target);
    return row;
}

uint64_t HeapBytesInUse() {
    // Every heap: operator new allocates from the C runtime's own heap, not
    // the process heap. A fixed array, so the count allocates nothing.
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    uint64_t bytes = 0;
    for (DWORD i = 0; i < count && i < 256; ++i) {
        // The lock keeps other threads from changing the heap during the walk; a heap that cannot
        // be locked is left out of the sum.
        if (!HeapLock(heaps[i])) continue;
        // HeapWalk starts at the beginning of the heap only when lpData is null, hence a fresh
        // zeroed entry for each heap.
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += entry.cbData;
        }
        HeapUnlock(heaps[i]);
    }
    return bytes;
}

DWORD HandleCount() { return testing_support::OpenHandleCount(); }

void *Scratch(size_t n) {
    static void *block = nullptr;
    static size_t size = 0;
    // The block only grows, and its contents are not carried over. A larger request frees the old
    // block, so an earlier pointer is valid only until then.
    if (n > size) {
        if (block) HeapFree(GetProcessHeap(), 0, block);
        block = HeapAlloc(GetProcessHeap(), 0, n);
        size = n;
    }
    return block;
}

// WaitForMultipleObjects accepts 1 to 64 handles, which bounds the number of arguments. The event
// must be unset on entry and is left set, so the caller resets it before reuse.
double RunThreadsAtOnce(HANDLE go, LPTHREAD_START_ROUTINE procedure, const std::vector<void *> &arguments) {
    std::vector<HANDLE> threads;
    for (void *argument : arguments) threads.push_back(CreateThread(nullptr, 0, procedure, argument, 0, nullptr));
    Sleep(20);  // every thread waits at the gate
    // Read before the gate opens, so waking the threads counts but creating them does not.
    const double start = Now();
    SetEvent(go);
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    const double took = Now() - start;
    for (HANDLE t : threads) CloseHandle(t);
    return took;
}

size_t ProcessThreads() { return testing_support::ThreadsOfThisProcess(); }

void AwaitThreadsBackTo(size_t count) {
    for (int i = 0; i < 1000 && ProcessThreads() > count; ++i) Sleep(10);
}

int RunProgram(int argc, char **argv, const std::function<void(const Options &)> &groups) {
    const Options o = ParseOptions(argc, argv);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    PrintHeader();
    groups(o);
    CoUninitialize();
    return 0;
}

}  // namespace bench
