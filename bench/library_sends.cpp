/*
 * Times sends made by several threads at once, through the library or a raw client, chosen per
 * sender by whether raw is set. The threads wait on one shared event, and the rate is the sum of
 * their counts over the time taken.
 */
#include "library_sends.h"

#include <objbase.h>

#include "bench_support.h"
#include "send_request.h"

namespace bench {

namespace {

DWORD WINAPI SenderMain(void *param) {
    Sender &s = *static_cast<Sender *>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    WaitForSingleObject(s.go, INFINITE);
    for (int i = 0; i < s.count; ++i) {
        if (s.raw != nullptr) {
            if (FAILED(RawSend(s.raw, s.wire->resource, s.wire->type, s.wire->replyType, s.request)))
                InterlockedIncrement(s.failures);
        } else {
            SendRequest r;
            FillSendRequest(r, s.id);
            if (BRIMAPI_SendMessage(s.handle, &r.header, 0) != BRIMAPI_S_OK) InterlockedIncrement(s.failures);
            BRIMAPI_FreeMessage(s.handle, &r.header);
        }
    }
    CoUninitialize();
    return 0;
}

}  // namespace

Wire CaptureWire(IBrimSimControl *sim, BRIMAPI_HANDLE h, uint32_t id) {
    // Clearing first leaves this call's send as the one to read back.
    sim->ClearCallLog();
    SendRequest r;
    FillSendRequest(r, id);
    BRIMAPI_SendMessage(h, &r.header, 0);
    BRIMAPI_FreeMessage(h, &r.header);
    return LastSendInCallLog(sim);
}

// The senders are a copy, so setting go leaves the caller's vector untouched.
double AggregateRate(IBrimSimControl *sim, std::vector<Sender> senders) {
    sim->ClearCallLog();
    // Manual reset, so one signal releases every waiting thread.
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

}  // namespace bench
