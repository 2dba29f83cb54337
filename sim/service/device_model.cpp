/*
 * Turns a parsed request into the reply the simulated phone gives, and builds the bodies of
 * indications the device sends on its own. AnswerRequest checks the resource and message types,
 * splits the body into sub-blocks and passes them to the answer function of that resource, which
 * checks for the sub-blocks it needs and fills a BodyBuilder from the profile values. A refused
 * request comes back as a failure code with an empty reply. Nothing is remembered between calls: a
 * notification registration is only reported in the outcome, and acting on it is up to the caller.
 */
#include "device_model.h"

#include <cstdio>
#include <vector>

namespace brimsim {
namespace {

Bytes Payload(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

// The first match wins, so a repeated id is ignored. The pointer leads into the vector and holds
// only while that vector is unchanged.
const SubBlock *Find(const std::vector<SubBlock> &blocks, uint16_t id) {
    for (const SubBlock &b : blocks)
        if (b.id == id) return &b;
    return nullptr;
}

// A missing sub-block and a short payload both read as 0, so callers need no length checks of
// their own.
uint8_t Byte(const SubBlock *b, size_t i) { return b && i < b->payload.size() ? b->payload[i] : 0; }

// High byte first, then padded to four bytes: 0x0128 becomes 01 28 00 00.
Bytes Word(uint16_t w) { return Payload({static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), 0, 0}); }

// The result sub-block (2) of resource 0x04 and, when the profile asks for
// it, the status sub-block (23).
void AddResult(BodyBuilder *body, const ServiceValues &v, uint8_t reference) {
    body->Add(2, Payload({reference, v.resultFlag, 0, 0}));
    // A status of 0 leaves sub-block 23 out altogether instead of sending one that holds 0.
    if (v.replyStatus != 0) body->Add(23, Payload({v.replyStatus, 0, 0, 0}));
}

// The count is in wchar_t units, not bytes, and has 16 bits, so a text must stay below 65536
// units.
Bytes TextWithWordCount(const std::wstring &text) {
    BeWriter w;
    w.U16(static_cast<uint16_t>(text.size()));
    w.Units(text);
    return w.bytes();
}

RequestOutcome Fail(HRESULT code) {
    RequestOutcome o;
    o.code = code;
    return o;
}

RequestOutcome Reply(const BodyBuilder &body) {
    RequestOutcome o;
    o.reply = body.Finish();
    return o;
}

RequestOutcome Answer06(const ServiceValues &v, uint16_t type, const std::vector<SubBlock> &blocks) {
    // A wrong message type is reported as unknown whatever the body holds; only type 2 can be a
    // bad request.
    if (type != 2 || !Find(blocks, 0)) return Fail(type == 2 ? kCodeBadRequest : kCodeUnknown);
    BodyBuilder body;
    body.Add(3, Word(v.statusFirst));
    body.Add(4, Word(v.statusSecond));
    return Reply(body);
}

RequestOutcome Answer04(const ServiceValues &v, uint16_t type, const std::vector<SubBlock> &blocks) {
    BodyBuilder body;
    switch (type) {
    case 8: {  // 0x401: reference and option in 8, the number in 6
        const SubBlock *head = Find(blocks, 8);
        // The number must be present but is not looked at: the result comes from the profile for
        // any number.
        if (!head || !Find(blocks, 6)) return Fail(kCodeBadRequest);
        AddResult(&body, v, Byte(head, 0));
        return Reply(body);
    }
    case 2:  // 0x402
    case 4: {  // 0x403
        const SubBlock *head = Find(blocks, 0);
        if (!head) return Fail(kCodeBadRequest);
        AddResult(&body, v, Byte(head, 0));
        return Reply(body);
    }
    case 6: {  // 0x404
        const SubBlock *head = Find(blocks, 3);
        if (!head) return Fail(kCodeBadRequest);
        AddResult(&body, v, Byte(head, 0));
        return Reply(body);
    }
    case 10: {  // 0x405: the device's own number
        BeWriter w;
        // Padding or cutting to exactly six bytes keeps the length byte at offset 6 and the text
        // at offset 8, whatever the profile supplies.
        for (size_t i = 0; i < 6; ++i) w.U8(i < v.numberInfo.size() ? v.numberInfo[i] : 0);
        w.U8(static_cast<uint8_t>(v.ownNumber.size()));
        w.U8(0);
        w.Units(v.ownNumber);
        body.Add(21, w.bytes());
        if (v.replyStatus != 0) body.Add(23, Payload({v.replyStatus, 0, 0, 0}));
        return Reply(body);
    }
    default:
        return Fail(kCodeUnknown);
    }
}

// Reply sub-block ids of request 0xB01 by wire selector (kind - 1).
constexpr uint16_t kValueBlocks[9] = {1, 2, 3, 4, 6, 7, 8, 9, 10};

// Selectors count from 0 and the fields from 1, so selector 4 writes words5 and bytes5. Answer0B
// has already refused selectors above 8, which would give an empty payload here.
Bytes ValuePayload(const ServiceValues &v, uint8_t selector) {
    BeWriter w;
    switch (selector) {
    case 0: return TextWithWordCount(v.text1);
    case 1:
        w.U8(static_cast<uint8_t>(v.bytes2.size()));
        w.Raw(v.bytes2);
        break;
    case 2: return TextWithWordCount(v.text3);
    case 3: return TextWithWordCount(v.text4);
    case 4:
        for (uint16_t x : v.words5) w.U16(x);
        w.U16(static_cast<uint16_t>(v.bytes5.size()));
        w.Raw(v.bytes5);
        break;
    case 5:
        w.U8(v.pair6[0]);
        w.U8(v.pair6[1]);
        break;
    case 6: w.U8(v.value7); break;
    case 7:
    case 8: {
        const uint16_t *words = selector == 7 ? v.words8 : v.words9;
        const std::wstring &text = selector == 7 ? v.text8 : v.text9;
        for (int i = 0; i < 3; ++i) w.U16(words[i]);
        w.U16(static_cast<uint16_t>(text.size()));
        w.Units(text);
        break;
    }
    }
    return w.bytes();
}

RequestOutcome Answer0B(const ServiceValues &v, uint16_t type, const std::vector<SubBlock> &blocks) {
    if (type == 0) {  // notification registration: u8 n, then n message types
        const SubBlock *list = Find(blocks, 0xFF);
        // The empty test must come first, because payload[0] and size() - 1 both need at least one
        // byte. The count may be lower than the bytes that follow, and the rest is then ignored,
        // but not higher: 03 01 02 announces three types, carries two and is refused.
        if (!list || list->payload.empty() || list->payload[0] > list->payload.size() - 1)
            return Fail(kCodeBadRequest);
        RequestOutcome o;
        o.registration = true;
        // Repeated types collapse in the set, and a count of 0 is accepted as an empty
        // registration.
        for (size_t i = 0; i < list->payload[0]; ++i) o.registeredTypes.insert(list->payload[1 + i]);
        BodyBuilder body;
        body.Add(0, Payload({1, 0, 0, 0}));
        o.reply = body.Finish();
        return o;
    }
    if (type != 4) return Fail(kCodeUnknown);
    const SubBlock *ask = Find(blocks, 5);
    if (!ask) return Fail(kCodeBadRequest);
    uint8_t selector = Byte(ask, 0);
    // Guards the lookup in kValueBlocks, which has nine entries.
    if (selector >= 9) return Fail(kCodeUnknown);
    BodyBuilder body;
    // The reply ids skip 5: selector 3 is answered in sub-block 4, but selector 4 in sub-block 6.
    body.Add(kValueBlocks[selector], ValuePayload(v, selector));
    return Reply(body);
}

RequestOutcome Answer0C(const ServiceValues &v, uint16_t type, const std::vector<SubBlock> &blocks) {
    if (type != 6 && type != 2) return Fail(kCodeUnknown);
    const SubBlock *text = Find(blocks, 2);
    if (!text || (type == 2 && !Find(blocks, 3))) return Fail(kCodeBadRequest);
    // The leading word, high byte first, is the only part of the text that matters: 01 2C reads as
    // 300. A 0 there gets status 0, anything else the profile's textStatus.
    uint16_t n = static_cast<uint16_t>(Byte(text, 0) << 8 | Byte(text, 1));
    BodyBuilder body;
    body.Add(0, Payload({n == 0 ? uint8_t{0} : v.textStatus, 0, 0, 0}));
    return Reply(body);
}

std::wstring Numbered(const wchar_t *prefix, unsigned n) {
    wchar_t buffer[64];
    swprintf(buffer, 64, L"%ls%u", prefix, n);
    return buffer;
}

// Everything derives from the index, so a list is the same each time it is asked for. Index 61
// gives second 1, minute 1, hour 9, day 6 and fourth number 1952. The remainders keep the stamp a
// valid date, with hours 8 to 19 and days 1 to 28.
Bytes ListEntry(uint32_t index, bool calls) {
    BeWriter w;
    w.U32(index + 1);                        // first number
    w.U8(calls ? 2 : 1);                     // first byte
    w.U8(static_cast<uint8_t>(index % 2));   // second byte
    // Part values 5 to 1, then part value 0: a time stamp, second first.
    w.U8(static_cast<uint8_t>(index % 60));  // second
    w.U8(static_cast<uint8_t>(index % 60));  // minute
    w.U8(static_cast<uint8_t>(8 + index % 12));  // hour
    w.U8(static_cast<uint8_t>(1 + index % 28));  // day
    w.U8(12);                                // month
    w.U16(2026);                             // year
    w.U32(100 + index);                      // second number
    w.U32(0x1000 + index);                   // third number
    w.U32(index * 32);                       // fourth number
    std::wstring first = Numbered(calls ? L"Call " : L"Contact ", index + 1);
    std::wstring second = Numbered(L"+4930555", 100 + index);
    // Both lengths precede both texts, so a reader needs the first length to find where the second
    // text starts.
    w.U16(static_cast<uint16_t>(first.size()));
    w.U16(static_cast<uint16_t>(second.size()));
    w.Units(first);
    w.Units(second);
    return w.bytes();
}

RequestOutcome Answer10(uint16_t type, ULONG entries, const std::vector<SubBlock> &blocks) {
    if (type != 2) return Fail(kCodeUnknown);
    bool calls = Find(blocks, 1) != nullptr;  // 0x1002 asks with sub-block 1, 0x1001 with none
    // With the leading sub-block 0 this makes at most 0xFFFF sub-blocks, the largest count that
    // fits 16 bits.
    if (entries > 0xFFFE) entries = 0xFFFE;
    BodyBuilder body;
    body.Add(0, Payload({1, 0, 0, 0}));
    for (ULONG i = 0; i < entries; ++i) body.Add(3, ListEntry(i, calls));
    return Reply(body);
}

}  // namespace

bool IsKnownResource(uint16_t resource) {
    return resource == 0x04 || resource == 0x06 || resource == 0x0B || resource == 0x0C || resource == 0x10;
}

bool IsIndicationId(uint32_t id) {
    for (uint32_t known : kIndicationIds)
        if (known == id) return true;
    return false;
}

RequestOutcome AnswerRequest(const ServiceValues &values, ULONG listEntries, uint16_t resource,
                             uint16_t messageType, uint16_t replyType, const Bytes &request) {
    // The sum is computed as int, so message type 0xFFFF has no matching reply type and is refused
    // rather than wrapping to 0.
    if (!IsKnownResource(resource) || replyType != messageType + 1) return Fail(kCodeUnknown);
    std::vector<SubBlock> blocks;
    if (!ParseBody(request, &blocks)) return Fail(kCodeBadRequest);
    switch (resource) {
    case 0x06: return Answer06(values, messageType, blocks);
    case 0x04: return Answer04(values, messageType, blocks);
    case 0x0B: return Answer0B(values, messageType, blocks);
    case 0x0C: return Answer0C(values, messageType, blocks);
    // Only 0x10 can get here, since IsKnownResource admits just five values. A resource added
    // there needs its own case above, or it would be answered as a list.
    default: return Answer10(messageType, listEntries, blocks);
    }
}

// The cases must stay in step with kIndicationIds, or IsIndicationId would accept an id that fails
// here. On false, *out is left untouched.
bool BuildNumberedIndication(const ServiceValues &v, uint32_t id, uint32_t seq, Bytes *out) {
    // Each indication carries as many low bytes of the sequence number as its field holds. For
    // 0x01020304, 0x6FE sends 01 02 03 04, 0xBFD sends 03 04 and 0x4FC sends only 04, so numbers
    // in the one-byte fields repeat after 256.
    const uint8_t b0 = static_cast<uint8_t>(seq >> 24), b1 = static_cast<uint8_t>(seq >> 16),
                  b2 = static_cast<uint8_t>(seq >> 8), b3 = static_cast<uint8_t>(seq);
    BodyBuilder body;
    BeWriter w;
    switch (id) {
    case 0x6FE: body.Add(1, Payload({b0, b1, b2, b3})); break;
    case 0x6FF:
        body.Add(0, Payload({v.indicationFirst, 0, 0, 0}));
        body.Add(6, Payload({v.indicationSecond, 0, 0, 0}));
        body.Add(7, Payload({b0, b1, b2, b3}));
        break;
    case 0xBFD: body.Add(7, Payload({b2, b3, 0, 0})); break;
    case 0xBFE: body.Add(8, Payload({b3, 0, 0, 0})); break;
    case 0xBFF:
        w.U16(static_cast<uint16_t>(seq));
        w.U16(v.indicationFirst);
        w.U16(v.indicationSecond);
        w.U16(static_cast<uint16_t>(v.indicationText.size()));
        w.Units(v.indicationText);
        body.Add(9, w.bytes());
        break;
    case 0x4F7:
        body.Add(22, Payload({b2, b3, 0, 0}));
        body.Add(23, Payload({0, 0, 0, 0}));
        break;
    case 0x4FA: {
        body.Add(8, Payload({b2, b3, 0, 0}));
        BeWriter text;
        text.U8(1);  // detail
        text.U8(static_cast<uint8_t>(v.indicationText.size()));
        text.Units(v.indicationText);
        body.Add(9, text.bytes());
        BeWriter number;
        number.U8(v.indicationNumberType);
        number.U8(2);  // detail
        number.U8(static_cast<uint8_t>(v.indicationNumber.size()));
        number.U8(0);
        number.Units(v.indicationNumber);
        body.Add(10, number.bytes());
        break;
    }
    case 0x4FC:
    case 0x4FD: body.Add(0, Payload({b3, 0, 0, 0})); break;
    case 0x4FE: body.Add(3, Payload({b2, b3, 0, 0})); break;
    // Same number and text as 0x4FA but with other headers: the number has no detail byte and no
    // zero after its length, and the text has its length first and then a zero. The two layouts
    // cannot share a writer as they stand.
    case 0x4FF: {
        body.Add(4, Payload({b0, b1, b2, b3}));
        BeWriter number;
        number.U8(v.indicationNumberType);
        number.U8(static_cast<uint8_t>(v.indicationNumber.size()));
        number.Units(v.indicationNumber);
        body.Add(6, number.bytes());
        BeWriter text;
        text.U8(static_cast<uint8_t>(v.indicationText.size()));
        text.U8(0);
        text.Units(v.indicationText);
        body.Add(5, text.bytes());
        break;
    }
    case 0x10FF: body.Add(4, Payload({b3, 0, 0, 0})); break;
    default: return false;
    }
    *out = body.Finish();
    return true;
}

}  // namespace brimsim
