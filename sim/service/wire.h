// The simulator's own reader and writer of message bodies: a count word, then
// sub-blocks of a 2-byte id and a 2-byte length (the whole sub-block, padded
// to a multiple of 4), big-endian. Written apart from the library's codec on
// purpose, so tests that cross the service boundary check one against the
// other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brimsim {

using Bytes = std::vector<uint8_t>;

// Appends big-endian fields to a byte vector.
class BeWriter {
public:
    void U8(uint8_t v) { bytes_.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v >> 8));
        U8(static_cast<uint8_t>(v));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v >> 16));
        U16(static_cast<uint16_t>(v));
    }
    void Raw(const Bytes &b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    // UTF-16 units, high byte first, no count and no terminator.
    void Units(const std::wstring &s) {
        for (wchar_t c : s) U16(static_cast<uint16_t>(c));
    }
    void PadTo4() {
        while (bytes_.size() % 4 != 0) U8(0);
    }
    const Bytes &bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

private:
    Bytes bytes_;
};

// A body under construction: sub-blocks are added whole; the count word in
// front is written by Finish.
class BodyBuilder {
public:
    void Add(uint16_t id, const Bytes &payload) {
        BeWriter w;
        size_t length = 4 + payload.size();
        while (length % 4 != 0) ++length;
        w.U16(id);
        w.U16(static_cast<uint16_t>(length));
        w.Raw(payload);
        w.PadTo4();
        blocks_.push_back(w.bytes());
    }
    Bytes Finish() const {
        BeWriter w;
        w.U16(static_cast<uint16_t>(blocks_.size()));
        for (const Bytes &b : blocks_) w.Raw(b);
        return w.bytes();
    }

private:
    std::vector<Bytes> blocks_;
};

// Reads big-endian fields; past the end it yields zeros and sets overrun.
class BeReader {
public:
    explicit BeReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    explicit BeReader(const Bytes &b) : BeReader(b.data(), b.size()) {}
    uint8_t U8() {
        if (pos_ >= size_) {
            overrun_ = true;
            return 0;
        }
        return data_[pos_++];
    }
    uint16_t U16() {
        uint16_t hi = U8();
        return static_cast<uint16_t>((hi << 8) | U8());
    }
    uint32_t U32() {
        uint32_t hi = U16();
        return (hi << 16) | U16();
    }
    std::wstring Units(size_t n) {
        std::wstring s;
        for (size_t i = 0; i < n; ++i) s.push_back(static_cast<wchar_t>(U16()));
        return s;
    }
    size_t pos() const { return pos_; }
    bool overrun() const { return overrun_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

struct SubBlock {
    uint16_t id = 0;
    Bytes payload;  // padding included
};

// Splits a body into its sub-blocks; false when the body is shorter than its
// count word and sub-block lengths say, or a length is below 4.
inline bool ParseBody(const Bytes &body, std::vector<SubBlock> *blocks) {
    blocks->clear();
    if (body.size() < 2) return false;
    size_t count = (static_cast<size_t>(body[0]) << 8) | body[1];
    size_t pos = 2;
    for (size_t i = 0; i < count; ++i) {
        if (pos + 4 > body.size()) return false;
        SubBlock b;
        b.id = static_cast<uint16_t>((body[pos] << 8) | body[pos + 1]);
        size_t length = (static_cast<size_t>(body[pos + 2]) << 8) | body[pos + 3];
        if (length < 4 || pos + length > body.size()) return false;
        b.payload.assign(body.begin() + pos + 4, body.begin() + pos + length);
        blocks->push_back(std::move(b));
        pos += length;
    }
    return true;
}

}  // namespace brimsim
