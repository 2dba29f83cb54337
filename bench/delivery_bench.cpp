// Indications from the event sink to the receivers, linked in from the
// library's core: the sink's hand-off against a bare locked push, the
// delivery rate to one callback against a bare deque+event thread, a burst
// held in the queue, and what the platform's primitives under them cost.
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
#include "codec/message_table.h"
#include "codec/msg_base.h"
#include "control/brim_control.h"
#include "control_end.h"
#include "heap_figures.h"
#include "prescribed_steps.h"
#include "waiting.h"

using namespace bench;

namespace {

// ---- indication hand-off --------------------------------------------------------

volatile LONG g_delivered = 0;
volatile LONG g_receiverDelay = 0;

void BRIMAPI_CALL Receiver(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {
    InterlockedIncrement(&g_delivered);
    if (g_receiverDelay) Sleep(static_cast<DWORD>(g_receiverDelay));
}

// The floor of a queue thread: a critical section, a deque push and
// SetEvent, with a consumer thread that takes each item pushed and hands it
// to consume(item, delay). A consumer with a delay gives up its backlog when
// told to stop, as a slow receiver's queue does.
template <class Item>
class BareQueue {
public:
    using Consume = void (*)(Item item, DWORD delay);
    BareQueue(Consume consume, DWORD delay) : consume_(consume), delay_(delay) {
        InitializeCriticalSection(&lock_);
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, Main, this, 0, nullptr);
    }
    ~BareQueue() {
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(event_);
        CloseHandle(stop_);
        DeleteCriticalSection(&lock_);
    }
    BareQueue(const BareQueue &) = delete;
    BareQueue &operator=(const BareQueue &) = delete;
    void Push(Item item) {
        EnterCriticalSection(&lock_);
        queue_.push_back(item);
        LeaveCriticalSection(&lock_);
        SetEvent(event_);
    }

private:
    static DWORD WINAPI Main(void *param) {
        auto *self = static_cast<BareQueue *>(param);
        HANDLE waits[2] = {self->stop_, self->event_};
        while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            for (;;) {
                if (self->delay_ && WaitForSingleObject(self->stop_, 0) == WAIT_OBJECT_0) return 0;
                EnterCriticalSection(&self->lock_);
                if (self->queue_.empty()) {
                    LeaveCriticalSection(&self->lock_);
                    break;
                }
                Item item = self->queue_.front();
                self->queue_.pop_front();
                LeaveCriticalSection(&self->lock_);
                self->consume_(item, self->delay_);
            }
        }
        return 0;
    }
    Consume consume_;
    DWORD delay_;
    CRITICAL_SECTION lock_;
    HANDLE event_, stop_, thread_;
    std::deque<Item> queue_;
};

// The hand-off's consumer spends the receiver's delay on each item.
void SpendDelay(void *, DWORD delay) {
    if (delay) Sleep(delay);
}

// A prebuilt indication body, as the service hands it to the sink.
struct IndicationVariant {
    uint16_t resource = 0x04, type = 0xFA;
    VARIANT v;
    IndicationVariant() {
        const std::vector<uint8_t> body = IndicationBody(BRIMAPI_MSG_04FA);
        VariantInit(&v);
        SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(body.size()));
        void *data = nullptr;
        SafeArrayAccessData(array, &data);
        std::memcpy(data, body.data(), body.size());
        SafeArrayUnaccessData(array);
        V_VT(&v) = VT_ARRAY | VT_UI1;
        V_ARRAY(&v) = array;
    }
    ~IndicationVariant() { VariantClear(&v); }
};

void BenchHandOff(const Options &o) {
    IndicationVariant body;
    const int n = o.Batch(2000);
    double noOpMedian = 0;
    for (DWORD delay : {0ul, 10ul}) {
        g_receiverDelay = static_cast<LONG>(delay);
        auto *control = new brim::CBRIMControl();
        control->RegisterCallback(BRIMAPI_NTF_REGISTER, &Receiver);
        control->Start();
        BareQueue<void *> bare(SpendDelay, delay);
        int item = 0;
        HRESULT failed = S_OK;
        std::vector<double> library;
        Row row = MeasureTime(
            std::string("OnMessage 0x04FA hand-off, ") + (delay ? "10 ms receiver" : "no-op receiver") +
                ", vs lock+push+SetEvent",
            o.rounds, Target::HandOff,
            [&] {
                const double t = TimePerCall(n, [&] {
                    const HRESULT hr = control->OnMessage(0, body.resource, body.type, &body.v);
                    if (FAILED(hr)) failed = hr;
                });
                library.push_back(t);
                return t;
            },
            [&] { return TimePerCall(n, [&] { bare.Push(&item); }); });
        PrintRow(row);
        if (FAILED(failed)) PrintNote("OnMessage failed: " + std::to_string(failed));
        const double median = Summarise(library).median;
        if (!delay) {
            noOpMedian = median;
        } else {
            Row same;
            same.name = "OnMessage with a 10 ms receiver vs with a no-op receiver";
            same.ratio = Summarise(library);
            same.ratio.median /= noOpMedian;
            same.ratio.min /= noOpMedian;
            same.ratio.max /= noOpMedian;
            same.library = Micros(median);
            same.baseline = Micros(noOpMedian);
            same.JudgeBy(Target::HandOffSlowReceiver);
            PrintRow(same);
        }
        g_receiverDelay = 0;
        EndControl(control);  // undelivered items are released with the queue
    }
}

// ---- delivery rate ----------------------------------------------------------------

HANDLE g_gate = nullptr;    // the first item waits here until the clock runs
HANDLE g_done = nullptr;    // set when the last item is delivered
volatile LONG g_target = 0;
volatile LONG g_count = 0;

// The rate rows run the filling thread and both consumers, the library's
// and the bare one, on one core, the same for every round. Across cores the
// consumer's first touch of each queued item would decide a round: the
// library's queue is filled without a platform call per item and the
// bare one with a SetEvent per item, so the library's items are still in
// the filling core's cache when the clock starts and the bare ones are not.
DWORD_PTR g_core = 0;

void PinToTheMeasuredCore() {
    if (g_core != 0) SetThreadAffinityMask(GetCurrentThread(), g_core);
}

void BRIMAPI_CALL CountingReceiver(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {
    const LONG seen = InterlockedIncrement(&g_count);
    if (seen == 1) {
        PinToTheMeasuredCore();  // before the clock runs
        WaitForSingleObject(g_gate, INFINITE);
    }
    if (seen == g_target) SetEvent(g_done);
}

// n converted indication items appended to items (room reserved by the
// caller where the heap is being measured), made before the clock runs.
void MakeItems(int n, std::vector<brim::CNtfData *> &items) {
    const std::vector<uint8_t> body = IndicationBody(BRIMAPI_MSG_04FA);
    const brim::MessageConverterRow *row = brim::FindMessageRow(BRIMAPI_MSG_04FA);
    for (int i = 0; i < n; ++i) {
        brim::CMessage message;
        message.SetMessageType(0xFA);
        message.WriteBytes(static_cast<uint32_t>(body.size()), body.data());
        void *record = nullptr;
        row->main(&record, message);
        items.push_back(new brim::CNtfData(static_cast<RecordHeader *>(record)));
    }
}

// The floor of delivery: a thread that pops from a bare deque on an event,
// calls the receiver and releases the item, as delivery must.
void DeliverAndRelease(brim::CNtfData *item, DWORD) {
    CountingReceiver(nullptr, BRIMAPI_NTF_MESSAGE, item->record);
    delete item;
}

// Items per second from the moment the gate opens to the last delivery.
template <class Push>
double DeliveryRate(int n, Push &&push) {
    std::vector<brim::CNtfData *> items;
    MakeItems(n + 1, items);
    g_count = 0;
    g_target = n + 1;
    ResetEvent(g_gate);
    ResetEvent(g_done);
    for (brim::CNtfData *item : items) push(item);
    Sleep(5);  // the first item is at the gate
    const double start = Now();
    SetEvent(g_gate);
    WaitForSingleObject(g_done, 60000);
    return n / (Now() - start);
}

void BenchDelivery(const Options &o) {
    testing_support::Event gateOwned(testing_support::Event::Manual), doneOwned(testing_support::Event::Manual);
    g_gate = gateOwned.get();
    g_done = doneOwned.get();
    // Long enough batches (about 15 ms) that a scheduling hiccup does not
    // decide a round.
    const int n = o.Batch(20000);
    g_core = DWORD_PTR(1) << GetCurrentProcessorNumber();
    const DWORD_PTR before = SetThreadAffinityMask(GetCurrentThread(), g_core);
    auto *control = new brim::CBRIMControl();
    control->RegisterCallback(BRIMAPI_NTF_REGISTER, &CountingReceiver);
    control->Start();
    BareQueue<brim::CNtfData *> bare(DeliverAndRelease, 0);
    std::vector<double> ratios, lib, base;
    // Three times the rounds of the other rows: a round is short (a few
    // milliseconds of delivery), and one that the host's scheduling
    // disturbs moves a median of few rounds.
    for (int r = 0; r < 3 * o.rounds; ++r) {
        const Pair p = TimePair(
            r, [&] { return DeliveryRate(n, [&](brim::CNtfData *item) { control->QueueItem(item); }); },
            [&] { return DeliveryRate(n, [&](brim::CNtfData *item) { bare.Push(item); }); });
        ratios.push_back(p.library / p.baseline);
        lib.push_back(p.library);
        base.push_back(p.baseline);
    }
    Row row;
    row.name = "Delivery rate 0x04FA to one callback, vs bare deque+event thread";
    row.ratio = Summarise(ratios);
    row.library = PerSecond(Summarise(lib).median);
    row.baseline = PerSecond(Summarise(base).median);
    row.JudgeBy(Target::DeliveryRate);
    PrintRow(row);
    EndControl(control);
    if (before != 0) SetThreadAffinityMask(GetCurrentThread(), before);
    g_core = 0;
}

// ---- a burst of indications ------------------------------------------------------

// 10,000 indications handed to the sink while the receiver is held at the
// first: every one of them waits in the queue at the peak. The memory a burst
// takes is then the queue's contents (each item's record and queue entry),
// nothing in proportion to the burst beyond that, and all of it comes back.
void BenchBurst(const Options &o) {
    const int n = o.smoke ? 200 : 10000;
    IndicationVariant body;
    // What one queued item holds by itself: its converted record (every
    // block of it) and the item.
    std::vector<brim::CNtfData *> items;
    items.reserve(65);
    const HeapFigures one0 = AllHeaps();
    MakeItems(64, items);
    const HeapFigures one1 = AllHeaps();
    for (brim::CNtfData *item : items) delete item;
    const double perItem = double(one1.bytes - one0.bytes) / 64;

    testing_support::Event gateOwned(testing_support::Event::Manual), doneOwned(testing_support::Event::Manual);
    g_gate = gateOwned.get();
    g_done = doneOwned.get();
    g_count = 0;
    g_target = n;
    auto *control = new brim::CBRIMControl();
    control->RegisterCallback(BRIMAPI_NTF_REGISTER, &CountingReceiver);
    control->Start();
    // Three times: what the queue keeps for reuse (the room of its last
    // small batch) is there from the first pass on, so the last pass shows
    // what a burst leaves behind.
    HeapFigures before, peak, after;
    HRESULT failed = S_OK;
    bool done = false;
    double took = 0;
    for (int pass = 0; pass < 3; ++pass) {
        g_count = 0;
        ResetEvent(g_gate);
        ResetEvent(g_done);
        before = AllHeaps();
        for (int i = 0; i < n; ++i) {
            const HRESULT hr = control->OnMessage(0, body.resource, body.type, &body.v);
            if (FAILED(hr)) failed = hr;
        }
        peak = AllHeaps();
        const double start = Now();
        SetEvent(g_gate);
        done = WaitForSingleObject(g_done, 120000) == WAIT_OBJECT_0;
        took = Now() - start;
        Sleep(20);  // the last item is released right after its delivery
        after = AllHeaps();
    }
    EndControl(control);

    const double peakPerItem = (double(peak.bytes) - double(before.bytes)) / n;
    Row held;
    held.name = "Burst of " + std::string(o.smoke ? "200" : "10,000") +
                " indications held in the queue: heap per queued item, vs one item's record and entry";
    held.ratio.median = held.ratio.min = held.ratio.max = perItem > 0 ? peakPerItem / perItem : 0;
    held.library = "peak Δ " + Fixed((double(peak.bytes) - double(before.bytes)) / 1024, 0) + " KiB, " +
                   Fixed(peakPerItem, 0) + " B/item";
    held.baseline = Fixed(perItem, 0) + " B/item";
    held.JudgeBy(Target::BurstHeldPerItem);
    PrintRow(held);
    Row back;
    back.name = "Heap after the burst is delivered, vs before it";
    back.ratio.median = back.ratio.min = back.ratio.max = double(after.bytes) / double(before.bytes);
    back.library = "Δ " + Fixed(double(after.bytes) - double(before.bytes), 0) + " B";
    back.baseline = Fixed(before.bytes / 1024.0, 0) + " KiB before";
    back.JudgeBy(Target::BurstHeapAfter);
    PrintRow(back);
    PrintNote(std::string("burst delivered ") + (done ? "in full" : "only in part") + " at " +
              PerSecond(g_count / took) + (FAILED(failed) ? ", an OnMessage failed" : ""));
}

// What the platform's primitives cost here: the floor under every hand-off
// and wake-up (under Wine each event operation is a round trip to the
// wineserver).
void PlatformNotes(const Options &o) {
    testing_support::Event owned(testing_support::Event::Manual);
    HANDLE e = owned.get();
    const int n = o.Batch(2000);
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    const double lock = TimePerCall(n * 10, [&] {
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    });
    const double set = TimePerCall(n, [&] { SetEvent(e); });
    const double reset = TimePerCall(n, [&] { ResetEvent(e); });
    SetEvent(e);
    const double wait = TimePerCall(n, [&] { WaitForSingleObject(e, 0); });
    DWORD index = 0;
    const double cowait = TimePerCall(n, [&] { CoWaitForMultipleHandles(0, 0, 1, &e, &index); });
    const double alloc = TimePerCall(n * 10, [&] { HeapFree(GetProcessHeap(), 0, HeapAlloc(GetProcessHeap(), 0, 64)); });
    // FreeBlock must ask HeapValidate before it frees a record's block.
    void *probe = HeapAlloc(GetProcessHeap(), 0, 64);
    volatile BOOL valid = FALSE;
    const double validate = TimePerCall(n * 10, [&] { valid = HeapValidate(GetProcessHeap(), 0, probe); });
    HeapFree(GetProcessHeap(), 0, probe);
    DeleteCriticalSection(&cs);
    PrintNote("platform: uncontended lock " + Micros(lock) + ", SetEvent " + Micros(set) + ", ResetEvent " +
              Micros(reset) + ", wait on a set event " + Micros(wait) + ", CoWaitForMultipleHandles " + Micros(cowait) +
              ", HeapAlloc+HeapFree " + Micros(alloc) + ", HeapValidate of one block (each FreeBlock) " +
              Micros(validate));
}

}  // namespace

int main(int argc, char **argv) {
    return RunProgram(argc, argv, [](const Options &o) {
        if (o.Wants("platform")) PlatformNotes(o);
        if (o.Wants("handoff")) BenchHandOff(o);
        if (o.Wants("delivery")) BenchDelivery(o);
        if (o.Wants("burst")) BenchBurst(o);
    });
}
