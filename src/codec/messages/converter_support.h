// What every converter shares: the record checks at its start, the
// sub-block loops over a body, and the result that several sub-blocks may set.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "brimapi.h"
#include "codec/msg_base.h"
#include "codec/record_memory.h"
#include "common/result.h"
#include "common/validate.h"

namespace brim::codec {

// The caller's request record held by the slot, readable for its whole size.
// An unreadable slot or record raises BRIMAPI_E_UNEXPECTED (what a fault on it
// would give, without leaving a fault to unwind); a size field other than the
// record's raises BRIMAPI_E_INVALID_PARAMETER.
template <class Record>
const Record *RequestRecord(void **slot) {
    THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !IsReadable(slot, sizeof(*slot)));
    const auto *record = static_cast<const Record *>(*slot);
    THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !IsReadable(record, sizeof(RecordHeader)));
    THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, record->header.size != sizeof(Record));
    THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !IsReadable(record, sizeof(Record)));
    return record;
}

// The caller's record that receives a reply: readable and writable for the
// record's size, else BRIMAPI_E_UNEXPECTED. The size field is not looked at
// (the request converter checked it before anything was sent).
template <class Record>
Record *ReplyRecord(void **slot) {
    THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !IsReadable(slot, sizeof(*slot)));
    auto *record = static_cast<Record *>(*slot);
    THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !IsWritable(record, sizeof(Record)));
    return record;
}

// Allocates a zeroed indication record, stores it in the slot and sets its
// size and id, before anything of the body is read.
template <class Record>
Record *NewIndicationRecord(void **slot, uint32_t id) {
    THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !IsWritable(slot, sizeof(*slot)));
    auto *record = static_cast<Record *>(AllocBlock(sizeof(Record), nullptr));
    if (record == nullptr) ThrowOutOfMemory();
    *slot = record;
    record->header.size = sizeof(Record);
    record->header.id = id;
    return record;
}

// The record a releaser may work on: non-null, readable and writable, with
// the record's size in its size field; otherwise null (nothing to release).
template <class Record>
Record *ReleasableRecord(void *pointer) {
    auto *record = static_cast<Record *>(pointer);
    if (!IsReadable(record, sizeof(RecordHeader)) || record->header.size != sizeof(Record) ||
        !IsWritable(record, sizeof(Record))) {
        return nullptr;
    }
    return record;
}

// A message type other than the converter's own raises
// BRIMAPI_E_INVALID_PARAMETER.
inline void RequireMessageType(const CMessage &message, uint8_t type) {
    THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, message.GetMessageType() != type);
}

inline void SetHeader(CMessage &message, uint8_t resource, uint8_t type, uint8_t replyType) {
    message.SetResource(resource);
    message.SetMessageType(type);
    message.SetReplyType(replyType);
}

// Starts a sub-block with the given id and an empty payload.
inline void StartSubBlock(CSubBlock &block, uint16_t id) {
    block.Reset();
    block.SetId(id);
}

// Appends a finished sub-block; one too long for its length field raises
// BRIMAPI_E_INVALID_PARAMETER (it could not be read back as written).
inline void AppendSubBlock(CMessage &message, CSubBlock &block) {
    THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, !block.Serialize(&message));
}

// Bytes that can still be read from the position.
inline uint64_t HeldBytes(const CMsgBase &source) {
    const int32_t pos = source.GetPos();
    const uint64_t size = source.GetSize();
    return pos < 0 || static_cast<uint64_t>(pos) >= size ? 0 : size - static_cast<uint64_t>(pos);
}

// The one walk over a body that every converter's loop follows: the count
// word, then up to that many (and at most limit) sub-blocks, each starting
// where the previous one's length ends. visit(start) reads the sub-block
// at the position and returns its length field.
//
// The walk stops before a sub-block whose header the body no longer holds
// whole: reads past the end give zeros, and a count larger than the body
// would otherwise hand over sub-blocks of id 0 that were never sent. It stops
// after a sub-block whose length is shorter than its own header: the next one
// would start inside this header, so a body of n bytes could give up to n
// overlapping sub-blocks, each read as a field or a record entry.
template <class Visit>
void WalkSubBlocks(CMessage &message, Visit &&visit, uint32_t limit = 0xFFFF) {
    const uint32_t count = std::min<uint32_t>(message.ReadWord(), limit);
    for (uint32_t i = 0; i < count && HeldBytes(message) >= CSubBlock::kHeaderSize; ++i) {
        const int32_t start = message.GetPos();
        const uint16_t length = visit();
        message.SetPos(start);
        message.Skip(length);
        if (length < CSubBlock::kHeaderSize) break;
    }
}

// Each sub-block of the walk parsed into a CSubBlock and handed to
// handler(block); ids the handler does not know it passes over.
template <class Handler>
void ForEachSubBlock(CMessage &message, Handler &&handler, uint32_t limit = 0xFFFF) {
    CSubBlock block;
    WalkSubBlocks(
        message,
        [&] {
            block.Reset();
            block.Parse(&message);
            handler(block);
            return block.GetLength();
        },
        limit);
}

// As ForEachSubBlock, for the first sub-block alone.
template <class Handler>
void ForFirstSubBlock(CMessage &message, Handler &&handler) {
    ForEachSubBlock(message, handler, 1);
}

// For converters that read a sub-block's fields straight from the message:
// handler(id) is called with the message positioned after the sub-block's
// header; the walk goes on at the sub-block's start plus its length, whatever
// the handler read.
template <class Handler>
void ForEachRawSubBlock(CMessage &message, Handler &&handler) {
    WalkSubBlocks(message, [&] {
        const uint16_t id = message.ReadWord();
        const uint16_t length = message.ReadWord();
        handler(id);
        return length;
    });
}

// Counts the sub-blocks of a body with the given id, walking them as the
// loops above do but reading headers only: a converter sizes what it
// allocates by what the body holds. The message's position is left as it was.
inline uint32_t CountSubBlocks(CMessage &message, uint16_t id) {
    const int32_t start = message.GetPos();
    uint32_t found = 0;
    WalkSubBlocks(message, [&] {
        if (message.ReadWord() == id) ++found;
        return message.ReadWord();
    });
    message.SetPos(start);
    return found;
}

// A text of the given number of UTF-16 units read from the position, cut to
// the units the buffer still holds (a last odd byte counts as a unit whose low
// byte is 0). Reading past the end would give only zero units, which every
// record copy of a text drops at its first NUL anyway; allocating them would
// let a few bytes claim 128 KB each. Null for 0 units; an empty string when
// units are claimed but none are held.
inline BSTR ReadHeldText(CMsgBase &source, uint32_t units) {
    if (units == 0) return nullptr;
    const uint64_t held = HeldBytes(source);
    const auto take = static_cast<uint32_t>(std::min<uint64_t>(units, (held + 1) / 2));
    if (take == 0) {
        BSTR empty = ::SysAllocStringLen(nullptr, 0);
        if (empty == nullptr) ThrowOutOfMemory();
        return empty;
    }
    return source.ReadWordString(take);
}

// A block of count bytes from the position (null for 0), cut to the bytes the
// buffer holds; count becomes the number taken, so the record's count always
// describes its block.
template <class Count>
uint8_t *ReadHeldBytes(CMsgBase &source, Count &count) {
    count = static_cast<Count>(std::min<uint64_t>(count, HeldBytes(source)));
    return source.ReadBytes(count);
}

// The result of a conversion that several sub-blocks contribute to: a later
// success does not erase an earlier failure; of two failures the later stands.
class ConversionResult {
public:
    void Note(HRESULT hr) {
        if (FAILED(hr)) hr_ = hr;
    }
    HRESULT Get() const { return hr_; }

private:
    HRESULT hr_ = S_OK;
};

}  // namespace brim::codec
