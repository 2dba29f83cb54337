// The byte store of a message or sub-block: the first bytes live inside the
// object, longer contents on the heap. Nearly every body and sub-block fits
// inside, so building or parsing one allocates nothing. The bytes are wire
// bytes: every store is overwritten with zeros before it is let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace brim {

class ByteBuffer {
public:
    static constexpr size_t kInline = 128;

    ByteBuffer() = default;
    ~ByteBuffer() { Release(); }
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    uint8_t &operator[](size_t i) { return data_[i]; }
    const uint8_t &operator[](size_t i) const { return data_[i]; }

    // Keeps the storage, so a reused buffer allocates no more.
    void clear() {
        Wipe(data_, size_);
        size_ = 0;
    }

    // Room for n bytes in all; throws std::bad_alloc when there is none.
    void reserve(size_t n) {
        if (n <= capacity_) return;
        auto *grown = static_cast<uint8_t *>(::operator new(n));
        const size_t kept = size_;
        if (kept != 0) std::memcpy(grown, data_, kept);
        Release();
        data_ = grown;
        size_ = kept;
        capacity_ = n;
    }

    // New bytes are zeros.
    void resize(size_t n) {
        if (n > size_) {
            Grow(n);
            std::memset(data_ + size_, 0, n - size_);
        }
        size_ = n;
    }

    void push_back(uint8_t value) {
        Grow(size_ + 1);
        data_[size_++] = value;
    }

    void append(const uint8_t *bytes, size_t n) {
        if (n == 0) return;
        Grow(size_ + n);
        std::memcpy(data_ + size_, bytes, n);
        size_ += n;
    }

private:
    // The barrier keeps the compiler from dropping the zeros as dead stores.
    static void Wipe(uint8_t *p, size_t n) {
        std::memset(p, 0, n);
        asm volatile("" : : "r"(p) : "memory");
    }
    // Doubling, so appending byte by byte stays linear.
    void Grow(size_t need) {
        if (need <= capacity_) return;
        reserve(need > 2 * capacity_ ? need : 2 * capacity_);
    }
    void Release() {
        if (size_ != 0) Wipe(data_, size_);
        if (data_ != inline_) ::operator delete(data_);
        data_ = inline_;
        capacity_ = kInline;
    }

    uint8_t *data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = kInline;
    alignas(8) uint8_t inline_[kInline];
};

}  // namespace brim
