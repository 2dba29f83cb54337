// Every judged row's target, in one table (targets.cpp): a row names its
// entry and the table says what the row must meet. Changing what a row is
// judged by is one line there.
#pragma once

namespace bench {

// How a measured ratio is judged against its target.
// Counted: exact counts, judged by name (the row's `extra` lists what the
// library does beyond its floor; met when nothing is listed).
enum class Goal { AtMost, AtLeast, Counted, None };

struct Aim {
    Goal goal;
    double target;
};

enum class Target {
    None,  // shown, not judged
    // api_bench
    SendDirect,            // Send+Free, direct mode, vs the raw Send of a prebuilt body
    SendWorker,            // Send+Free, worker mode, vs the raw proxied Send (both baselines)
    SendOutOfProcess,      // Send+Free, direct mode, out-of-process service, vs the raw Send to it
    TraceOn,               // Send+Free with the trace on at the calls level to a file, vs off
    TraceLevel,            // the same at the steps and wire levels, vs off (shown)
    Refusal,               // an exported call refused at its argument or handle check, vs a whole Send+Free
    FailedOpen,            // an open that fails (unknown device), vs a successful Open+Close (shown)
    OpenCloseRaw,          // Open+Close vs the raw connect sequence
    OpenCloseFair,         // Open+Close vs the fair floor
    OpenCloseFairAndSteps, // Open+Close vs the fair floor plus the required steps
    ScaleGrowth,           // open/close and send with many handles open, vs with one
    GrowthBytes,           // heap bytes after the growth cycles, vs before
    GrowthHandles,         // handles after the growth cycles, vs before
    OwnGrowthBytes,        // the same less the device-management library's own
    OwnGrowthHandles,
    FourThreadSends,       // four threads on one handle, vs one thread
    // core_bench
    CodecRow,              // a converter vs copy + its allocations
    HandOff,               // the event sink's hand-off vs lock+push+SetEvent
    HandOffSlowReceiver,   // the hand-off with a 10 ms receiver vs a no-op one
    DeliveryRate,          // delivery to one callback vs a bare deque+event thread
    ControlSend,           // Send+Free through the control object vs a raw client's steps
    BurstHeldPerItem,      // heap per queued item vs one item's record and entry
    BurstHeapAfter,        // heap after the burst vs before it
    RegistryLookup,        // the handle registry's lookup among many live handles, vs one
    // counted_bench
    CountedSameSteps,      // calls and allocations: nothing beyond a raw client taking the same steps
    CountedOpenClose,      // Open+Close: nothing beyond the fair floor and the required steps
    // lifetime_bench
    HandlesFromThreads,    // n handles from n threads vs as many raw connections
};

Aim AimOf(Target target);

}  // namespace bench
