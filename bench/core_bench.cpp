// The library's internals, linked in: the codec per row against memcpy, the
// event sink's hand-off against a bare locked push, delivery through the
// queue thread against a bare consumer thread, and the handle registry's
// lookup as live handles grow.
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
#include "api/handle_registry.h"
#include "codec/marshal.h"
#include "codec/message_table.h"
#include "codec/msg_base.h"
#include "codec/record_memory.h"
#include "control/brim_control.h"
#include "seed_bodies.h"
#include "heap_figures.h"
#include "prescribed_steps.h"
#include "raw_service.h"
#include "send_request.h"

using namespace bench;

namespace {

// Ends a control object the way the library does: End, then the creator's
// reference goes (its threads keep it until they are done with it).
void EndControl(brim::CBRIMControl *control,
                brim::CHandleBase::Ending ending = brim::CHandleBase::Ending::DestroyOnly) {
    control->End(ending);
    control->Release();
}

HRESULT ConvertOnce(const brim::MessageConverterRow &row, const std::vector<uint8_t> &body, void *replyRecord);

// The longest seed body of a row that converts without an error (the longest
// of all when none does): the most typical of what the row converts.
std::vector<uint8_t> TypicalBody(uint32_t id) {
    const brim::MessageConverterRow *row = brim::FindMessageRow(id);
    std::vector<uint8_t> best, bestClean;
    for (const auto &seed : fuzz::Seeds()) {
        if (seed.id != id) continue;
        for (const char *hex : seed.bodies) {
            std::vector<uint8_t> body = Hex(hex);
            if (body.size() > best.size()) best = body;
            alignas(8) uint8_t record[512] = {};
            if (row && body.size() > bestClean.size() && SUCCEEDED(ConvertOnce(*row, body, record))) bestClean = body;
        }
    }
    return bestClean.empty() ? best : bestClean;
}

// Request rows: the reply's message type and the record's size.
struct ReplyShape {
    uint32_t id;
    uint8_t replyType;
    uint32_t recordSize;
};
const ReplyShape kReplyShapes[] = {
    {BRIMAPI_MSG_0401, 9, sizeof(BRIMAPI_Msg0401)},  {BRIMAPI_MSG_0402, 3, sizeof(BRIMAPI_Msg0402)},
    {BRIMAPI_MSG_0403, 5, sizeof(BRIMAPI_Msg0403)},  {BRIMAPI_MSG_0404, 7, sizeof(BRIMAPI_Msg0404)},
    {BRIMAPI_MSG_0405, 11, sizeof(BRIMAPI_Msg0405)}, {BRIMAPI_MSG_0601, 3, sizeof(BRIMAPI_Msg0601)},
    {BRIMAPI_MSG_0B01, 5, sizeof(BRIMAPI_Msg0B01)},  {BRIMAPI_MSG_0C01, 7, sizeof(BRIMAPI_Msg0C01)},
    {BRIMAPI_MSG_0C02, 3, sizeof(BRIMAPI_Msg0C02)},  {BRIMAPI_MSG_1001, 3, sizeof(BRIMAPI_Msg1001)},
    {BRIMAPI_MSG_1002, 3, sizeof(BRIMAPI_Msg1002)},
};

const ReplyShape *ShapeOf(uint32_t id) {
    for (const ReplyShape &s : kReplyShapes)
        if (s.id == id) return &s;
    return nullptr;
}

// One conversion as the library makes it: the body loaded into a message,
// the row's converter, the row's releaser, and for an indication the record
// freed. Returns the converter's result.
HRESULT ConvertOnce(const brim::MessageConverterRow &row, const std::vector<uint8_t> &body, void *replyRecord) {
    if (row.reply) *static_cast<RecordHeader *>(replyRecord) = {ShapeOf(row.id)->recordSize, row.id};
    brim::CMessage message;
    HRESULT r;
    if (row.reply) {
        message.SetMessageType(ShapeOf(row.id)->replyType);
        message.WriteBytes(static_cast<uint32_t>(body.size()), body.data());
        void *slot = replyRecord;
        r = row.reply(&slot, message);
        if (row.release) row.release(replyRecord);
    } else {
        message.SetMessageType(static_cast<uint8_t>(row.id & 0xFF));
        message.WriteBytes(static_cast<uint32_t>(body.size()), body.data());
        void *record = nullptr;
        r = row.main(&record, message);
        if (record) {
            if (row.release) row.release(record);
            brim::FreeBlock(record, false);
        }
    }
    return r;
}

// The blocks and strings a row's record holds after one conversion: what
// the converter allocates for the record (the record itself for an
// indication, and every string and array hanging from it), counted over
// every heap of the process.
unsigned RecordAllocations(const brim::MessageConverterRow &row, const std::vector<uint8_t> &body) {
    struct alignas(8) ReplyBuffer {
        uint8_t bytes[512];
    };
    constexpr int kCalls = 64;
    std::vector<ReplyBuffer> replies(kCalls + 1);
    std::vector<void *> records;
    records.reserve(kCalls + 1);
    auto make = [&] {
        brim::CMessage message;
        if (row.reply) {
            void *record = &replies[records.size()];
            *static_cast<RecordHeader *>(record) = {ShapeOf(row.id)->recordSize, row.id};
            message.SetMessageType(ShapeOf(row.id)->replyType);
            message.WriteBytes(static_cast<uint32_t>(body.size()), body.data());
            void *slot = record;
            row.reply(&slot, message);
            records.push_back(record);
        } else {
            message.SetMessageType(static_cast<uint8_t>(row.id & 0xFF));
            message.WriteBytes(static_cast<uint32_t>(body.size()), body.data());
            void *record = nullptr;
            row.main(&record, message);
            records.push_back(record);
        }
    };
    auto release = [&] {
        for (void *record : records) {
            if (!record) continue;
            if (row.release) row.release(record);
            if (!row.reply) brim::FreeBlock(record, false);
        }
        records.clear();
    };
    return BlocksLeftPerCall(kCalls, make, release);
}

// The floor of a conversion: the same bytes copied, and as many heap blocks
// allocated and freed as the record needs.
double CodecFloor(int n, uint8_t *scratch, const std::vector<uint8_t> &body, unsigned allocations) {
    HANDLE heap = GetProcessHeap();
    void *blocks[256];
    const unsigned k = std::min(allocations, 256u);
    return TimePerCall(n, [&] {
        std::memcpy(scratch, body.data(), body.size());
        for (unsigned i = 0; i < k; ++i) blocks[i] = HeapAlloc(heap, 0, 32);
        asm volatile("" ::: "memory");
        for (unsigned i = 0; i < k; ++i) HeapFree(heap, 0, blocks[i]);
    });
}

std::string ResultSuffix(HRESULT first) {
    if (SUCCEEDED(first)) return "";
    char t[32];
    std::snprintf(t, sizeof t, " (result 0x%08lX)", static_cast<unsigned long>(first));
    return t;
}

void BenchCodecRow(const Options &o, const brim::MessageConverterRow &row, const std::vector<uint8_t> &body,
                   const std::string &label) {
    alignas(8) uint8_t recordBuffer[512] = {};
    const HRESULT first = ConvertOnce(row, body, recordBuffer);
    const int n = o.Batch(body.size() > 1000 ? 300 : 3000);
    const int copies = n * 10;
    uint8_t *scratch = static_cast<uint8_t *>(Scratch(body.size() + 16));
    const unsigned kept = RecordAllocations(row, body);
    // Every block and string the conversion allocates, the temporaries its
    // design prescribes (items gathered before the record's array is made,
    // texts read before they are copied) among them.
    constexpr int kCounted = 16;
    const AllocationCount made = CountAllocations([&] {
        for (int i = 0; i < kCounted; ++i) ConvertOnce(row, body, recordBuffer);
    });
    const unsigned allocations = (made.total() + kCounted / 2) / kCounted;
    auto library = [&] { return TimePerCall(n, [&] { ConvertOnce(row, body, recordBuffer); }); };
    Row floor = MeasureTime(label + ", vs copy + its " + std::to_string(allocations) + " allocations (" +
                                std::to_string(kept) + " kept by the record)",
                            o.rounds, Target::CodecRow, library,
                            [&] { return CodecFloor(n, scratch, body, allocations); });
    floor.name += ResultSuffix(first);
    PrintRow(floor);
    Row r = MeasureTime(
        label + ", per byte vs memcpy", o.rounds, Target::None, library,
        [&] {
            return TimePerCall(copies, [&] {
                std::memcpy(scratch, body.data(), body.size());
                asm volatile("" ::: "memory");
            });
        });
    const double bytes = static_cast<double>(body.size());
    // The same bytes on both sides: time per byte is time per call over the
    // same count, so the ratio stands; the columns show ns per byte.
    auto perByte = [&](const std::string &micros) {
        const double us = std::atof(micros.c_str());
        return Fixed(us * 1000.0 / bytes, 2) + " ns/B";
    };
    r.library = perByte(r.library);
    r.baseline = perByte(r.baseline);
    r.name += ResultSuffix(first);
    PrintRow(r);
}

// The 0x1001 reply with 50 entries, as the simulator answers it.
std::vector<uint8_t> ListReplyBody() {
    std::vector<uint8_t> body;
    ComPtr<IBrimSimControl> sim = SimControl();
    if (!sim) return body;
    sim->Reset();
    sim->SetListEntryCount(50);
    RawConnection raw;
    if (SUCCEEDED(raw.Open(nullptr))) {
        BRIMAPI_Msg1001 record = {};
        record.header = {sizeof record, BRIMAPI_MSG_1001};
        brim::CMessage message;
        void *slot = &record;
        brim::FindMessageRow(BRIMAPI_MSG_1001)->main(&slot, message);
        std::vector<uint8_t> request(message.GetData(), message.GetData() + message.GetSize());
        PrebuiltRequest v(request);
        VARIANT reply;
        VariantInit(&reply);
        if (SUCCEEDED(raw.service()->Send(4, 0x10, message.GetMessageType(), message.GetReplyType(), v.get(), &reply,
                                          0, 0)))
            body = BytesOf(reply);
        VariantClear(&reply);
    }
    raw.Close();
    sim->Reset();
    return body;
}

void BenchCodec(const Options &o) {
    for (const brim::MessageConverterRow &row : brim::MessageConverterTable) {
        const std::vector<uint8_t> body = TypicalBody(row.id);
        char label[96];
        std::snprintf(label, sizeof label, "Codec 0x%04X %s (%zu B)", static_cast<unsigned>(row.id),
                      row.reply ? "reply" : "indication", body.size());
        if (body.empty() || (row.reply && !ShapeOf(row.id))) {
            PrintNote(std::string(label) + ": no typical body");
            continue;
        }
        BenchCodecRow(o, row, body, label);
    }
    const std::vector<uint8_t> list = ListReplyBody();
    if (list.empty()) {
        PrintNote("Codec 0x1001 with 50 entries: the simulator gave no reply");
        return;
    }
    char label[96];
    std::snprintf(label, sizeof label, "Codec 0x1001 reply, 50 entries (%zu B)", list.size());
    BenchCodecRow(o, *brim::FindMessageRow(BRIMAPI_MSG_1001), list, label);
}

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
struct IndicationBody {
    uint16_t resource = 0x04, type = 0xFA;
    VARIANT v;
    IndicationBody() {
        const std::vector<uint8_t> body = TypicalBody(BRIMAPI_MSG_04FA);
        VariantInit(&v);
        SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(body.size()));
        void *data = nullptr;
        SafeArrayAccessData(array, &data);
        std::memcpy(data, body.data(), body.size());
        SafeArrayUnaccessData(array);
        V_VT(&v) = VT_ARRAY | VT_UI1;
        V_ARRAY(&v) = array;
    }
    ~IndicationBody() { VariantClear(&v); }
};

void BenchHandOff(const Options &o) {
    IndicationBody body;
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

void BRIMAPI_CALL CountingReceiver(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {
    const LONG seen = InterlockedIncrement(&g_count);
    if (seen == 1) WaitForSingleObject(g_gate, INFINITE);
    if (seen == g_target) SetEvent(g_done);
}

// n converted indication items, made before the clock runs.
std::vector<brim::CNtfData *> MakeItems(int n) {
    const std::vector<uint8_t> body = TypicalBody(BRIMAPI_MSG_04FA);
    const brim::MessageConverterRow *row = brim::FindMessageRow(BRIMAPI_MSG_04FA);
    std::vector<brim::CNtfData *> items;
    for (int i = 0; i < n; ++i) {
        brim::CMessage message;
        message.SetMessageType(0xFA);
        message.WriteBytes(static_cast<uint32_t>(body.size()), body.data());
        void *record = nullptr;
        row->main(&record, message);
        items.push_back(new brim::CNtfData(static_cast<RecordHeader *>(record)));
    }
    return items;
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
    std::vector<brim::CNtfData *> items = MakeItems(n + 1);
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
    g_gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Long enough batches (about 15 ms) that a scheduling hiccup does not
    // decide a round.
    const int n = o.Batch(20000);
    auto *control = new brim::CBRIMControl();
    control->RegisterCallback(BRIMAPI_NTF_REGISTER, &CountingReceiver);
    control->Start();
    BareQueue<brim::CNtfData *> bare(DeliverAndRelease, 0);
    std::vector<double> ratios, lib, base;
    for (int r = 0; r < o.rounds; ++r) {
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
    CloseHandle(g_gate);
    CloseHandle(g_done);
}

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

// ---- a burst of indications ------------------------------------------------------

// 10,000 indications handed to the sink while the receiver is held at the
// first: every one of them waits in the queue at the peak. The memory a burst
// takes is then the queue's contents (each item's record and queue entry),
// nothing in proportion to the burst beyond that, and all of it comes back.
void BenchBurst(const Options &o) {
    const int n = o.smoke ? 200 : 10000;
    IndicationBody body;
    const brim::MessageConverterRow *row = brim::FindMessageRow(BRIMAPI_MSG_04FA);
    const std::vector<uint8_t> bytes = TypicalBody(BRIMAPI_MSG_04FA);
    // What one queued item holds by itself: its converted record (every
    // block of it) and the item.
    std::vector<void *> records;
    records.reserve(65);
    std::vector<brim::CNtfData *> items;
    items.reserve(65);
    const HeapFigures one0 = AllHeaps();
    for (int i = 0; i < 64; ++i) {
        brim::CMessage message;
        message.SetMessageType(0xFA);
        message.WriteBytes(static_cast<uint32_t>(bytes.size()), bytes.data());
        void *record = nullptr;
        row->main(&record, message);
        items.push_back(new brim::CNtfData(static_cast<RecordHeader *>(record)));
    }
    const HeapFigures one1 = AllHeaps();
    for (brim::CNtfData *item : items) delete item;
    const double perItem = double(one1.bytes - one0.bytes) / 64;

    g_gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_count = 0;
    g_target = n;
    auto *control = new brim::CBRIMControl();
    control->RegisterCallback(BRIMAPI_NTF_REGISTER, &CountingReceiver);
    control->Start();
    // Three times: the queue and the batch it swaps with each keep the index
    // they grew for an earlier burst (a few KiB, reused), so the last pass
    // shows what a burst leaves behind.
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
    CloseHandle(g_gate);
    CloseHandle(g_done);
}

// What the platform's primitives cost here: the floor under every hand-off
// and wake-up (under Wine each event operation is a round trip to the
// wineserver).
void PlatformNotes(const Options &o) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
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
    CloseHandle(e);
    PrintNote("platform: uncontended lock " + Micros(lock) + ", SetEvent " + Micros(set) + ", ResetEvent " +
              Micros(reset) + ", wait on a set event " + Micros(wait) + ", CoWaitForMultipleHandles " + Micros(cowait) +
              ", HeapAlloc+HeapFree " + Micros(alloc) + ", HeapValidate of one block (each FreeBlock) " +
              Micros(validate));
}

// ---- registry lookup --------------------------------------------------------

// Objects that are only published, like the control objects are.
class LiveHandle : public brim::CHandleBase {};

// Keeps exactly `count` live handles in this process's registry.
class LiveHandles {
public:
    ~LiveHandles() { Resize(0); }
    void Resize(size_t count) {
        while (values_.size() > count) {
            brim::HandleRegistry::Withdraw(values_.back());  // the registry's reference goes
            values_.pop_back();
        }
        while (values_.size() < count) {
            brim::HandleRef object(new LiveHandle());
            brim::HandleRegistry::Publish(object.get(), brim::HandleRegistry::Period());
            values_.push_back(object->Value());
        }
    }
    const void *First() const { return values_.front(); }

private:
    std::vector<const void *> values_;
};

// Seconds per lookup of one handle (the reference an exported call takes
// and lets go) among `live` registered ones.
double LookupTime(LiveHandles &handles, size_t live, int n) {
    handles.Resize(live);
    const void *wanted = handles.First();
    int misses = 0;
    const double start = Now();
    for (int i = 0; i < n; ++i) {
        brim::HandleRef call = brim::HandleRegistry::Lookup(wanted);
        if (!call) ++misses;
    }
    const double took = (Now() - start) / n;
    if (misses) PrintNote(std::to_string(misses) + " lookups missed");
    return took;
}

void BenchRegistry(const Options &o) {
    LiveHandles handles;
    const int n = o.Batch(200000);
    for (size_t live : {size_t(1000), size_t(60000)}) {
        const size_t shown = o.smoke ? live / 100 : live;
        Row row = MeasureTime("registry lookup with " + std::to_string(shown) + " live handles, vs 1", o.rounds,
                              Target::RegistryLookup, [&] { return LookupTime(handles, shown, n); },
                              [&] { return LookupTime(handles, 1, n); });
        PrintRow(row);
    }
    handles.Resize(0);
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = ParseOptions(argc, argv);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    PrintHeader();
    if (o.Wants("platform")) PlatformNotes(o);
    if (o.Wants("codec")) BenchCodec(o);
    if (o.Wants("handoff")) BenchHandOff(o);
    if (o.Wants("delivery")) BenchDelivery(o);
    if (o.Wants("burst")) BenchBurst(o);
    if (o.Wants("send")) BenchControlSend(o);
    if (o.Wants("registry")) BenchRegistry(o);
    CoUninitialize();
    return 0;
}
