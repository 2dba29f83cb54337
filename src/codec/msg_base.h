// The message buffer and its sub-blocks.
//
// A message body is a big-endian count word followed by that many sub-blocks;
// each sub-block is an id, a length (the whole sub-block, header and padding
// counted) and a payload padded with zeros to a multiple of 4. CMsgBase holds
// bytes with a read position and big-endian readers and writers; CMessage is a
// whole message (resource, message type, reply message type and body);
// CSubBlock is one sub-block's payload with its header format.
//
// Reads never fail: past the end they yield zeros and leave the position
// alone, so a short payload reads as zeros for its missing fields. Writes and
// the allocating reads raise the library's out-of-memory failure
// (ThrowOutOfMemory, common/result.h) when memory runs out.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>

#include "codec/byte_buffer.h"
#include "common/result.h"

namespace brim {

class CMsgBase {
public:
    CMsgBase() = default;
    virtual ~CMsgBase() = default;
    CMsgBase(const CMsgBase &) = delete;
    CMsgBase &operator=(const CMsgBase &) = delete;

    // Empties the bytes and sets the read position to 0.
    virtual void Reset();

    void WriteByte(uint8_t value) {
        Room(1);
        bytes_.push_back(value);
    }
    void WriteWord(uint16_t value);
    void WriteBytes(uint32_t count, const void *bytes);
    // Appends the units before the terminator, high byte first; null appends
    // nothing. Neither a count nor a terminator is written.
    void WriteString(const wchar_t *text);

    uint8_t ReadByte();
    uint16_t ReadWord();
    uint32_t ReadDword();
    // A new zeroed process-heap block of count bytes filled from the read
    // position (AllocBlock; the receiver frees it with FreeBlock); null for 0.
    uint8_t *ReadBytes(uint32_t count);
    // A new BSTR of count units, each read with ReadWord; null for 0.
    BSTR ReadWordString(uint32_t count);

    int32_t GetPos() const { return pos_; }
    void SetPos(int32_t pos) { pos_ = pos; }
    void Skip(int32_t delta);

    uint64_t GetSize() const { return bytes_.size(); }
    const uint8_t *GetData() const { return bytes_.data(); }

protected:
    friend class CSubBlock;  // parses straight out of another buffer

    // Makes room for extra more bytes (doubling past the inline store).
    void Room(size_t extra);

    // Bytes that can still be read from the position (0 when it is past the
    // end or negative).
    uint32_t Remaining() const;
    // Copies up to count bytes from the position into out and advances past
    // those; returns how many were copied.
    uint32_t TakeAvailable(uint32_t count, uint8_t *out);

    ByteBuffer bytes_;
    int32_t pos_ = 0;
};

class CMessage : public CMsgBase {
public:
    // Empties the body and zeroes the resource and both message types.
    void Reset() override;

    void SetResource(uint8_t resource) { resource_ = resource; }
    uint8_t GetResource() const { return resource_; }
    void SetMessageType(uint8_t type) { messageType_ = type; }
    uint8_t GetMessageType() const { return messageType_; }
    void SetReplyType(uint8_t type) { replyType_ = type; }
    uint8_t GetReplyType() const { return replyType_; }

    // Reserves room for a body of the given size (a hint, nothing else).
    void Reserve(size_t size) { bytes_.reserve(size); }

private:
    uint8_t resource_ = 0;
    uint8_t messageType_ = 0;
    uint8_t replyType_ = 0;
};

// Every sub-block this library reads or writes has one header: a 2-byte id
// and a 2-byte length, with no filler between them.
class CSubBlock : public CMsgBase {
public:
    static constexpr uint16_t kHeaderSize = 4;

    // Empties the payload, id 0xFFFF, length 0.
    void Reset() override;

    void SetId(uint16_t id) { id_ = id; }
    uint16_t GetId() const { return id_; }
    uint16_t GetLength() const { return length_; }

    // Pads the payload to make the whole sub-block a multiple of 4 (the
    // padding stays in the payload) and appends header and payload to the
    // target. False for a null target or a sub-block too long for its length
    // field (the target is then left as it was).
    bool Serialize(CMsgBase *target);

    // Reads one sub-block at the source's read position, appending its payload
    // to this one's, and moves the source to the sub-block's start plus its
    // length. False for a null source or an empty payload (the source then
    // stands after the header). Payload bytes beyond the source's end are not
    // held; they read as zeros all the same.
    bool Parse(CMsgBase *source);

private:
    uint16_t id_ = 0xFFFF;
    uint16_t length_ = 0;
};

}  // namespace brim
