// Sends through the library as the send rows make them, and the threads that
// make them side by side with a raw client: what api_bench and lifetime_bench
// share. Every send is a Send+Free of a record filled anew, as an application
// makes it.
#pragma once

#include <windows.h>

#include <vector>

#include "brimapi.h"
#include "raw_service.h"

namespace bench {

// What the library sends for a request of this id, read back from the
// simulator's call log, so the raw client sends the same body with the same
// types.
Wire CaptureWire(IBrimSimControl *sim, BRIMAPI_HANDLE h, uint32_t id);

// One sending thread: on the library's handle, or with raw set, the raw
// client's Send of the wire's prebuilt request.
struct Sender {
    BRIMAPI_HANDLE handle = nullptr;
    uint32_t id = BRIMAPI_MSG_0402;  // the library's record
    IBrimService *raw = nullptr;
    const Wire *wire = nullptr;
    VARIANT *request = nullptr;
    int count = 0;
    volatile LONG *failures = nullptr;
    HANDLE go = nullptr;  // set by AggregateRate
};

// Sends per second, all senders together, each on a thread of its own in the
// multithreaded apartment, started at once.
double AggregateRate(IBrimSimControl *sim, std::vector<Sender> senders);

}  // namespace bench
