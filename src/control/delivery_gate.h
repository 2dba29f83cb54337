// The gate between a handle's delivery and its close: what makes "when the
// close returns, the application's receivers are done" hold by construction.
// (The sink relay passes the service's events through one too, and its
// detach drains it: StopAndDrain.)
//
// One interlocked word holds a stopped bit and the number of delivery runs
// inside the gate (the queue thread's run of the items one wake-up took:
// there is one at a time). A run enters the gate before its first item, in
// one compare-and-swap that fails once the gate is stopped, leaves it after
// its last, and looks at the stopped bit before each receiver call. The
// close sets the stopped bit in one interlocked step and, on an
// application's thread, waits for the run inside to leave: the run calls no
// receiver once it has seen the bit, and one it called before the close saw
// it has returned by the time the run leaves. So no receiver is entered
// after the close returned, however long the way from the look at the bit
// to the receiver's first instruction takes (a table on a page that faults,
// a preempted thread), and the run never blocks inside the gate but in a
// receiver.
#pragma once

#include <windows.h>

#include "common/owners.h"

namespace brim {

class DeliveryGate {
public:
    DeliveryGate() = default;
    ~DeliveryGate() = default;
    DeliveryGate(const DeliveryGate &) = delete;
    DeliveryGate &operator=(const DeliveryGate &) = delete;

    // The event the wait of a close sleeps on; made before any delivery can
    // run. BRIMAPI_E_OUT_OF_MEMORY when the platform has none to give.
    HRESULT Create() noexcept;

    // Before a run of deliveries: false once the gate is stopped (no
    // receiver is called). Every true is matched by one Leave.
    bool Enter() noexcept;
    void Leave() noexcept;

    // From here on Enter fails. Returns the number of runs still
    // in progress.
    LONG Stop() noexcept;
    bool Stopped() const noexcept;

    // Stop, then, unless the calling thread is one of the library's own (a
    // receiver closing its handle or another one, which must not wait for
    // a receiver that may be waiting for it), wait for the calls in progress
    // to return. The wait dispatches the thread's sent window messages (and,
    // in a single-threaded apartment, COM's calls), so a receiver that
    // sends a message to the closing thread's window is answered. True when
    // it waited for at least one call.
    bool StopAndWait() noexcept;
    // Stop, then wait on any thread, the library's included, for the calls
    // in progress to return: for calls that never wait for the stopper and
    // last a few instructions (the sink relay's forwarded events, which only
    // convert and queue). A short yielding wait; no event is needed.
    void StopAndDrain() noexcept;

    static constexpr LONG kStopped = LONG(0x40000000);
    static constexpr LONG kCountMask = kStopped - 1;

private:
    void Drain() noexcept;

    volatile LONG word_ = 0;
    UniqueHandle drained_;  // manual reset; set by the last Leave after the stop
};

// Waits for event, dispatching what the calling thread must go on answering
// while it waits: COM's calls and window messages in a single-threaded
// apartment, sent window messages on any other thread that has a message
// queue. A plain wait on every other thread.
void WaitDispatching(HANDLE event) noexcept;

}  // namespace brim
