#include "trace.h"

#include "decode.h"

namespace brimctl {

namespace {

uint16_t Word(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

Value SplitBody(const std::vector<uint8_t> &body) {
    Value v = Value::Object();
    v.Add("hex", Value::Text(HexBytes(body.data(), body.size())));
    if (body.size() < 2) return v;
    uint16_t count = Word(body, 0);
    v.Add("count", Value::Number(count));
    Value blocks = Value::Array();
    size_t at = 2;
    for (uint16_t i = 0; i < count && at + 4 <= body.size(); ++i) {
        uint16_t id = Word(body, at), length = Word(body, at + 2);
        // A length that cannot hold its own header, or runs past the body,
        // ends the split; the rest shows as trailing bytes.
        if (length < 4 || at + length > body.size()) break;
        Value block = Value::Object();
        block.Add("id", Value::Hex(id, 4));
        block.Add("length", Value::Number(length));
        block.Add("payload", Value::Text(HexBytes(body.data() + at + 4, length - 4u)));
        blocks.Push(block);
        at += length;
    }
    v.Add("sub_blocks", blocks);
    if (at < body.size()) v.Add("trailing", Value::Text(HexBytes(body.data() + at, body.size() - at)));
    return v;
}

Value TraceValue(const WireBody &wire) {
    Value v = Value::Object();
    v.Add("direction", Value::Text(wire.direction));
    v.Add("resource", Value::Hex(wire.resource, 2));
    v.Add("message_type", Value::Hex(wire.messageType, 2));
    v.Add("body", SplitBody(wire.body));
    return v;
}

}  // namespace brimctl
