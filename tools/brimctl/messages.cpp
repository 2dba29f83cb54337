/*
 * Builds one constant table that describes the library's message records, and offers lookup by id
 * and conversion of ids to and from text. Sizes and offsets are taken from the structures in
 * brimapi.h at compile time, so generic code can fill or read a record by offset without knowing
 * its type. The table is built on the first call of Catalogue and then shared by everyone, and
 * FindMessage hands out pointers into it. ParseMessageId checks only the form of an id, so a
 * caller still has to look the result up to learn whether the message exists.
 */
#include "messages.h"

#include "brimapi.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace brimctl {

namespace {

using F = FieldType;
using O = OptionType;

// What aux means depends on the type: an element count for arrays, the offset of a count or kind
// member for the types that need one, and 0 where it is unused. callerFrees starts as false, so a
// field that differs has to be changed after this call.
Field Fld(const char *name, size_t offset, FieldType type, uint32_t aux = 0) {
    return Field{name, static_cast<uint32_t>(offset), type, aux, false};
}

// A field of record BRIMAPI_Msg<id>, named and placed as the header has it.
#define BRIMCTL_FIELD(id, member, type, ...) \
    Fld(#member, offsetof(BRIMAPI_Msg##id, member), type, ##__VA_ARGS__)
// Gives the offset alone, for options and for an aux value that points at another member of the
// same record.
#define BRIMCTL_AT(id, member) static_cast<uint32_t>(offsetof(BRIMAPI_Msg##id, member))
#define BRIMCTL_SIZE(id) static_cast<uint32_t>(sizeof(BRIMAPI_Msg##id))
// Works only on a real array member; on a pointer the division would give a wrong count.
#define BRIMCTL_COUNT(array) static_cast<uint32_t>(sizeof(array) / sizeof((array)[0]))

// Each entry lists id, size, whether it is a request, its options and its fields, in that order.
// An entry marked false has no options, since indications are only received. A new message needs
// its entry here, with the same id in the constant, the size and every field macro, because an
// offset taken from another record would still compile.
std::vector<Message> Build() {
    const char *referenceHelp = "reference byte the reply gives back";
    // Built apart from the table because it is the one field whose callerFrees flag is set.
    Field callerNumber = BRIMCTL_FIELD(0405, number, F::Bstr);
    callerNumber.callerFrees = true;  // 0x405 has no releaser: the string is the caller's
    // These null pointers are never followed: they appear only inside sizeof, which looks at the
    // type of its operand without evaluating it. They give BRIMCTL_COUNT an array member to
    // measure, so the counts follow the header.
    const BRIMAPI_Msg0405 *m0405 = nullptr;
    const BRIMAPI_Msg04FE *m04FE = nullptr;
    const BRIMAPI_Msg0BFF *m0BFF = nullptr;
    const BRIMAPI_Msg04FF *m04FF = nullptr;
    const BRIMAPI_Msg04FA *m04FA = nullptr;

    // Two options may share an offset: in 0x401 both "number" and "number-type" point at the
    // number member, because they fill parts of the same TextItem. For lists, aux is the offset of
    // the count, so the number of entries is read from the record itself. In 0xB01 aux leads to
    // the kind, which decides how the value is shaped.
    return {
        // Resource 0x06
        {BRIMAPI_MSG_0601, BRIMCTL_SIZE(0601), true,
         {{"value", BRIMCTL_AT(0601, requestValue), O::U8, true, "request value"}},
         {BRIMCTL_FIELD(0601, firstReplyValue, F::U16), BRIMCTL_FIELD(0601, secondReplyValue, F::U16)}},
        {BRIMAPI_MSG_06FE, BRIMCTL_SIZE(06FE), false, {}, {}},
        {BRIMAPI_MSG_06FF, BRIMCTL_SIZE(06FF), false, {},
         {BRIMCTL_FIELD(06FF, firstValue, F::U8), BRIMCTL_FIELD(06FF, secondValue, F::U8),
          BRIMCTL_FIELD(06FF, thirdValue, F::U32)}},
        // Resource 0x0B
        {BRIMAPI_MSG_0B01, BRIMCTL_SIZE(0B01), true,
         {{"kind", BRIMCTL_AT(0B01, kind), O::U16, true, "kind of value asked for, 1 to 9", 1, 9}},
         {BRIMCTL_FIELD(0B01, kind, F::U16), BRIMCTL_FIELD(0B01, value, F::KindValue, BRIMCTL_AT(0B01, kind))}},
        {BRIMAPI_MSG_0BFD, BRIMCTL_SIZE(0BFD), false, {},
         {BRIMCTL_FIELD(0BFD, firstValue, F::U8), BRIMCTL_FIELD(0BFD, secondValue, F::U8)}},
        {BRIMAPI_MSG_0BFE, BRIMCTL_SIZE(0BFE), false, {}, {BRIMCTL_FIELD(0BFE, value, F::U8)}},
        {BRIMAPI_MSG_0BFF, BRIMCTL_SIZE(0BFF), false, {},
         {BRIMCTL_FIELD(0BFF, values, F::U16Array, BRIMCTL_COUNT(m0BFF->values)),
          BRIMCTL_FIELD(0BFF, text, F::Bstr)}},
        // Resource 0x0C
        {BRIMAPI_MSG_0C01, BRIMCTL_SIZE(0C01), true,
         {{"text", BRIMCTL_AT(0C01, text), O::Text, true, "text sent to the device"}}, {}},
        {BRIMAPI_MSG_0C02, BRIMCTL_SIZE(0C02), true,
         {{"value", BRIMCTL_AT(0C02, value), O::U8, true, "value byte sent with the text"},
          {"text", BRIMCTL_AT(0C02, text), O::Text, true, "text sent to the device"}},
         {}},
        // Resource 0x04
        {BRIMAPI_MSG_0401, BRIMCTL_SIZE(0401), true,
         {{"reference", BRIMCTL_AT(0401, reference), O::U8, false, referenceHelp},
          {"option", BRIMCTL_AT(0401, option), O::U8, false, "option byte"},
          {"number", BRIMCTL_AT(0401, number), O::NumberItem, true, "number text"},
          {"number-type", BRIMCTL_AT(0401, number), O::NumberType, false, "number type (default 0x81)"}},
         {BRIMCTL_FIELD(0401, reference, F::U8), BRIMCTL_FIELD(0401, status, F::Hex16)}},
        {BRIMAPI_MSG_0402, BRIMCTL_SIZE(0402), true,
         {{"reference", BRIMCTL_AT(0402, reference), O::U8, false, referenceHelp}},
         {BRIMCTL_FIELD(0402, reference, F::U8), BRIMCTL_FIELD(0402, status, F::Hex16)}},
        {BRIMAPI_MSG_0403, BRIMCTL_SIZE(0403), true,
         {{"reference", BRIMCTL_AT(0403, reference), O::U8, false, referenceHelp}},
         {BRIMCTL_FIELD(0403, reference, F::U8), BRIMCTL_FIELD(0403, status, F::Hex16)}},
        {BRIMAPI_MSG_0404, BRIMCTL_SIZE(0404), true,
         {{"reference", BRIMCTL_AT(0404, reference), O::U8, false, referenceHelp},
          {"option", BRIMCTL_AT(0404, option), O::U8, false, "option byte"}},
         {BRIMCTL_FIELD(0404, reference, F::U8), BRIMCTL_FIELD(0404, status, F::Hex16)}},
        {BRIMAPI_MSG_0405, BRIMCTL_SIZE(0405), true, {},
         {BRIMCTL_FIELD(0405, infoBytes, F::Bytes, BRIMCTL_COUNT(m0405->infoBytes)), callerNumber,
          BRIMCTL_FIELD(0405, status, F::Hex16)}},
        {BRIMAPI_MSG_04FF, BRIMCTL_SIZE(04FF), false, {},
         {BRIMCTL_FIELD(04FF, infoSize, F::U32),
          BRIMCTL_FIELD(04FF, infoBytes, F::Bytes, BRIMCTL_COUNT(m04FF->infoBytes)),
          BRIMCTL_FIELD(04FF, items, F::TextItems, BRIMCTL_AT(04FF, itemCount)),
          BRIMCTL_FIELD(04FF, status, F::Hex16)}},
        {BRIMAPI_MSG_04F7, BRIMCTL_SIZE(04F7), false, {}, {}},
        {BRIMAPI_MSG_04FA, BRIMCTL_SIZE(04FA), false, {},
         {BRIMCTL_FIELD(04FA, infoSize, F::U32),
          BRIMCTL_FIELD(04FA, infoBytes, F::Bytes, BRIMCTL_COUNT(m04FA->infoBytes)),
          BRIMCTL_FIELD(04FA, items, F::TextItems, BRIMCTL_AT(04FA, itemCount)),
          BRIMCTL_FIELD(04FA, status, F::Hex16)}},
        {BRIMAPI_MSG_04FC, BRIMCTL_SIZE(04FC), false, {},
         {BRIMCTL_FIELD(04FC, value, F::U8), BRIMCTL_FIELD(04FC, status, F::Hex16)}},
        {BRIMAPI_MSG_04FD, BRIMCTL_SIZE(04FD), false, {},
         {BRIMCTL_FIELD(04FD, value, F::U8), BRIMCTL_FIELD(04FD, status, F::Hex16)}},
        {BRIMAPI_MSG_04FE, BRIMCTL_SIZE(04FE), false, {},
         {BRIMCTL_FIELD(04FE, values, F::U8Array, BRIMCTL_COUNT(m04FE->values)),
          BRIMCTL_FIELD(04FE, status, F::Hex16)}},
        // Resource 0x10
        {BRIMAPI_MSG_1001, BRIMCTL_SIZE(1001), true, {},
         {BRIMCTL_FIELD(1001, entryCount, F::U32),
          BRIMCTL_FIELD(1001, entries, F::ListEntries, BRIMCTL_AT(1001, entryCount))}},
        {BRIMAPI_MSG_1002, BRIMCTL_SIZE(1002), true, {},
         {BRIMCTL_FIELD(1002, entryCount, F::U32),
          BRIMCTL_FIELD(1002, entries, F::ListEntries, BRIMCTL_AT(1002, entryCount))}},
        {BRIMAPI_MSG_10FF, BRIMCTL_SIZE(10FF), false, {}, {BRIMCTL_FIELD(10FF, value, F::U8)}},
    };
}

}  // namespace

const std::vector<Message> &Catalogue() {
    // A local static is initialised once, even if several threads arrive together, and lives until
    // the program ends, so references and pointers into it stay valid.
    static const std::vector<Message> messages = Build();
    return messages;
}

const Message *FindMessage(uint32_t id) {
    for (const Message &m : Catalogue())
        if (m.id == id) return &m;
    // An id that is well formed but not in the table ends here, so callers must test for null.
    return nullptr;
}

// *id is written only on success; after false it keeps its old value. Leading zeros do not matter:
// "0x0402" loses its prefix, "0402" passes the checks and the result is 0x402.
bool ParseMessageId(const std::string &text, uint32_t *id) {
    std::string digits = text;
    // The prefix is removed only when something follows it. A bare "0x" stays whole and is then
    // refused for its "x".
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    // Eight hex digits are the most that fit in 32 bits, so the conversion below cannot overflow.
    if (digits.empty() || digits.size() > 8) return false;
    // strtoul alone would accept a sign or leading spaces and stop quietly at the first bad
    // character, so each character is checked first. The cast is needed because isxdigit is
    // undefined for negative char values.
    for (char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    *id = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

std::string MessageIdText(uint32_t id) {
    char buf[16];
    // No padding is applied, so 0x0B01 comes out as "0xB01". The longest result is ten characters
    // and the terminator, which fits the buffer.
    std::snprintf(buf, sizeof buf, "0x%X", id);
    return buf;
}

}  // namespace brimctl
