// A raw client taking the steps prescribed for a send and for a delivery
// itself, with the library's converters but none of its checks, guards,
// lookups or trace: the floor that the library's own share of a send or a
// delivery is measured against, timed (core_bench) and counted
// (counted_bench). Built against the library's core; this header names none
// of its types, so a program that links the DLL includes it too.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "brim_sim.h"
#include "brimapi.h"
#include "send_request.h"

namespace bench {

// Hex text ("00 02 0a") to bytes; anything but hex digits is passed over.
std::vector<uint8_t> Hex(const char *text);

// The longest seed body of an indication (the fuzz tests' seeds) that its
// converter takes without an error.
std::vector<uint8_t> IndicationBody(uint32_t id);

// One Send+Free: the request converted into a new byte array, Send, the
// reply bytes put into a message and converted into the record, the
// record's contents released.
HRESULT StepsSend(IBrimService *service, uint32_t id, SendRequest &request);

// An event sink that takes the prescribed steps of a delivery: the body put
// into a message and converted into a record on the calling thread, the
// record queued under a lock and an event set; a thread of its own takes
// each record off the queue, calls the receiver with it and releases it.
class StepsSink final : public IBrimServiceEvents {
public:
    explicit StepsSink(BRIMAPI_NotifyCallback receiver);
    ~StepsSink();
    StepsSink(const StepsSink &) = delete;
    StepsSink &operator=(const StepsSink &) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void **out) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP OnMessage(ULONG, USHORT resource, USHORT messageType, VARIANT *body) override;
    STDMETHODIMP OnOtherEvent(ULONG) override { return S_OK; }
    STDMETHODIMP OnServiceEvent() override { return S_OK; }

private:
    static DWORD WINAPI Main(void *self);
    BRIMAPI_NotifyCallback receiver_;
    CRITICAL_SECTION lock_;
    std::deque<RecordHeader *> queue_;
    HANDLE ready_ = nullptr, stop_ = nullptr, thread_ = nullptr;
};

}  // namespace bench
