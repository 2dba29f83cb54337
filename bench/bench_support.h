// What every benchmark program shares: the clock, the command line, rounds
// summarised as median/min/max ratios, the markdown rows, and the process's
// heap and handle figures.
//
// Every figure is a ratio against a baseline measured in the same process in
// the same round, so the machine's speed and Wine's mood cancel out.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "targets.h"

namespace bench {

// Seconds from the performance counter.
double Now();

// Starts one thread per argument, lets them wait at the manual-reset event
// `go`, then opens it and returns the seconds until the last one has ended.
// Each thread procedure waits on `go` itself before it starts working.
double RunThreadsAtOnce(HANDLE go, LPTHREAD_START_ROUTINE procedure, const std::vector<void *> &arguments);

struct Options {
    int rounds = 7;      // --rounds N
    double scale = 1.0;  // --scale X: iterations per batch are multiplied by X
    bool smoke = false;  // --smoke: one short round of everything, for ctest
    std::string only;    // --only NAME: run only the groups whose name contains NAME
    int handles = 10000; // --handles N: the most handles the scale rows open
    std::string json;    // --json FILE: every row also written to FILE, one JSON object a line
    bool Wants(const char *group) const;
    // Iterations for a batch of nominal size n (at least 1).
    int Batch(int n) const;
};
Options ParseOptions(int argc, char **argv);

// The main of a program: the options, the multithreaded apartment, the
// table's header, then the program's groups.
int RunProgram(int argc, char **argv, const std::function<void(const Options &)> &groups);

struct Stats {
    double median = 0, min = 0, max = 0;
};
Stats Summarise(std::vector<double> values);

struct Row {
    std::string name;
    Stats ratio;
    std::string library;   // the library's own figure (median), with its unit
    std::string baseline;  // the baseline's figure (median), with its unit
    Goal goal = Goal::None;
    double target = 0;
    // Counted rows: what the library does beyond its floor, by name; empty
    // when nothing (the row is met).
    std::string extra;
    // Counted rows: a miss that is known and left to the library's own work
    // (said in the table; the run goes on).
    bool knownMiss = false;
    // Judged by that entry of the targets table.
    void JudgeBy(Target entry) {
        const Aim aim = AimOf(entry);
        goal = aim.goal;
        target = aim.target;
    }
};

// Prints the table's header once per process and each row as it is ready,
// so a long run shows progress and a crash keeps what was measured. With
// --json each row is also appended to that file as it is printed.
void PrintHeader();
void PrintRow(const Row &row);
void SetJsonOutput(const std::string &path);

// How a row fares against its target: "yes", "no" or "—" (no target), and
// for a miss how far the median is from the target, as a fraction of it
// (0.23: 23% over a ceiling or short of a floor).
struct Verdict {
    const char *met;
    double missedBy;
};
Verdict Judge(const Row &row);
// A free-form note under the table (lines start with "> ").
void PrintNote(const std::string &text);

std::string Micros(double seconds);
std::string PerSecond(double rate);
std::string Fixed(double value, int digits);

// Times fn() over n iterations; seconds per iteration.
double TimePerCall(int n, const std::function<void()> &fn);

// One round of an A/B pair: both batches, alternating which goes first so a
// drift within the round does not favour either side.
struct Pair {
    double library = 0;   // seconds per operation
    double baseline = 0;  // seconds per operation
};
Pair TimePair(int round, const std::function<double()> &library, const std::function<double()> &baseline);

// Rounds of TimePair summarised as a ratio library/baseline (time: lower is
// better) with both medians.
Row MeasureTime(const std::string &name, int rounds, Target target,
                const std::function<double()> &library, const std::function<double()> &baseline);

// A measured part against a whole measured in the same rounds: each round's
// part / whole summarised, both medians in µs.
Row ShareRow(const std::string &name, const std::vector<double> &part, const std::vector<double> &whole,
             Target target = Target::None);

// Bytes in busy blocks of every heap of the process (GetProcessHeaps and
// HeapWalk: the C runtime's heap as well as the process heap) and handles open in the
// process (GetProcessHandleCount, or where the platform answers 0, the handle
// values that name an open handle).
uint64_t HeapBytesInUse();
DWORD HandleCount();

// The threads of this process, counted in a snapshot.
size_t ProcessThreads();
// A closed handle's last object goes on its own delivery thread a moment
// after the close has returned: what a step leaves is counted once the
// threads it started have ended. Waits until no more than count threads are
// left, up to about ten seconds (a thread that lives on is then counted as
// what it holds).
void AwaitThreadsBackTo(size_t count);

// A process-heap block of n bytes that is never freed (the same every run):
// baselines that need a destination buffer use it.
void *Scratch(size_t n);

}  // namespace bench
