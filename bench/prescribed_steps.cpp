/*
 * Carries records through a send and a delivery by hand, both driven by the converter row found
 * for a message id. A send runs on the caller's thread from record to message to byte-array
 * VARIANT, and its reply takes the same path back. A delivery is split: OnMessage converts and
 * queues on the calling thread, and Main, on the sink's own thread, takes items off and calls the
 * receiver. The two sides share the queue, guarded by its lock, and the work event that announces
 * it.
 */
#include "prescribed_steps.h"

#include "codec/marshal.h"
#include "codec/message_table.h"
#include "codec/msg_base.h"
#include "control/notification_record.h"

#include "seed_bodies.h"

namespace bench {

std::vector<uint8_t> Hex(const char *text) {
    std::vector<uint8_t> out;
    unsigned value = 0;
    int digits = 0;
    for (const char *p = text; *p; ++p) {
        const char c = *p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        // Skipping a character leaves a half-read pair as it is, so "0 2" still gives the one byte
        // 0x02. In "0a" the digits 0 and 10 give 0 << 4 | 10 = 10. A single digit left at the end
        // gives no byte.
        if (d < 0) continue;
        value = value << 4 | unsigned(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

// Finds the body by trial conversion. The result is empty when the id has no row or none of its
// seed bodies converts.
std::vector<uint8_t> IndicationBody(uint32_t id) {
    const brim::MessageConverterRow *row = brim::FindMessageRow(id);
    std::vector<uint8_t> best;
    if (!row) return best;
    for (const auto &seed : fuzz::Seeds()) {
        if (seed.id != id) continue;
        for (const char *hex : seed.bodies) {
            std::vector<uint8_t> body = Hex(hex);
            // Only a body longer than the best so far is tried, so the first of two equally long
            // ones wins and an empty one is never chosen.
            if (body.size() <= best.size()) continue;
            brim::CMessage message;
            message.SetMessageType(static_cast<uint8_t>(id & 0xFF));
            message.WriteBytes(static_cast<uint32_t>(body.size()), body.data());
            void *record = nullptr;
            const HRESULT r = row->main(&record, message);
            // Only the bytes are wanted, so the record is discarded whether or not the conversion
            // succeeded.
            if (record) brim::DiscardRecord(record);
            if (SUCCEEDED(r)) best = body;
        }
    }
    return best;
}

// The id must have a converter row. The record stays the caller's, but what the row releases in it
// is gone on return. The result is that of Send alone.
HRESULT StepsSend(IBrimService *service, uint32_t id, SendRequest &r) {
    const brim::MessageConverterRow *row = brim::FindMessageRow(id);
    void *record = &r;
    brim::CMessage message;
    // Must come first: the body, message type and reply type passed to Send are all read from the
    // message after this.
    row->main(&record, message);
    VARIANT request, reply;
    VariantInit(&reply);
    brim::BytesToVariant(&request, static_cast<uint32_t>(message.GetSize()), message.GetData());
    // The resource is the id's second byte: 0x0402 gives 0x04.
    const HRESULT hr = service->Send(4, static_cast<uint16_t>((id >> 8) & 0xFF), message.GetMessageType(),
                                     message.GetReplyType(), &request, &reply, 0, 0);
    VariantClear(&request);
    // Read before the reset, because the emptied message is then given this type for the reply's
    // conversion.
    const uint8_t replyType = message.GetReplyType();
    message.Reset();
    message.SetMessageType(replyType);
    brim::AppendVariantBytes(&reply, message);
    if (row->reply) row->reply(&record, message);
    VariantClear(&reply);
    if (row->release) row->release(&r);
    return hr;
}

namespace {
// Each platform call of the sink's thread is made from a function of its
// own: a loop that calls an import again and again may keep its address in
// a register, and the calls of a thread that was already waiting when the
// counting began would then not pass through the counted table.
__attribute__((noinline)) void Enter(CRITICAL_SECTION *lock) { EnterCriticalSection(lock); }
__attribute__((noinline)) void Leave(CRITICAL_SECTION *lock) { LeaveCriticalSection(lock); }
// True only for the work event, index 1; the stop event, index 0, or a failed wait ends the loop
// in Main. The reset comes before the queue is looked at, so a push after it sets the event again
// and no wake-up is lost.
__attribute__((noinline)) bool WaitForWork(HANDLE *waits) {
    DWORD index = 0;
    return SUCCEEDED(CoWaitForMultipleHandles(0, INFINITE, 2, waits, &index)) && index == 1 &&
           ResetEvent(waits[1]);
}
}  // namespace

StepsSink::StepsSink(BRIMAPI_NotifyCallback receiver) : receiver_(receiver) {
    InitializeCriticalSection(&queueLock_);
    InitializeCriticalSection(&notificationLock_);
    work_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Last, since the new thread uses the events and locks at once.
    thread_ = CreateThread(nullptr, 0, Main, this, 0, nullptr);
}

// The thread is joined before anything it uses goes. Items still queued are then deleted
// undelivered, with no lock needed.
StepsSink::~StepsSink() {
    SetEvent(stop_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(work_);
    CloseHandle(stop_);
    for (brim::CNtfData *item : queue_) delete item;
    DeleteCriticalSection(&notificationLock_);
    DeleteCriticalSection(&queueLock_);
}

STDMETHODIMP StepsSink::QueryInterface(REFIID riid, void **out) {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IBrimServiceEvents) {
        *out = static_cast<IBrimServiceEvents *>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP StepsSink::OnMessage(ULONG, USHORT resource, USHORT messageType, VARIANT *body) {
    brim::CMessage message;
    HRESULT hr = brim::AppendVariantBytes(body, message);
    if (FAILED(hr)) return hr;
    // Resource 0x04 and type 0x02 give id 0x0402. An id without a row is dropped and still
    // answered with S_OK.
    const uint32_t id = (uint32_t(resource & 0xFF) << 8) | (messageType & 0xFF);
    const brim::MessageConverterRow *row = brim::FindMessageRow(id);
    if (!row) return S_OK;
    void *record = nullptr;
    message.SetMessageType(static_cast<uint8_t>(messageType & 0xFF));
    hr = row->main(&record, message);
    if (FAILED(hr) || !record) {
        if (record) brim::DiscardRecord(record);
        return hr;
    }
    // From here the item owns the record, and deleting the item frees both.
    auto *item = new brim::CNtfData(static_cast<RecordHeader *>(record));
    EnterCriticalSection(&queueLock_);
    queue_.push_back(item);
    SetEvent(work_);
    LeaveCriticalSection(&queueLock_);
    return S_OK;
}

bool StepsSink::DeliverOne() {
    Enter(&queueLock_);
    if (queue_.empty()) {
        Leave(&queueLock_);
        return false;
    }
    brim::CNtfData *item = queue_.front();
    queue_.pop_front();
    // Let go before the receiver runs, so a slow receiver does not hold up OnMessage.
    Leave(&queueLock_);
    Enter(&notificationLock_);
    // The receiver may use the record only until it returns.
    receiver_(nullptr, BRIMAPI_NTF_MESSAGE, item->record);
    delete item;  // the record released and freed, then the item
    Leave(&notificationLock_);
    return true;
}

DWORD WINAPI StepsSink::Main(void *param) {
    auto *self = static_cast<StepsSink *>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HANDLE waits[2] = {self->stop_, self->work_};
    // One item per wake-up; the work event is set again while items are
    // left (the queue's count read without the lock, as a hint: a push
    // after the look sets the event itself).
    while (WaitForWork(waits)) {
        // Several pushes before a wake-up leave just one signal. With three items queued, the
        // first two deliveries each set the event again, and the third leaves it reset.
        if (self->DeliverOne() && !self->queue_.empty()) SetEvent(self->work_);
    }
    CoUninitialize();
    return 0;
}

}  // namespace bench
