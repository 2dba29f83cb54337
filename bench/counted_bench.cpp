// Work per call counted exactly, beside the timed rows: for Send+Free (direct
// mode, the service in-process and out-of-process), one delivered indication
// and Open+Close, the heap allocations, the bytes they ask for, and the calls
// into the platform's kernel (kernel32, KernelBase, ntdll), registry
// (advapi32), COM (ole32, combase) and automation (oleaut32) DLLs. The
// library is counted through the import table of its DLL, the raw client
// taking the same prescribed steps through this program's, each in a window
// around the steps alone. Counts do not depend on the machine's speed or
// load: a row is judged by name, and met when the library makes no call and
// no allocation beyond its floor.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "allocation_meter.h"
#include "bench_support.h"
#include "brimapi.h"
#include "dm_floor.h"
#include "import_calls.h"
#include "waiting.h"
#include "library_sends.h"
#include "open_steps.h"
#include "prescribed_steps.h"
#include "raw_service.h"
#include "send_request.h"

using namespace bench;
using testing_support::AllocationCounts;
using testing_support::AllocationMeter;
using testing_support::CallCounts;
using testing_support::HarnessCalls;
using testing_support::ImportCallCounter;

namespace {

const std::vector<std::string> kPlatformDlls = {"kernel32.dll", "kernelbase.dll", "ntdll.dll", "advapi32.dll",
                                                "ole32.dll",    "combase.dll",    "oleaut32.dll"};

// What one window counted, over n operations.
struct Tally {
    CallCounts calls;
    AllocationCounts allocations;
    int n = 1;
    uint64_t Calls() const {
        uint64_t total = 0;
        for (const auto &c : calls) total += c.second;
        return total;
    }
};

// The counting of one module: its allocations (the meter on its imports)
// and its calls into the platform (a stub on each of those imports).
// Prepare and Finish make calls of their own and stay outside the window;
// Begin and End are plain writes, so a receiver may open and close a window.
class ModuleCount {
public:
    explicit ModuleCount(HMODULE module) : module_(module), calls_(module, kPlatformDlls) {}
    bool ok() const { return calls_.imports() > 0; }
    void Prepare() { AllocationMeter::Install(module_); }
    void Begin() {
        calls_.Start();
        AllocationMeter::Start();
    }
    // Ends the window; the snapshot is taken before anything allocates.
    void End() {
        calls_.Stop();
        allocations_ = AllocationMeter::Counts();
    }
    Tally Finish(int n) {
        AllocationMeter::Remove();
        Tally t;
        t.calls = calls_.Counts();
        t.allocations = allocations_;
        t.n = n;
        return t;
    }
    Tally Count(int n, const std::function<void()> &steps) {
        Prepare();
        Begin();
        steps();
        End();
        return Finish(n);
    }

private:
    HMODULE module_;
    ImportCallCounter calls_;
    AllocationCounts allocations_;
};

HMODULE LibraryModule() { return GetModuleHandleW(L"QUIL_BRIMAPI64.DLL"); }

// A closed handle's threads end a moment after the close returns: a window
// opens once no more than `count` of the library's threads are left, so
// none of their last calls is counted in it (bounded: 10 s).
void AwaitLibraryThreads(size_t count) {
    testing_support::AwaitCondition(
        [count] { return testing_support::ThreadsStartedIn(LibraryModule()).size() <= count; }, 10000);
}

std::string PerOperation(uint64_t total, int n) {
    if (n <= 1 || total % static_cast<uint64_t>(n) == 0) return std::to_string(total / static_cast<uint64_t>(n ? n : 1));
    return Fixed(static_cast<double>(total) / n, 2);
}

// The library's calls beyond the floor's, by name, per operation.
std::string Beyond(const Tally &library, const Tally &floor) {
    std::string out;
    for (const auto &c : library.calls) {
        const auto it = floor.calls.find(c.first);
        const uint64_t theirs = it == floor.calls.end() ? 0 : it->second * library.n / floor.n;
        if (c.second <= theirs) continue;
        if (!out.empty()) out += ", ";
        out += c.first + " +" + PerOperation(c.second - theirs, library.n);
    }
    return out;
}

// The difference both ways, by name, for a note: what the library makes
// beyond the floor (+) and what the floor makes that the library does not (−).
std::string Difference(const Tally &library, const Tally &floor) {
    std::map<std::string, double> diff;
    for (const auto &c : library.calls) diff[c.first] += static_cast<double>(c.second) / library.n;
    for (const auto &c : floor.calls) diff[c.first] -= static_cast<double>(c.second) / floor.n;
    std::string out;
    for (const auto &d : diff) {
        if (d.second > -0.005 && d.second < 0.005) continue;
        if (!out.empty()) out += ", ";
        out += d.first + (d.second > 0 ? " +" : " ") + Fixed(d.second, d.second == static_cast<int>(d.second) ? 0 : 2);
    }
    return out.empty() ? "none" : out;
}

std::string CallsText(const Tally &t) { return PerOperation(t.Calls(), t.n) + " calls"; }
std::string AllocationText(const Tally &t) {
    return PerOperation(t.allocations.total(), t.n) + " allocations, " + PerOperation(t.allocations.bytes, t.n) + " B";
}

// Library over floor; over a floor of nothing, the library's own count (as
// against one call or allocation), and 1 when both are nothing.
double Ratio(double library, double floor) { return floor > 0 ? library / floor : library > 0 ? library : 1; }

// Two rows, calls and allocations, each judged exactly.
void PrintCounted(const std::string &what, const Tally &library, const Tally &floor, const std::string &floorName,
                  Target target) {
    Row calls;
    calls.name = "Counted: " + what + ", platform calls per operation, vs " + floorName;
    const double lc = static_cast<double>(library.Calls()) / library.n, fc = static_cast<double>(floor.Calls()) / floor.n;
    calls.ratio = {Ratio(lc, fc), Ratio(lc, fc), Ratio(lc, fc)};
    calls.library = CallsText(library);
    calls.baseline = CallsText(floor);
    calls.JudgeBy(target);
    calls.extra = Beyond(library, floor);
    calls.knownMiss = true;
    PrintRow(calls);

    Row allocations;
    allocations.name = "Counted: " + what + ", heap allocations and bytes per operation, vs " + floorName;
    const double la = static_cast<double>(library.allocations.total()) / library.n;
    const double fa = static_cast<double>(floor.allocations.total()) / floor.n;
    allocations.ratio = {Ratio(la, fa), Ratio(la, fa), Ratio(la, fa)};
    allocations.library = AllocationText(library);
    allocations.baseline = AllocationText(floor);
    allocations.JudgeBy(target);
    const double lb = static_cast<double>(library.allocations.bytes) / library.n;
    const double fb = static_cast<double>(floor.allocations.bytes) / floor.n;
    if (la > fa + 1e-9) allocations.extra = "+" + Fixed(la - fa, la - fa == static_cast<int>(la - fa) ? 0 : 2) + " allocations";
    if (lb > fb + 1e-9) {
        if (!allocations.extra.empty()) allocations.extra += ", ";
        allocations.extra += "+" + Fixed(lb - fb, 0) + " B";
    }
    allocations.knownMiss = true;
    PrintRow(allocations);
    PrintNote(what + ": calls by name, the library less " + floorName + ": " + Difference(library, floor));
}

// ---- send --------------------------------------------------------------------

const char *Label(uint32_t id) { return id == BRIMAPI_MSG_0402 ? "0x402" : id == BRIMAPI_MSG_0401 ? "0x401" : "0x1001"; }

// n Send+Free of records filled before the window, through the library.
Tally LibrarySends(ModuleCount &library, BRIMAPI_HANDLE h, uint32_t id, int n, int *failures) {
    std::vector<SendRequest> records(n);
    for (SendRequest &r : records) FillSendRequest(r, id);
    return library.Count(n, [&] {
        for (SendRequest &r : records) {
            if (BRIMAPI_SendMessage(h, &r.header, 0) != BRIMAPI_S_OK) ++*failures;
            BRIMAPI_FreeMessage(h, &r.header);
        }
    });
}

// The same records through a raw client's prescribed steps.
Tally StepsSends(ModuleCount &client, IBrimService *service, uint32_t id, int n, int *failures) {
    std::vector<SendRequest> records(n);
    for (SendRequest &r : records) FillSendRequest(r, id);
    return client.Count(n, [&] {
        for (SendRequest &r : records)
            if (FAILED(StepsSend(service, id, r))) ++*failures;
    });
}

void CountSends(const Options &o, const char *where, IBrimSimControl *sim) {
    ModuleCount library(LibraryModule()), client(nullptr);
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    RawConnection raw;
    if (!library.ok() || !client.ok() || BRIMAPI_OpenHandle(kDevice, &media, &h) != BRIMAPI_S_OK ||
        FAILED(raw.Open(nullptr))) {
        PrintNote(std::string("counted send (") + where + "): set-up failed");
        if (h) BRIMAPI_CloseHandle(h);
        return;
    }
    const int n = o.smoke ? 2 : 20;
    for (uint32_t id : {BRIMAPI_MSG_0402, BRIMAPI_MSG_0401}) {
        int failures = 0;
        // Warm-up: first-use work of both (the converters' tables, COM's
        // caches) stays out of the count.
        LibrarySends(library, h, id, 2, &failures);
        StepsSends(client, raw.service(), id, 2, &failures);
        sim->ClearCallLog();
        const Tally lib = LibrarySends(library, h, id, n, &failures);
        sim->ClearCallLog();
        const Tally floor = StepsSends(client, raw.service(), id, n, &failures);
        PrintCounted(std::string("Send+Free ") + Label(id) + ", direct mode, " + where, lib, floor,
                     "a raw client taking the same steps", Target::CountedSameSteps);
        if (failures) PrintNote(std::to_string(failures) + " sends failed (" + where + ")");
    }
    raw.Close();
    BRIMAPI_CloseHandle(h);
    AwaitLibraryThreads(0);
}

void CountSendsOutOfProcess(const Options &o) {
    OutOfProcessSimulator outOfProcess;
    if (outOfProcess.sim()) CountSends(o, "out-of-process service", outOfProcess.sim());
    else PrintNote("counted send (out-of-process): the out-of-process simulator could not be reached");
}

// ---- refusals ----------------------------------------------------------------

// An exported call refused at its first checks needs no call into the
// platform and no allocation: its floor is nothing. Whatever is counted is
// the refusal's own cost (an exception raised and caught shows here).
void CountRefusals(const Options &o) {
    ModuleCount library(LibraryModule());
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr, closed = nullptr;
    if (!library.ok() || BRIMAPI_OpenHandle(kDevice, &media, &h) != BRIMAPI_S_OK) {
        PrintNote("counted refusals: set-up failed");
        return;
    }
    const size_t withHandle = testing_support::ThreadsStartedIn(LibraryModule()).size();
    if (BRIMAPI_OpenHandle(kDevice, &media, &closed) != BRIMAPI_S_OK || BRIMAPI_CloseHandle(closed) != BRIMAPI_S_OK) {
        PrintNote("counted refusals: set-up failed");
        BRIMAPI_CloseHandle(h);
        return;
    }
    AwaitLibraryThreads(withHandle);
    const int n = o.smoke ? 2 : 20;
    struct Refusal {
        const char *what;
        std::function<void()> call;
    };
    const Refusal refusals[] = {
        {"OpenHandle refused at its argument check (no device identifier)",
         [] {
             uint32_t any = BRIMAPI_MEDIA_ANY;
             BRIMAPI_HANDLE out = nullptr;
             BRIMAPI_OpenHandle(nullptr, &any, &out);
         }},
        {"SendMessage refused at its record check (an id no row has)",
         [&] {
             RecordHeader unknown = {sizeof(RecordHeader), 0xFFFF};
             BRIMAPI_SendMessage(h, &unknown, 0);
         }},
        {"SendMessage refused at its handle check (a closed handle)",
         [&] {
             BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 1, 0};
             BRIMAPI_SendMessage(closed, &request, 0);
         }},
    };
    for (const Refusal &refusal : refusals) {
        library.Count(2, [&] { refusal.call(); refusal.call(); });  // warm-up
        const Tally lib = library.Count(n, [&] {
            for (int i = 0; i < n; ++i) refusal.call();
        });
        Tally nothing;
        PrintCounted(refusal.what, lib, nothing, "nothing (a refusal needs no call)", Target::CountedSameSteps);
    }
    BRIMAPI_CloseHandle(h);
    AwaitLibraryThreads(0);
}

// ---- delivery ----------------------------------------------------------------

// The receiver opens the window at the first delivery and closes it at the
// last, so that the window holds whole cycles: each the release of one
// record, the hand-off of the next indication and its delivery.
ModuleCount *g_window = nullptr;
volatile LONG g_seen = 0;
LONG g_last = 0;
HANDLE g_delivered = nullptr;

void BRIMAPI_CALL WindowReceiver(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {
    const LONG seen = InterlockedIncrement(&g_seen);
    if (seen == 1) g_window->Begin();
    if (seen == g_last) g_window->End();
    HarnessCalls::Get().SetEvent(g_delivered);
}

struct Indication {
    VARIANT body;
    explicit Indication(const std::vector<uint8_t> &bytes) {
        VariantInit(&body);
        SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
        void *data = nullptr;
        if (array && SUCCEEDED(SafeArrayAccessData(array, &data))) {
            std::memcpy(data, bytes.data(), bytes.size());
            SafeArrayUnaccessData(array);
        }
        V_VT(&body) = VT_ARRAY | VT_UI1;
        V_ARRAY(&body) = array;
    }
    ~Indication() { VariantClear(&body); }
};

// n deliveries counted: n + 1 indications, one at a time, each emitted once
// the one before has reached the receiver.
Tally CountDeliveries(ModuleCount &count, IBrimSimControl *sim, Indication &indication, int n, int *lost) {
    g_window = &count;
    g_seen = 0;
    g_last = n + 1;
    count.Prepare();
    for (int i = 0; i <= n; ++i) {
        sim->EmitIndication(0x04, 0xFA, &indication.body);
        if (HarnessCalls::Get().WaitForSingleObject(g_delivered, 10000) != WAIT_OBJECT_0) {
            ++*lost;
            break;
        }
    }
    if (g_seen < g_last) count.End();
    // The delivery thread goes back to its wait after the last receiver
    // call: nothing of that is in the window, which closed in the receiver.
    HarnessCalls::Get().Sleep(20);
    return count.Finish(n);
}

void CountDelivery(const Options &o, IBrimSimControl *sim) {
    testing_support::Event delivered;
    g_delivered = delivered.get();
    Indication indication(IndicationBody(BRIMAPI_MSG_04FA));
    // A multiple of a deque block (64 pointers), so the floor's queue blocks
    // come and go a whole number of times.
    const int n = o.smoke ? 4 : 128;
    int lost = 0;
    Tally lib, floor;
    {
        ModuleCount library(LibraryModule());
        uint32_t media = BRIMAPI_MEDIA_ANY;
        BRIMAPI_HANDLE h = nullptr;
        if (!library.ok() || BRIMAPI_OpenHandle(kDevice, &media, &h) != BRIMAPI_S_OK ||
            BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, &WindowReceiver) != BRIMAPI_S_OK) {
            PrintNote("counted delivery: the library's set-up failed");
            if (h) BRIMAPI_CloseHandle(h);
            return;
        }
        CountDeliveries(library, sim, indication, 4, &lost);  // warm-up
        lib = CountDeliveries(library, sim, indication, n, &lost);
        BRIMAPI_CloseHandle(h);
        AwaitLibraryThreads(0);
    }
    {
        ModuleCount client(nullptr);
        StepsSink sink(&WindowReceiver);
        RawConnection raw;
        if (!client.ok() || FAILED(raw.Open(&sink))) {
            PrintNote("counted delivery: the raw client's set-up failed");
            return;
        }
        CountDeliveries(client, sim, indication, 4, &lost);  // warm-up
        floor = CountDeliveries(client, sim, indication, n, &lost);
        raw.Close();
    }
    if (lost) PrintNote("counted delivery: " + std::to_string(lost) + " indications did not arrive");
    PrintCounted("one delivered indication 0x04FA to one callback", lib, floor,
                 "a raw sink taking the same steps (item, queue and notification locks, COM wait)", Target::CountedSameSteps);
}

// ---- open/close --------------------------------------------------------------

// Why each call and allocation of an open and close beyond the floor is
// made. The floor takes every step that every open and close is required to
// take (so those cancel out and need no entry here); what is left is either
// a step of the library's own design, named with its mechanism and why, or
// an excess: work that could go and has not yet (where it is made is said).
// Each name's parts add up to its difference per operation; a difference the
// parts do not account for is reported as unnamed, so the table cannot fall
// silently behind the library.
enum class CauseKind { Own, Excess };

struct CausePart {
    double count;  // per operation; negative where the floor makes more
    CauseKind kind;
    const char *why;
};

struct Cause {
    const char *name;  // "kernel32!EnterCriticalSection"; kAllocations for the heap
    std::vector<CausePart> parts;
};

constexpr const char kAllocations[] = "allocations";

// The library's locks: each hold is one Enter and one Leave.
const std::vector<CausePart> kLockHolds = {
    {10, CauseKind::Own,
     "the loader's lock: one hold for the acquisition, one for the release and one for each of the eight wrapper calls, "
     "from the function's lookup through its call, so the reload monitor cannot unload the library in between"},
    {1, CauseKind::Own, "the delivery thread's start makes its stop and work events under their signal lock (other threads set them)"},
    {2, CauseKind::Own,
     "the delivery thread's first look at what was queued before it ran, and its loop's one read of its events, under the signal lock"},
    {1, CauseKind::Own, "the close's stop request sets the delivery thread's stop event under the signal lock"},
    {1, CauseKind::Own, "the delivery thread's destructor closes its events under the signal lock"},
    {1, CauseKind::Own, "the delivery queue emptied at destruction (what was never delivered is released), under the queue lock"},
    {1, CauseKind::Own, "the service pointer's idle worker (direct mode) looks at its request queue once as it goes, for requests to answer"},
};

const std::vector<CausePart> kRegistryExclusive = {
    {2, CauseKind::Own,
     "the handle registry's lock, exclusive: the open publishes the complete object, the close withdraws it (handles may be "
     "opened and closed on several threads at once)"}};
const std::vector<CausePart> kRegistryShared = {
    {1, CauseKind::Own, "the handle registry's lock, shared: the open reads the termination period it will be published in"}};
const std::vector<CausePart> kThreadModule = {
    {2, CauseKind::Own,
     "each library thread (delivery, reload monitor) holds a reference on the module from its start to its last instruction, "
     "so FreeLibrary after Terminate never unmaps code a thread still runs"}};
const std::vector<CausePart> kMonitorDuplicate = {
    {1, CauseKind::Own,
     "the reload monitor owns a duplicate of its stop event, so the starter may close its own handle after the stop's bound "
     "without pulling it from under the thread's wait"}};
const std::vector<CausePart> kRegistrationLock = {
    {1, CauseKind::Own, "the registration lock, which keeps each registration's list and its send to the device together"}};
const std::vector<CausePart> kCloseJoins = {
    {1, CauseKind::Own, "the close sequence's COM join on the closing thread (unadvise, unsubscribe, disconnect), undone as it returns"},
    {1, CauseKind::Own, "the teardown's COM join where the last reference goes, for the release of the service objects, undone after"}};
const std::vector<CausePart> kSafeLoad = {
    {1, CauseKind::Own,
     "the default device-management library is loaded with the safe search order (never the current directory): "
     "LoadLibraryExA where the floor uses LoadLibraryA"}};

const std::vector<Cause> &OpenCloseCauses() {
    static const std::vector<Cause> causes = {
        {"kernel32!AcquireSRWLockExclusive", kRegistryExclusive},
        {"kernel32!ReleaseSRWLockExclusive", kRegistryExclusive},
        {"kernel32!AcquireSRWLockShared", kRegistryShared},
        {"kernel32!ReleaseSRWLockShared", kRegistryShared},
        {"kernel32!EnterCriticalSection", kLockHolds},
        {"kernel32!LeaveCriticalSection", kLockHolds},
        {"kernel32!InitializeCriticalSectionEx", kRegistrationLock},
        {"kernel32!DeleteCriticalSection", kRegistrationLock},
        {"kernel32!CloseHandle",
         {{1, CauseKind::Own, "the delivery gate's event (below)"},
          {1, CauseKind::Own, "the reload monitor's duplicate of its stop event (below)"}}},
        {"kernel32!CreateEventW",
         {{1, CauseKind::Own, "the delivery gate's event, on which a close waits for the receiver call in progress"}}},
        {"kernel32!DuplicateHandle", kMonitorDuplicate},
        {"kernel32!GetCurrentProcess",
         {{2, CauseKind::Own, "both process arguments of the reload monitor's duplicate of its stop event"}}},
        {"kernel32!GetModuleHandleExW", kThreadModule},
        {"kernel32!FreeLibraryAndExitThread", kThreadModule},
        {"kernel32!ResumeThread",
         {{2, CauseKind::Own, "each library thread starts suspended until its handle and id are recorded, which its body may ask for"}}},
        {"kernel32!IsBadStringPtrW",
         {{19, CauseKind::Own,
           "the device information record's string checks: each string of the device-management library (4 device, 2 "
           "connection, 3 general texts, 5 property values, 5 folder values) is checked once before it is read"}}},
        {"kernel32!IsBadWritePtr",
         {{1, CauseKind::Own, "the handle out-pointer is checked writable before anything is made (else a connection nobody can close)"},
          {1, CauseKind::Own, "the fill checks the media code writable, as it writes the selected medium back"}}},
        {"kernel32!LoadLibraryExA", kSafeLoad},
        {"kernel32!LoadLibraryA",
         {{-1, CauseKind::Own, "the floor's plain load of the default library, where the library loads with the safe search order"}}},
        {"kernel32!WaitForSingleObject",
         {{-1, CauseKind::Own,
           "the floor waits for its delivery thread to end; the library never waits for its threads (the thread ends by itself "
           "after the close, holding what it uses)"}}},
        {"ole32!CoInitializeEx", kCloseJoins},
        {"ole32!CoUninitialize", kCloseJoins},
        {kAllocations,
         {{1, CauseKind::Own, "the handle registry's entry, made as the complete object is published"},
          {1, CauseKind::Own, "the sink relay the service holds, detached at the teardown so late events reach nothing"},
          {1, CauseKind::Own, "the subscription list's one block, room for the five resources"},
          {1, CauseKind::Own,
           "the device-management handle given out as a token of the current load, so a handle of an unloaded library is never "
           "passed on"},
          {2, CauseKind::Own, "each library thread's start block (body, context, module reference), freed by the thread"},
          {1, CauseKind::Own, "the reload monitor's handles, owned by its thread"}}},
    };
    return causes;
}

std::string Count(double n) { return Fixed(n, n == static_cast<int>(n) ? 0 : 2); }

// One note line per name that differs, with its causes, and one row judged
// by them: met when every difference is named and none is an excess.
void PrintOpenCloseCauses(const Tally &library, const Tally &floor) {
    std::map<std::string, double> diff;
    for (const auto &c : library.calls) diff[c.first] += static_cast<double>(c.second) / library.n;
    for (const auto &c : floor.calls) diff[c.first] -= static_cast<double>(c.second) / floor.n;
    diff[kAllocations] = static_cast<double>(library.allocations.total()) / library.n -
                         static_cast<double>(floor.allocations.total()) / floor.n;
    std::map<std::string, const Cause *> byName;
    for (const Cause &c : OpenCloseCauses()) byName[c.name] = &c;
    std::string unnamed, excess;
    size_t differing = 0;
    double excessCount = 0;
    for (const auto &d : diff) {
        if (d.second > -0.005 && d.second < 0.005) continue;
        ++differing;
        const auto it = byName.find(d.first);
        double named = 0, excessHere = 0;
        std::string line = "OpenHandle+CloseHandle, why: " + d.first + " " + (d.second > 0 ? "+" : "") + Count(d.second);
        if (it != byName.end()) {
            for (const CausePart &part : it->second->parts) {
                named += part.count;
                line += std::string("; ") + Count(part.count) +
                        (part.kind == CauseKind::Excess ? " excess: " : " the library's own: ") + part.why;
                if (part.kind == CauseKind::Excess) excessHere += part.count;
            }
        }
        if (excessHere > 0) {
            excessCount += excessHere;
            if (!excess.empty()) excess += ", ";
            excess += d.first + " " + Count(excessHere);
        }
        const double left = d.second - named;
        if (left > 0.005 || left < -0.005) {
            line += "; " + Count(left) + " unnamed";
            if (!unnamed.empty()) unnamed += ", ";
            unnamed += d.first + " " + (left > 0 ? "+" : "") + Count(left);
        }
        PrintNote(line);
    }
    Row row;
    row.name = "Counted: OpenHandle+CloseHandle, every difference from the fair floor plus the required steps named as "
               "the library's own step (not unnamed, not an excess)";
    // The excess per operation, calls and allocations together.
    row.ratio = {excessCount, excessCount, excessCount};
    row.library = std::to_string(differing) + " names differ, " + Count(excessCount) + " calls and allocations of them excess";
    row.baseline = "every one named";
    row.JudgeBy(Target::CountedOpenClose);
    if (!unnamed.empty()) row.extra = "unnamed: " + unnamed;
    if (!excess.empty()) row.extra += std::string(row.extra.empty() ? "" : "; ") + "excess: " + excess;
    row.knownMiss = unnamed.empty();
    PrintRow(row);
}


void CountOpenClose(const Options &o) {
    const int n = o.smoke ? 1 : 5;
    ModuleCount library(LibraryModule()), client(nullptr);
    if (!library.ok() || !client.ok()) {
        PrintNote("counted open/close: set-up failed");
        return;
    }
    const std::string dmPath = DeviceManagementPath();
    int failures = 0;
    auto libraryCycles = [&](int count) {
        return library.Count(count, [&] {
            for (int i = 0; i < count; ++i) {
                BRIMAPI_HANDLE h = OpenDevice();
                if (h == nullptr) {
                    ++failures;
                    continue;
                }
                if (BRIMAPI_CloseHandle(h) != BRIMAPI_S_OK) ++failures;
                // A closed handle's last object goes on its delivery thread
                // after the close returns: its end is part of the cycle.
                AwaitLibraryThreads(0);
            }
        });
    };
    // The fair floor (raw connect with a sink, the device-management calls
    // with a lookup per call) and the steps every open and close is required
    // to take beyond it: the control object's locks, the device information
    // record's copies, the opening thread's COM join for the service
    // objects, the loader's registry reads, the reload monitor, the delivery
    // thread (its events, its COM join, its stop). The delivery thread is
    // the one thread of the open, so no bare thread is started besides it.
    auto floorCycles = [&](int count) {
        return client.Count(count, [&] {
            for (int i = 0; i < count; ++i) {
                ControlObjectLocks();
                if (!DeviceInformationCycle(dmPath, kDevice, true)) ++failures;
                OpeningThreadJoin();
                // The connection's object on the heap, as every handle's
                // control object is.
                auto raw = std::make_unique<RawConnection>();
                if (FAILED(raw->Open(TheNullSink()))) ++failures;
                raw->Close();
                raw.reset();
                RegistryReadStep();
                MonitorCycle();
                QueueThreadCycle();
            }
        });
    };
    libraryCycles(1);  // warm-up
    floorCycles(1);
    const Tally lib = libraryCycles(n);
    const Tally floor = floorCycles(n);
    PrintCounted("OpenHandle+CloseHandle", lib, floor, "the fair floor plus the required steps",
                 Target::CountedOpenClose);
    PrintOpenCloseCauses(lib, floor);
    if (failures) PrintNote("counted open/close: " + std::to_string(failures) + " steps failed");
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = ParseOptions(argc, argv);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    PrintHeader();
    {
        ComPtr<IBrimSimControl> sim = ResetSimulator();
        if (sim) {
            if (o.Wants("counted-send")) CountSends(o, "in-process service", sim.Get());
            if (o.Wants("counted-refusal")) CountRefusals(o);
            if (o.Wants("counted-delivery")) CountDelivery(o, sim.Get());
            if (o.Wants("counted-open")) CountOpenClose(o);
            sim->Reset();
        }
        if (o.Wants("counted-send-out-of-process")) CountSendsOutOfProcess(o);
    }
    CoUninitialize();
    return 0;
}
