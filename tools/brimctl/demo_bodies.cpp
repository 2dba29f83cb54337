/*
 * Builds a fixed list of sample indication bodies in big-endian form. DemoIndications describes
 * each body as sub-blocks, Body lays them out with count, lengths and padding, and With appends
 * text to a payload's leading bytes.
 */
#include "demo_bodies.h"

#include <initializer_list>
#include <string>

namespace brimctl {

namespace {

using Bytes = std::vector<uint8_t>;

// The payload is held unpadded; Body adds the padding and computes the length.
struct SubBlock {
    uint16_t id;
    Bytes payload;
};

void PutWord(Bytes &b, uint16_t w) {
    b.push_back(static_cast<uint8_t>(w >> 8));
    b.push_back(static_cast<uint8_t>(w));
}

// Block 3 with payload 01 02 becomes 00 01, 00 03, 00 08, 01 02 00 00: one block, its id, length 4
// + 4, then the padded payload. An empty list gives just 00 00.
Bytes Body(std::initializer_list<SubBlock> blocks) {
    Bytes b;
    PutWord(b, static_cast<uint16_t>(blocks.size()));
    for (const SubBlock &block : blocks) {
        // Rounds up to a multiple of 4: 6 bytes become 8, while 4 stay 4 and 0 stay 0.
        size_t padded = (block.payload.size() + 3) / 4 * 4;
        PutWord(b, block.id);
        PutWord(b, static_cast<uint16_t>(4 + padded));
        b.insert(b.end(), block.payload.begin(), block.payload.end());
        b.resize(b.size() + padded - block.payload.size(), 0);
    }
    return b;
}

// Bytes followed by UTF-16 units, high byte first.
Bytes With(Bytes head, const std::u16string &text) {
    // u"hi" appends 00 68 00 69.
    for (char16_t unit : text) PutWord(head, static_cast<uint16_t>(unit));
    return head;
}

}  // namespace

std::vector<DemoIndication> DemoIndications() {
    return {
        {0x06, 0xFE, Body({})},
        {0x06, 0xFF, Body({{0, {7, 0, 0, 0}}, {6, {2, 0, 0, 0}}, {7, {0, 0, 1, 0}}})},
        {0x0B, 0xFD, Body({{7, {1, 2, 0, 0}}})},
        {0x0B, 0xFE, Body({{8, {0x2A, 0, 0, 0}}})},
        {0x0B, 0xFF, Body({{9, With({0, 1, 0, 2, 0, 3, 0, 2}, u"hi")}})},
        {0x04, 0xF7, Body({{22, {0, 1}}})},
        {0x04, 0xFA,
         Body({{8, {1, 2}}, {9, With({5, 2}, u"12")}, {10, With({0x91, 0, 5, 0}, u"1-2 3")}})},
        {0x04, 0xFC, Body({{0, {7}}})},
        {0x04, 0xFD, Body({{0, {3}}})},
        {0x04, 0xFE, Body({{3, {1, 2}}})},
        {0x04, 0xFF, Body({{4, {1, 2, 3, 4}}, {6, With({0x91, 3}, u"012")}, {5, With({2, 0}, u"Al")}})},
        {0x10, 0xFF, Body({{4, {0x2A}}})},
    };
}

}  // namespace brimctl
