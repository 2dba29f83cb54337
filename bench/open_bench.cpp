// OpenHandle+CloseHandle through the DLL against the raw connect sequence,
// the fair floor and the steps the library is required to take beyond it,
// and an open that fails.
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
#include "open_steps.h"

using namespace bench;

namespace {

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

// An open that fails: a device the service does not know, so the open gets
// as far as the device connection and takes back all it has built, against
// a successful Open+Close.
void BenchFailedOpen(const Options &o, IBrimSimControl *sim) {
    int failures = 0, opened = 0;
    double slowestClose = 0;
    const int n = o.Batch(25);
    Row row = MeasureTime(
        "OpenHandle of an unknown device (fails), vs a successful OpenHandle+CloseHandle", o.rounds,
        Target::FailedOpen,
        [&] {
            sim->Reset();
            const double start = Now();
            for (int i = 0; i < n; ++i) {
                uint32_t media = BRIMAPI_MEDIA_ANY;
                BRIMAPI_HANDLE h = nullptr;
                if (BRIMAPI_OpenHandle(L"NO-SUCH-DEVICE", &media, &h) == BRIMAPI_S_OK) {
                    ++opened;
                    BRIMAPI_CloseHandle(h);
                }
            }
            return (Now() - start) / n;
        },
        [&] {
            sim->Reset();
            return LibraryOpenClose(n, &failures, &slowestClose);
        });
    PrintRow(row);
    sim->Reset();
    sim->SetListEntryCount(kListEntries);
    if (opened) PrintNote(std::to_string(opened) + " opens of an unknown device succeeded");
    if (failures) PrintNote(std::to_string(failures) + " open/close calls failed");
}

}  // namespace

int main(int argc, char **argv) {
    return RunThroughLibrary(argc, argv, [](const Options &o, IBrimSimControl *sim) {
        if (o.Wants("open")) {
            BenchOpenClose(o, sim);
            BenchFailedOpen(o, sim);
        }
    });
}
