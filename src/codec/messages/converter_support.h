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

// Starts a sub-block in the library's one wire format: 2-byte id, no filler,
// 2-byte length.
inline void StartSubBlock(CSubBlock &block, uint16_t id) {
    block.Reset();
    block.SetFormat(2, 1, 2, 0);
    block.SetId(id);
}

// Appends a finished sub-block; one too long for its length field raises
// BRIMAPI_E_INVALID_PARAMETER (it could not be read back as written).
inline void AppendSubBlock(CMessage &message, CSubBlock &block) {
    THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, !block.Serialize(&message));
}

// The header of a sub-block in the library's wire format: id and length.
constexpr uint16_t kSubBlockHeaderSize = 4;

// The count word of a body followed by that many sub-blocks, each parsed into
// a CSubBlock and handed to handler(block); ids the handler does not know it
// passes over. A sub-block whose length is shorter than its own header (0 past
// the end of the body among them) is handed over once and ends the walk: the
// next one would start inside this header, so a body of n bytes would give up
// to n overlapping sub-blocks, each one a record entry to allocate.
template <class Handler>
void ForEachSubBlock(CMessage &message, Handler &&handler) {
    CSubBlock block;
    const uint16_t count = message.ReadWord();
    for (uint32_t i = 0; i < count; ++i) {
        StartSubBlock(block, 0xFFFF);
        block.Parse(&message);
        handler(block);
        if (block.GetLength() < kSubBlockHeaderSize) break;
    }
}

// Counts the sub-blocks of a body with the given id, walking them as
// ForEachSubBlock does but reading headers only: a converter sizes what it
// allocates by what the body holds. The message's position is left as it was.
inline uint32_t CountSubBlocks(CMessage &message, uint16_t id) {
    const int32_t start = message.GetPos();
    uint32_t found = 0;
    const uint16_t count = message.ReadWord();
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t at = message.GetPos();
        const uint16_t blockId = message.ReadWord();
        const uint16_t length = message.ReadWord();
        if (blockId == id) ++found;
        if (length < kSubBlockHeaderSize) break;
        message.SetPos(at);
        message.Skip(length);
    }
    message.SetPos(start);
    return found;
}

// A text of the given number of UTF-16 units read from the position, cut to
// the units the buffer still holds (a last odd byte counts as a unit whose low
// byte is 0). Reading past the end would give only zero units, which every
// record copy of a text drops at its first NUL anyway; allocating them would
// let a few bytes claim 128 KB each. Null for 0 units; an empty string when
// units are claimed but none are held.
// Bytes that can still be read from the position.
inline uint64_t HeldBytes(const CMsgBase &source) {
    const int32_t pos = source.GetPos();
    const uint64_t size = source.GetSize();
    return pos < 0 || static_cast<uint64_t>(pos) >= size ? 0 : size - static_cast<uint64_t>(pos);
}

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

// As ForEachSubBlock, for the first sub-block alone.
template <class Handler>
void ForFirstSubBlock(CMessage &message, Handler &&handler) {
    if (message.ReadWord() == 0) return;
    CSubBlock block;
    StartSubBlock(block, 0xFFFF);
    block.Parse(&message);
    handler(block);
}

// The same walk for converters that read a sub-block's fields straight from
// the message: handler(id) is called with the message positioned after the
// sub-block's 4-byte header; the walk goes on at the sub-block's start plus
// its length, whatever the handler read.
template <class Handler>
void ForEachRawSubBlock(CMessage &message, Handler &&handler) {
    const uint16_t count = message.ReadWord();
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t start = message.GetPos();
        const uint16_t id = message.ReadWord();
        const uint16_t length = message.ReadWord();
        handler(id);
        message.SetPos(start);
        message.Skip(length);
        if (length == 0) break;
    }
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
