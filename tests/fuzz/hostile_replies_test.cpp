// Replies and indications that claim more than they carry: texts longer than
// the bytes left, counts larger than the body, lengths that run past the end.
// Every row that allocates gets each shape twice, once small and once grown
// to a 2.4 MB body of the same sub-block repeated; each must give a
// documented result and a well-formed record, and allocate no more at once
// than the fuzz bound (small) or 64 MB (large).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "allocation_meter.h"
#include "brimapi.h"
#include "codec/message_table.h"
#include "codec/msg_base.h"
#include "codec/record_memory.h"
#include "common/result.h"
#include "fuzz_harness.h"
#include "test_support.h"

using brim::CMessage;
using testing_support::AllocationMeter;

namespace {

constexpr size_t kLargeBody = 2400 * 1024;
constexpr int64_t kLargeLimit = 64ll * 1024 * 1024;

void Word(std::vector<uint8_t> &out, uint16_t w) {
    out.push_back(static_cast<uint8_t>(w >> 8));
    out.push_back(static_cast<uint8_t>(w));
}

// A body of the count word and the sub-block repeated as often as fits in
// size bytes (at most 65535 times), the rest filled with 0xEE bytes.
std::vector<uint8_t> Body(uint16_t count, const std::vector<uint8_t> &block, size_t size) {
    std::vector<uint8_t> body;
    body.reserve(size);
    Word(body, count);
    for (uint32_t i = 0; i < 0xFFFF && body.size() + block.size() <= size; ++i)
        body.insert(body.end(), block.begin(), block.end());
    body.resize(std::max(body.size(), size), 0xEE);
    return body;
}

// A sub-block: id, length field, payload (not padded: the length says what
// the shape needs).
std::vector<uint8_t> Block(uint16_t id, uint16_t length, const char *payloadHex) {
    std::vector<uint8_t> out;
    Word(out, id);
    Word(out, length);
    const auto payload = testing_support::Hex(payloadHex);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

UINT Units(BSTR s) { return s ? SysStringLen(s) : 0; }

struct Shape {
    const char *name;
    uint32_t id;
    bool reply;                 // else an indication
    uint8_t type;               // the message type the converter expects
    uint16_t count;             // the body's count word
    std::vector<uint8_t> block; // repeated
    // Checks the record after a conversion; a non-empty result is the fault.
    std::function<std::string(void *record, size_t held)> check;
};

std::string TextsHeld(const TextItem *items, uint16_t count, size_t held) {
    if (count != 0 && items == nullptr) return "items missing";
    for (uint16_t i = 0; i < count; ++i) {
        if (items[i].size != sizeof(TextItem)) return "item size";
        if (Units(items[i].text) * 2 > held) return "an item text longer than the body";
    }
    return {};
}

std::vector<Shape> Shapes() {
    std::vector<Shape> shapes;
    // 0x1001 / 0x1002: a 36-byte entry whose two texts claim 65535 units each.
    const auto longEntry = Block(3, 36, "00 00 00 07 01 02 0A 0B 0C 0D 0E 07 D5 00 00 00 03 00 00 01 00 00 00 00 20 FF FF FF FF 00 41 00");
    auto listCheck = [](void *p, size_t held) -> std::string {
        auto *r = static_cast<BRIMAPI_Msg1001 *>(p);
        if (r->entryCount == 0) return {};
        if (r->entries == nullptr) return "entries missing";
        if (r->entryCount > held / 4) return "more entries than sub-blocks fit in the body";
        for (uint32_t i = 0; i < r->entryCount; ++i) {
            const ListEntry &e = r->entries[i];
            if (e.size != sizeof(ListEntry) || e.partSize != 12) return "entry not set up";
            if (2 * (Units(e.firstText) + Units(e.secondText)) > held) return "entry texts longer than the body";
        }
        return {};
    };
    shapes.push_back({"0x1001 entry texts claim 65535 units each", 0x1001, true, 3, 0xFFFF, longEntry, listCheck});
    shapes.push_back({"0x1002 entry texts claim 65535 units each", 0x1002, true, 3, 0xFFFF, longEntry, listCheck});
    shapes.push_back({"0x1001 entry whose length runs past the end", 0x1001, true, 3, 0xFFFF,
                      Block(3, 0xFFFC, "00 00 00 07 01 02 0A 0B 0C 0D 0E 07 D5 00 00 00 03 00 00 01 00 00 00 00 20 7F FF 7F FF"),
                      listCheck});
    shapes.push_back({"0x1001 sub-blocks shorter than their header", 0x1001, true, 3, 0xFFFF, Block(3, 1, ""), listCheck});
    shapes.push_back({"0x1001 count larger than the sub-blocks", 0x1001, true, 3, 0xFFFF, Block(3, 4, ""), listCheck});

    // 0xB01: every value form with a count or text longer than its payload.
    auto b01Check = [](void *p, size_t held) -> std::string {
        auto *r = static_cast<BRIMAPI_Msg0B01 *>(p);
        switch (r->kind) {
        case 1:
        case 3:
        case 4:
            return Units(r->value.text) * 2 > held ? "text longer than the body" : "";
        case 2:
            return r->value.byteBlock && r->value.byteBlock->count > held ? "byte count past the body" : "";
        case 5:
            return r->value.wordsBlock && r->value.wordsBlock->count > held ? "byte count past the body" : "";
        case 8:
        case 9:
            return r->value.textBlock && Units(r->value.textBlock->text) * 2 > held ? "text longer than the body" : "";
        default:
            return {};
        }
    };
    shapes.push_back({"0xB01 text claims 65535 units", 0xB01, true, 5, 0xFFFF, Block(1, 8, "FF FF 00 61"), b01Check});
    shapes.push_back({"0xB01 byte block claims 255 bytes", 0xB01, true, 5, 0xFFFF, Block(2, 8, "FF 01 02 03"), b01Check});
    shapes.push_back({"0xB01 words block claims 65535 bytes", 0xB01, true, 5, 0xFFFF,
                      Block(6, 16, "00 01 00 02 00 03 00 04 FF FF 01 02"), b01Check});
    shapes.push_back({"0xB01 text block claims 65535 units", 0xB01, true, 5, 0xFFFF,
                      Block(9, 16, "00 01 00 02 00 03 FF FF 00 5A 00 00"), b01Check});
    shapes.push_back({"0xB01 text whose length runs past the end", 0xB01, true, 5, 1, Block(1, 0xFFFC, "FF FF 00 61"), b01Check});

    // 0x405: the number claims its 255 units.
    shapes.push_back({"0x405 number claims 255 units", 0x405, true, 11, 0xFFFF,
                      Block(21, 16, "01 02 03 04 00 06 FF 00 00 31 00 32"), [](void *p, size_t held) -> std::string {
                          auto *r = static_cast<BRIMAPI_Msg0405 *>(p);
                          return Units(r->number) * 2 > held ? "number longer than the body" : "";
                      }});

    // 0x4FA and 0x4FF: many items, each text claiming 255 units.
    shapes.push_back({"0x4FF items claim 255 units each", 0x4FF, false, 0xFF, 0xFFFF, Block(5, 8, "FF 00 00 41"),
                      [](void *p, size_t held) {
                          auto *r = static_cast<BRIMAPI_Msg04FF *>(p);
                          return TextsHeld(r->items, r->itemCount, held);
                      }});
    shapes.push_back({"0x4FF numbers claim 255 units each", 0x4FF, false, 0xFF, 0xFFFF, Block(6, 8, "91 FF 00 31"),
                      [](void *p, size_t held) {
                          auto *r = static_cast<BRIMAPI_Msg04FF *>(p);
                          return TextsHeld(r->items, r->itemCount, held);
                      }});
    shapes.push_back({"0x4FA numbers claim 255 units each", 0x4FA, false, 0xFA, 0xFFFF, Block(10, 12, "91 01 FF 00 00 31 00 32"),
                      [](void *p, size_t held) {
                          auto *r = static_cast<BRIMAPI_Msg04FA *>(p);
                          return TextsHeld(r->items, r->itemCount, held);
                      }});
    shapes.push_back({"0x4FA details claim 255 units each", 0x4FA, false, 0xFA, 0xFFFF, Block(9, 8, "01 FF 00 41"),
                      [](void *p, size_t held) {
                          auto *r = static_cast<BRIMAPI_Msg04FA *>(p);
                          return TextsHeld(r->items, r->itemCount, held);
                      }});

    // 0xBFF: one text claiming 65535 units.
    shapes.push_back({"0xBFF text claims 65535 units", 0xBFF, false, 0xFF, 1,
                      Block(9, 0xFFFF, "00 01 00 02 00 03 FF FF 00 5A"), [](void *p, size_t held) -> std::string {
                          auto *r = static_cast<BRIMAPI_Msg0BFF *>(p);
                          return Units(r->text) * 2 > held ? "text longer than the body" : "";
                      }});
    return shapes;
}

struct Outcome {
    HRESULT result = S_OK;
    std::string fault;
    int64_t peak = 0;
};

// Converts the body with the shape's row, checks the record, releases it.
Outcome Convert(const Shape &shape, const std::vector<uint8_t> &body) {
    const brim::MessageConverterRow *row = brim::FindMessageRow(shape.id);
    Outcome out;
    if (row == nullptr) {
        out.fault = "no row";
        return out;
    }
    alignas(8) uint8_t request[64] = {};
    auto *header = reinterpret_cast<RecordHeader *>(request);
    CMessage message;
    message.SetMessageType(shape.type);
    message.WriteBytes(static_cast<uint32_t>(body.size()), body.data());

    AllocationMeter::Start();
    void *slot = nullptr;
    if (shape.reply) {
        const uint32_t sizes[] = {0x405, 32, 0xB01, 24, 0x1001, 24, 0x1002, 24};
        for (size_t i = 0; i < std::size(sizes); i += 2)
            if (sizes[i] == shape.id) header->size = sizes[i + 1];
        header->id = shape.id;
        slot = request;
        out.result = row->reply(&slot, message);
    } else {
        out.result = row->main(&slot, message);
    }
    if (!fuzz::IsDocumentedResult(out.result)) out.fault = "undocumented result";
    else if (out.result == brim::kUnexpected) out.fault = "unexpected failure";
    else if (slot == nullptr) out.fault = "no record";
    else out.fault = shape.check(slot, body.size());

    if (slot != nullptr) {
        if (shape.id == 0x405) SysFreeString(reinterpret_cast<BRIMAPI_Msg0405 *>(slot)->number);
        else if (row->release) row->release(slot);
        if (!shape.reply) brim::FreeBlock(slot, false);
    }
    out.peak = AllocationMeter::Peak();
    return out;
}

}  // namespace

TEST(HostileReplies, ClaimsBeyondTheBodyAllocateOnlyForWhatArrived) {
    ASSERT_TRUE(AllocationMeter::Install());
    const std::vector<Shape> shapes = Shapes();
    for (const Shape &shape : shapes) Convert(shape, Body(shape.count, shape.block, 64));  // first-use allocations
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        const auto small = Body(shape.count, shape.block, 2 + 4 * shape.block.size());
        // Another thread of the process may allocate meanwhile: a leak shows
        // in every try, that noise not.
        Outcome a;
        bool flat = false;
        for (int attempt = 0; attempt < 3 && !flat; ++attempt) {
            const size_t heapBefore = fuzz::HeapBlocks();
            a = Convert(shape, small);
            flat = heapBefore == fuzz::HeapBlocks();
        }
        EXPECT_TRUE(flat) << "the record's release leaves blocks behind";
        EXPECT_EQ("", a.fault);
        EXPECT_LE(a.peak, 32 * static_cast<int64_t>(small.size() + 64) + 4096) << "small body of " << small.size();

        const auto large = Body(shape.count, shape.block, kLargeBody);
        const Outcome b = Convert(shape, large);
        EXPECT_EQ("", b.fault);
        EXPECT_LT(b.peak, kLargeLimit) << "2.4 MB body";
        std::printf("%-48s small %6zu B: peak %8lld B; 2.4 MB: peak %9lld B (result 0x%08lX)\n", shape.name,
                    small.size(), static_cast<long long>(a.peak), static_cast<long long>(b.peak),
                    static_cast<unsigned long>(b.result));
    }
}
