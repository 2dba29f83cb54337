// Every converter of the message table under random input: request
// converters with random records of the right and wrong sizes, reply and
// indication converters with random, truncated and mutated bodies seeded from
// valid ones. Every result must be a documented code, no fault may escape, the
// caller's memory outside the record stays untouched, after the releasers
// have run the process heap is where it was, and no case allocates more at
// once than a small multiple of what it was given (allocation_meter.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brimapi.h"
#include "codec/message_table.h"
#include "codec/msg_base.h"
#include "codec/record_memory.h"
#include "common/result.h"
#include "allocation_meter.h"
#include "fuzz_harness.h"
#include "test_support.h"

using brim::CMessage;
using brim::MessageConverterRow;
using namespace fuzz;
using testing_support::AllocationMeter;

namespace {

struct RequestInfo {
    uint32_t id;
    uint32_t size;
    uint8_t replyType;
};
const RequestInfo kRequests[] = {{0x601, 16, 3}, {0xB01, 24, 5}, {0xC01, 16, 7}, {0xC02, 24, 3},
                                 {0x401, 32, 9}, {0x402, 12, 3}, {0x403, 12, 5}, {0x404, 12, 7},
                                 {0x405, 32, 11}, {0x1001, 24, 3}, {0x1002, 24, 3}};

struct IndicationInfo {
    uint32_t id;
    uint32_t size;
};
const IndicationInfo kIndications[] = {{0x6FE, 8},  {0x6FF, 16}, {0xBFD, 12}, {0xBFE, 12},
                                       {0xBFF, 24}, {0x4FF, 40}, {0x4F7, 8},  {0x4FA, 40},
                                       {0x4FC, 12}, {0x4FD, 12}, {0x4FE, 12}, {0x10FF, 16}};

constexpr size_t kRecordRoom = 64;
constexpr size_t kGuard = 32;
constexpr uint8_t kCanary = 0xC5;

// A record in room for the largest one, followed by canary bytes.
struct RecordBuffer {
    alignas(8) uint8_t bytes[kRecordRoom + kGuard];
    explicit RecordBuffer(Rng &rng) {
        for (size_t i = 0; i < kRecordRoom; ++i) bytes[i] = rng.Byte();
        std::memset(bytes + kRecordRoom, kCanary, kGuard);
    }
    RecordHeader &header() { return *reinterpret_cast<RecordHeader *>(bytes); }
    template <class T>
    T &at(size_t offset) {
        return *reinterpret_cast<T *>(bytes + offset);
    }
    bool GuardIntact() const {
        for (size_t i = kRecordRoom; i < sizeof bytes; ++i) {
            if (bytes[i] != kCanary) return false;
        }
        return true;
    }
};

BSTR RandomText(Rng &rng) {
    uint32_t units = rng.Below(24);
    if (rng.Percent(15)) units = 200 + rng.Below(120);  // around the one-byte count of 0x401
    if (rng.Percent(2)) units = rng.Below(40000);        // around what a sub-block holds
    BSTR text = SysAllocStringLen(nullptr, units);
    for (uint32_t i = 0; i < units; ++i) {
        text[i] = rng.Percent(70) ? static_cast<wchar_t>(L'0' + rng.Below(16)) : static_cast<wchar_t>(rng.Next());
    }
    return text;
}

// Pointer fields of request records: null, or what the caller owns.
void SetRequestPointers(uint32_t id, RecordBuffer &record, Rng &rng) {
    switch (id) {
    case 0x401: {
        TextItem *item = nullptr;
        if (!rng.Percent(10)) {
            item = static_cast<TextItem *>(brim::AllocBlock(sizeof(TextItem), nullptr));
            item->size = static_cast<uint32_t>(rng.Next());
            item->kind = static_cast<uint16_t>(rng.Next());
            item->numberType = rng.Byte();
            item->detail = rng.Byte();
            item->text = rng.Percent(15) ? nullptr : RandomText(rng);
        }
        record.at<TextItem *>(16) = item;
        break;
    }
    case 0xC01:
        record.at<BSTR>(8) = rng.Percent(10) ? nullptr : RandomText(rng);
        break;
    case 0xC02:
        record.at<BSTR>(16) = rng.Percent(10) ? nullptr : RandomText(rng);
        break;
    case 0x405:
    case 0xB01:
    case 0x1001:
    case 0x1002:
        record.at<void *>(16) = nullptr;
        break;
    default:
        break;
    }
}

void FreeRequestPointers(uint32_t id, RecordBuffer &record) {
    switch (id) {
    case 0x401:
        if (TextItem *item = record.at<TextItem *>(16)) {
            SysFreeString(item->text);
            brim::FreeBlock(item, false);
        }
        break;
    case 0xC01:
        SysFreeString(record.at<BSTR>(8));
        break;
    case 0xC02:
        SysFreeString(record.at<BSTR>(16));
        break;
    default:
        break;
    }
}

uint32_t WrongSize(Rng &rng, uint32_t size) {
    const uint32_t choices[] = {0, 8, size - 4, size + 4, size + 8, size * 2, 0xFFFFFFFF};
    return rng.Percent(80) ? choices[rng.Below(std::size(choices))] : static_cast<uint32_t>(rng.Next());
}

// What one case was given (the record and every text or body handed to the
// converter, in bytes) and the most it had allocated at once, from the
// converter's call to the end of its releaser.
struct CaseMeasure {
    size_t input = 0;
    int64_t peak = 0;
};

// One case; a non-empty result describes what went wrong.
using CaseFn = std::string (*)(const void *info, uint64_t seed, std::vector<uint8_t> &body, CaseMeasure &measure);

size_t TextBytes(BSTR text) { return text ? SysStringByteLen(text) : 0; }

// Bytes a request record hands the converter: the record and its texts.
size_t RequestInput(uint32_t id, RecordBuffer &record, uint32_t size) {
    size_t bytes = size;
    switch (id) {
    case 0x401:
        if (TextItem *item = record.at<TextItem *>(16)) bytes += sizeof(TextItem) + TextBytes(item->text);
        break;
    case 0xC01:
        bytes += TextBytes(record.at<BSTR>(8));
        break;
    case 0xC02:
        bytes += TextBytes(record.at<BSTR>(16));
        break;
    default:
        break;
    }
    return bytes;
}

std::string RequestCase(const void *p, uint64_t seed, std::vector<uint8_t> &, CaseMeasure &measure) {
    const auto &info = *static_cast<const RequestInfo *>(p);
    const MessageConverterRow &row = *brim::FindMessageRow(info.id);
    Rng rng(seed);
    RecordBuffer record(rng);
    record.header().id = info.id;
    const bool rightSize = rng.Percent(75);
    record.header().size = rightSize ? info.size : WrongSize(rng, info.size);
    SetRequestPointers(info.id, record, rng);
    uint8_t before[sizeof record.bytes];
    std::memcpy(before, record.bytes, sizeof before);

    measure.input = RequestInput(info.id, record, info.size);
    AllocationMeter::Start();
    CMessage message;
    void *slot = record.bytes;
    const HRESULT hr = row.main(&slot, message);
    std::string failure;
    // Every pointer here is valid or null, and memory does not run out: the
    // catch-all result can only mean a fault, except for a 0x401 record
    // without its number.
    const bool missingNumber = info.id == 0x401 && (!rightSize || record.at<TextItem *>(16) == nullptr);
    if (!IsDocumentedResult(hr)) failure = "undocumented result";
    else if (hr == brim::kUnexpected && !missingNumber) failure = "unexpected failure (a fault?)";
    else if (std::memcmp(before, record.bytes, sizeof before) != 0) failure = "the request record changed";
    else if (slot != record.bytes) failure = "the slot changed";
    else if (!rightSize && hr != static_cast<HRESULT>(BRIMAPI_E_INVALID_PARAMETER)) failure = "wrong size accepted";
    else if (SUCCEEDED(hr)) {
        failure = CheckRequestBody(message.GetData(), static_cast<size_t>(message.GetSize()));
        if (failure.empty() && (message.GetResource() != (info.id >> 8 & 0xFF) ||
                                message.GetReplyType() != info.replyType ||
                                message.GetMessageType() + 1 != info.replyType)) {
            failure = "wrong header";
        }
    }
    if (failure.empty() && !record.GuardIntact()) failure = "wrote past the record";
    measure.peak = AllocationMeter::Peak();
    if (rightSize && row.release) {
        row.release(record.bytes);  // frees the caller's 0x401 number as BRIMAPI_FreeMessage does
    } else {
        FreeRequestPointers(info.id, record);
    }
    return failure;
}

std::string ReplyCase(const void *p, uint64_t seed, std::vector<uint8_t> &body, CaseMeasure &measure) {
    const auto &info = *static_cast<const RequestInfo *>(p);
    const MessageConverterRow &row = *brim::FindMessageRow(info.id);
    static std::vector<std::vector<uint8_t>> seeds[std::size(kRequests)];
    const size_t index = &info - kRequests;
    if (seeds[index].empty()) seeds[index] = SeedsOf(info.id);

    Rng rng(seed);
    RecordBuffer record(rng);
    record.header().id = info.id;
    record.header().size = info.size;
    switch (info.id) {  // the reply's pointer fields start empty, as after BRIMAPI_FreeMessage
    case 0x401:
    case 0x405:
    case 0xB01:
    case 0x1001:
    case 0x1002:
        record.at<void *>(16) = nullptr;
        break;
    case 0xC01:
        record.at<void *>(8) = nullptr;
        break;
    case 0xC02:
        record.at<void *>(16) = nullptr;
        break;
    default:
        break;
    }
    MakeBody(rng, seeds[index], body);
    CMessage message;
    message.SetMessageType(rng.Percent(95) ? info.replyType : rng.Byte());
    message.WriteBytes(static_cast<uint32_t>(body.size()), body.data());

    measure.input = info.size + body.size();
    AllocationMeter::Start();
    void *slot = record.bytes;
    const HRESULT hr = row.reply(&slot, message);
    std::string failure;
    if (!IsDocumentedResult(hr)) failure = "undocumented result";
    else if (hr == brim::kUnexpected) failure = "unexpected failure (a fault?)";
    else if (!record.GuardIntact()) failure = "wrote past the record";
    else if (record.header().size != info.size || record.header().id != info.id) failure = "header changed";

    if (info.id == 0x405) {
        SysFreeString(record.at<BSTR>(16));  // the caller's to free: the row has no releaser
    } else if (row.release && row.release(record.bytes) != S_OK) {
        failure = "releaser failed";
    }
    measure.peak = AllocationMeter::Peak();
    return failure;
}

std::string IndicationCase(const void *p, uint64_t seed, std::vector<uint8_t> &body, CaseMeasure &measure) {
    const auto &info = *static_cast<const IndicationInfo *>(p);
    const MessageConverterRow &row = *brim::FindMessageRow(info.id);
    static std::vector<std::vector<uint8_t>> seeds[std::size(kIndications)];
    const size_t index = &info - kIndications;
    if (seeds[index].empty()) seeds[index] = SeedsOf(info.id);

    Rng rng(seed);
    MakeBody(rng, seeds[index], body);
    CMessage message;
    const bool ownType = rng.Percent(95);
    message.SetMessageType(ownType ? static_cast<uint8_t>(info.id) : rng.Byte());
    message.WriteBytes(static_cast<uint32_t>(body.size()), body.data());

    measure.input = body.size();
    AllocationMeter::Start();
    void *slot = nullptr;
    const HRESULT hr = row.main(&slot, message);
    std::string failure;
    if (!IsDocumentedResult(hr)) failure = "undocumented result";
    else if (hr == brim::kUnexpected) failure = "unexpected failure (a fault?)";
    if (slot != nullptr) {
        const auto *header = static_cast<const RecordHeader *>(slot);
        if (failure.empty() && (header->size != info.size || header->id != info.id)) failure = "header not set";
        if (row.release && row.release(slot) != S_OK) failure = "releaser failed";
        brim::FreeBlock(slot, false);
    } else if (failure.empty() && ownType) {
        failure = "no record";
    }
    measure.peak = AllocationMeter::Peak();
    return failure;
}

// The most a case may allocate at once: a small multiple of what it was
// given, plus room for the fixed buffers of a conversion (the record of an
// indication, a sub-block's first payload buffer, a list's first slots).
constexpr int64_t kPeakPerInputByte = 32;
constexpr int64_t kPeakConstant = 4096;

int64_t PeakBound(size_t input) { return kPeakPerInputByte * static_cast<int64_t>(input) + kPeakConstant; }

// Runs iterations cases of one converter in batches; a batch after which the
// heap differs is replayed case by case to name the case that leaked. Every
// case's peak allocation is held against PeakBound.
void Drive(const char *what, uint32_t id, const void *info, CaseFn run) {
    ASSERT_TRUE(AllocationMeter::Install());
    const uint64_t iterations = Iterations();
    const uint64_t base = SeedValue() * 0x100000000ull ^ (uint64_t{id} << 40);
    std::vector<uint8_t> body;
    body.reserve(1 << 16);
    CaseMeasure measure;
    for (uint64_t i = 0; i < 64; ++i) run(info, base + i, body, measure);  // first-use allocations

    double worstRatio = 0;
    int64_t worstPeak = 0;
    constexpr uint64_t kBatch = 128;
    uint64_t noisyBatches = 0;
    for (uint64_t start = 0; start < iterations; start += kBatch) {
        const uint64_t end = std::min(iterations, start + kBatch);
        const size_t before = HeapBlocks();
        for (uint64_t i = start; i < end; ++i) {
            const std::string failure = run(info, base + i, body, measure);
            if (!failure.empty()) {
                FAIL() << what << " 0x" << std::hex << id << std::dec << " case " << i << ": " << failure
                       << "\n  body: " << testing_support::ToHex(body);
            }
            if (measure.peak > PeakBound(measure.input)) {
                FAIL() << what << " 0x" << std::hex << id << std::dec << " case " << i << " allocates "
                       << measure.peak << " bytes at once for " << measure.input << " bytes of input"
                       << "\n  body: " << testing_support::ToHex(body);
            }
            worstPeak = std::max(worstPeak, measure.peak);
            worstRatio = std::max(worstRatio, static_cast<double>(measure.peak) / static_cast<double>(measure.input + 1));
        }
        if (HeapBlocks() == before) continue;
        bool named = false;
        for (uint64_t i = start; i < end; ++i) {
            const size_t one = HeapBlocks();
            run(info, base + i, body, measure);
            const size_t after = HeapBlocks();
            if (after != one) {
                named = true;
                ADD_FAILURE() << what << " 0x" << std::hex << id << std::dec << " case " << i << " leaves "
                              << static_cast<long long>(after - one) << " heap blocks\n  body: "
                              << testing_support::ToHex(body);
                return;
            }
        }
        if (!named) ++noisyBatches;  // something else in the process allocated meanwhile
    }
    std::printf("%s 0x%x: peak allocation at most %lld bytes, at most %.1f per input byte\n", what, id,
                static_cast<long long>(worstPeak), worstRatio);
    EXPECT_LT(noisyBatches, 3u) << what << " 0x" << std::hex << id << ": the heap moved without a case to blame";
}

}  // namespace

TEST(FuzzConverters, RequestConvertersTakeRandomRecords) {
    for (const RequestInfo &info : kRequests) Drive("request", info.id, &info, &RequestCase);
}

TEST(FuzzConverters, ReplyConvertersTakeRandomBodies) {
    for (const RequestInfo &info : kRequests) Drive("reply", info.id, &info, &ReplyCase);
}

TEST(FuzzConverters, IndicationConvertersTakeRandomBodies) {
    for (const IndicationInfo &info : kIndications) Drive("indication", info.id, &info, &IndicationCase);
}
