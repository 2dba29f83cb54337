#include "codec/msg_base.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <new>

#include "codec/record_memory.h"
#include "common/result.h"
#include "common/validate.h"

namespace brim {

// ---- CMsgBase -------------------------------------------------------------

void CMsgBase::Reset() {
    bytes_.clear();
    pos_ = 0;
}

void CMsgBase::Room(size_t extra) {
    const size_t need = bytes_.size() + extra;
    if (need > bytes_.capacity()) bytes_.reserve(std::max(need, 2 * bytes_.capacity()));
}

void CMsgBase::WriteWord(uint16_t value) {
    const uint8_t pair[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    Room(2);
    bytes_.append(pair, 2);
}

void CMsgBase::WriteBytes(uint32_t count, const void *bytes) {
    if (count == 0) return;
    const auto *p = static_cast<const uint8_t *>(bytes);
    Room(count);
    bytes_.append(p, count);
}

void CMsgBase::WriteString(const wchar_t *text) {
    if (text == nullptr) return;
    const size_t units = std::wcslen(text);
    const size_t at = bytes_.size();
    Room(2 * units);
    bytes_.resize(at + 2 * units);
    uint8_t *out = bytes_.data() + at;
    for (size_t i = 0; i < units; ++i) {
        const auto unit = static_cast<uint16_t>(text[i]);
        out[2 * i] = static_cast<uint8_t>(unit >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(unit);
    }
}

uint32_t CMsgBase::Remaining() const {
    if (pos_ < 0 || static_cast<uint64_t>(pos_) >= bytes_.size()) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(bytes_.size() - pos_, UINT32_MAX));
}

uint32_t CMsgBase::TakeAvailable(uint32_t count, uint8_t *out) {
    const uint32_t n = std::min(count, Remaining());
    if (n != 0) {
        std::memcpy(out, bytes_.data() + pos_, n);
        pos_ += static_cast<int32_t>(n);
    }
    return n;
}

uint8_t CMsgBase::ReadByte() {
    if (Remaining() == 0) return 0;
    return bytes_[pos_++];
}

// The whole value in one read where the bytes are there; byte by byte at the
// end of the buffer, where the missing bytes read as zeros.
uint16_t CMsgBase::ReadWord() {
    if (Remaining() >= 2) {
        const uint8_t *p = bytes_.data() + pos_;
        pos_ += 2;
        return static_cast<uint16_t>(p[0] << 8 | p[1]);
    }
    const uint16_t high = ReadByte();
    return static_cast<uint16_t>(high << 8 | ReadByte());
}

uint32_t CMsgBase::ReadDword() {
    if (Remaining() >= 4) {
        const uint8_t *p = bytes_.data() + pos_;
        pos_ += 4;
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    const uint32_t high = ReadWord();
    return high << 16 | ReadWord();
}

uint8_t *CMsgBase::ReadBytes(uint32_t count) {
    if (count == 0) return nullptr;
    auto *block = static_cast<uint8_t *>(AllocBlock(count, nullptr));
    if (block == nullptr) ThrowOutOfMemory();
    TakeAvailable(count, block);  // the rest stays zero
    return block;
}

BSTR CMsgBase::ReadWordString(uint32_t count) {
    if (count == 0) return nullptr;
    BSTR text = ::SysAllocStringLen(nullptr, count);
    if (text == nullptr) ThrowOutOfMemory();
    // The units the buffer holds whole, in one pass; the rest as ReadWord
    // gives them (a last odd byte, then zeros).
    const uint32_t whole = std::min(count, Remaining() / 2);
    const uint8_t *p = bytes_.data() + (whole ? pos_ : 0);
    for (uint32_t i = 0; i < whole; ++i) text[i] = static_cast<wchar_t>(p[2 * i] << 8 | p[2 * i + 1]);
    pos_ += static_cast<int32_t>(2 * whole);
    for (uint32_t i = whole; i < count; ++i) text[i] = static_cast<wchar_t>(ReadWord());
    return text;
}

void CMsgBase::Skip(int32_t delta) {
    const int64_t pos = static_cast<int64_t>(pos_) + delta;
    pos_ = static_cast<int32_t>(std::clamp<int64_t>(pos, INT32_MIN, INT32_MAX));
}

// ---- CMessage -------------------------------------------------------------

void CMessage::Reset() {
    CMsgBase::Reset();
    resource_ = 0;
    messageType_ = 0;
    replyType_ = 0;
}

// ---- CSubBlock ------------------------------------------------------------

void CSubBlock::Reset() {
    CMsgBase::Reset();
    id_ = 0xFFFF;
    length_ = 0;
}

bool CSubBlock::Serialize(CMsgBase *target) {
    if (!IsValidPointer(target)) return false;
    // A length that does not fit its field would make the receiver read a
    // different sub-block than the one written.
    const uint64_t length = bytes_.size() + kHeaderSize;
    const uint64_t padded = (length + 3) & ~uint64_t{3};
    if (padded > 0xFFFFu) return false;
    bytes_.resize(bytes_.size() + static_cast<size_t>(padded - length));
    length_ = static_cast<uint16_t>(padded);

    target->bytes_.reserve(target->bytes_.size() + static_cast<size_t>(padded));
    target->WriteWord(id_);
    target->WriteWord(length_);
    target->WriteBytes(static_cast<uint32_t>(bytes_.size()), bytes_.data());
    return true;
}

bool CSubBlock::Parse(CMsgBase *source) {
    if (!IsValidPointer(source)) return false;
    const int32_t start = source->GetPos();
    id_ = source->ReadWord();
    length_ = source->ReadWord();

    // 16-bit arithmetic, as the length field: a length shorter than the
    // header claims a payload of nearly 64 KB, of which only what the source
    // holds is taken.
    const auto size = static_cast<uint16_t>(length_ - kHeaderSize);
    if (size == 0) return false;

    // Only the bytes the source holds are copied; the rest of the payload
    // would be zeros, which reads past the payload's end yield anyway.
    const size_t at = bytes_.size();
    const uint32_t held = std::min<uint32_t>(size, source->Remaining());
    Room(held);
    bytes_.resize(at + held);
    source->TakeAvailable(size, bytes_.data() + at);
    pos_ = 0;

    source->SetPos(start);
    source->Skip(length_);
    return true;
}

}  // namespace brim
