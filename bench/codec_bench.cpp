// The codec per row, linked in from the library's core: each converter
// against a copy of its bytes plus the allocations its record needs, and per
// byte against memcpy.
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
#include "codec/marshal.h"
#include "codec/message_table.h"
#include "codec/msg_base.h"
#include "codec/record_memory.h"
#include "heap_figures.h"
#include "prescribed_steps.h"
#include "raw_service.h"
#include "seed_bodies.h"

using namespace bench;

namespace {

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

}  // namespace

int main(int argc, char **argv) {
    return RunProgram(argc, argv, [](const Options &o) {
        if (o.Wants("codec")) BenchCodec(o);
    });
}
