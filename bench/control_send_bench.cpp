// The library's own part of a send, linked in from its core: the control
// object's Send+Free against a raw client taking every prescribed step
// itself (prescribed_steps.h).
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "brimapi.h"
#include "control/brim_control.h"
#include "control_end.h"
#include "prescribed_steps.h"
#include "raw_service.h"
#include "send_request.h"

using namespace bench;

namespace {

// ---- a send through the control object ------------------------------------------

// The library's own part of a send: the control object's Send+Free against a
// raw client that takes every step prescribed for a send itself
// (the request converted into a new byte array, Send, the reply bytes put
// into a message and converted into the record, the record released), but
// none of the library's checks, guards or lookups.
double ControlSends(brim::CBRIMControl *control, uint32_t id, int n, int *failures) {
    std::vector<SendRequest> records(n);
    for (SendRequest &r : records) FillSendRequest(r, id);
    const double start = Now();
    for (SendRequest &r : records) {
        if (FAILED(control->Send(&r.header, 0))) ++*failures;
        control->Free(&r.header);
    }
    return (Now() - start) / n;
}

double StepsSends(IBrimService *service, uint32_t id, int n, int *failures) {
    std::vector<SendRequest> records(n);
    for (SendRequest &r : records) FillSendRequest(r, id);
    const double start = Now();
    for (SendRequest &r : records)
        if (FAILED(StepsSend(service, id, r))) ++*failures;
    return (Now() - start) / n;
}

void BenchControlSend(const Options &o) {
    ComPtr<IBrimSimControl> sim = SimControl();
    if (!sim) return;
    sim->Reset();
    sim->SetListEntryCount(50);
    auto *control = new brim::CBRIMControl();
    uint32_t media = BRIMAPI_MEDIA_ANY;
    RawConnection raw;
    if (FAILED(control->Open(kDevice, &media)) || FAILED(raw.Open(nullptr))) {
        PrintNote("send through the control object: set-up failed");
        EndControl(control, brim::CHandleBase::Ending::CloseAndDestroy);
        return;
    }
    for (uint32_t id : {BRIMAPI_MSG_0402, BRIMAPI_MSG_0401, BRIMAPI_MSG_1001}) {
        int failures = 0;
        const int n = o.Batch(id == BRIMAPI_MSG_1001 ? 200 : 500);
        ControlSends(control, id, o.Batch(50), &failures);  // warm-up
        StepsSends(raw.service(), id, o.Batch(50), &failures);
        Row row = MeasureTime(
            std::string("Send+Free ") +
                (id == BRIMAPI_MSG_0402 ? "0x402" : id == BRIMAPI_MSG_0401 ? "0x401" : "0x1001 (50 entries)") +
                " through the control object, vs a raw client taking the same prescribed steps",
            o.rounds, Target::ControlSend,
            [&] {
                sim->ClearCallLog();
                return ControlSends(control, id, n, &failures);
            },
            [&] {
                sim->ClearCallLog();
                return StepsSends(raw.service(), id, n, &failures);
            });
        PrintRow(row);
        if (failures) PrintNote(std::to_string(failures) + " sends failed in " + row.name);
    }
    raw.Close();
    EndControl(control, brim::CHandleBase::Ending::CloseAndDestroy);
    sim->Reset();
}

}  // namespace

int main(int argc, char **argv) {
    return RunProgram(argc, argv, [](const Options &o) {
        if (o.Wants("send")) BenchControlSend(o);
    });
}
