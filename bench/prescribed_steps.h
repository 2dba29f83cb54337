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

namespace brim {
struct CNtfData;
}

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
// record wrapped in a queue item (CNtfData), queued under the queue lock
// and the work event set; a thread of its own in the multithreaded
// apartment waits with COM's wait on the manual-reset work event, resets it,
// takes one item off the queue under the lock, and with the notification
// lock held calls the receiver, releases the record and frees the item.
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
    // One item off the queue and delivered; false when the queue was empty.
    bool DeliverOne();
    BRIMAPI_NotifyCallback receiver_;
    CRITICAL_SECTION queueLock_;
    CRITICAL_SECTION notificationLock_;
    std::deque<brim::CNtfData *> queue_;
    HANDLE work_ = nullptr, stop_ = nullptr, thread_ = nullptr;
};

}  // namespace bench
