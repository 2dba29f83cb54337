#include "messages.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace brimctl {

namespace {

using F = FieldType;
using O = OptionType;

Field Fld(const char *name, uint32_t offset, FieldType type, uint32_t aux = 0) {
    return Field{name, offset, type, aux, false};
}

std::vector<Message> Build() {
    const Option reference{"reference", 8, O::U8, false, "reference byte the reply gives back"};
    const std::vector<Field> referenceReply{Fld("reference", 8, F::U8), Fld("status", 10, F::Hex16)};
    Field callerNumber = Fld("number", 16, F::Bstr);
    callerNumber.callerFrees = true;

    return {
        // Resource 0x06
        {0x601, 16, true,
         {{"value", 8, O::U8, true, "request value"}},
         {Fld("firstReplyValue", 10, F::U16), Fld("secondReplyValue", 12, F::U16)}},
        {0x6FE, 8, false, {}, {}},
        {0x6FF, 16, false, {},
         {Fld("firstValue", 8, F::U8), Fld("secondValue", 9, F::U8), Fld("thirdValue", 12, F::U32)}},
        // Resource 0x0B
        {0xB01, 24, true,
         {{"kind", 8, O::U16, true, "kind of value asked for, 1 to 9"}},
         {Fld("kind", 8, F::U16), Fld("value", 16, F::KindValue, 8)}},
        {0xBFD, 12, false, {}, {Fld("firstValue", 8, F::U8), Fld("secondValue", 9, F::U8)}},
        {0xBFE, 12, false, {}, {Fld("value", 8, F::U8)}},
        {0xBFF, 24, false, {},
         {Fld("values", 8, F::U16Array, 3), Fld("text", 16, F::Bstr)}},
        // Resource 0x0C
        {0xC01, 16, true, {{"text", 8, O::Text, true, "text sent to the device"}}, {}},
        {0xC02, 24, true,
         {{"value", 8, O::U8, true, "value byte sent with the text"},
          {"text", 16, O::Text, true, "text sent to the device"}},
         {}},
        // Resource 0x04
        {0x401, 32, true,
         {{"reference", 24, O::U8, false, "reference byte the reply gives back"},
          {"option", 8, O::U8, false, "option byte"},
          {"number", 16, O::NumberItem, true, "number text"},
          {"number-type", 16, O::NumberType, false, "number type of the text (default 0x81)"}},
         {Fld("reference", 24, F::U8), Fld("status", 26, F::Hex16)}},
        {0x402, 12, true, {reference}, referenceReply},
        {0x403, 12, true, {reference}, referenceReply},
        {0x404, 12, true, {reference, {"option", 9, O::U8, false, "option byte"}}, referenceReply},
        {0x405, 32, true, {},
         {Fld("infoBytes", 8, F::Bytes, 6), callerNumber, Fld("status", 24, F::Hex16)}},
        {0x4FF, 40, false, {},
         {Fld("infoSize", 8, F::U32), Fld("infoBytes", 12, F::Bytes, 4), Fld("items", 24, F::TextItems, 16),
          Fld("status", 32, F::Hex16)}},
        {0x4F7, 8, false, {}, {}},
        {0x4FA, 40, false, {},
         {Fld("infoSize", 8, F::U32), Fld("infoBytes", 12, F::Bytes, 4),
          Fld("items", 24, F::TextItems, 16), Fld("status", 32, F::Hex16)}},
        {0x4FC, 12, false, {}, {Fld("value", 8, F::U8), Fld("status", 10, F::Hex16)}},
        {0x4FD, 12, false, {}, {Fld("value", 8, F::U8), Fld("status", 10, F::Hex16)}},
        {0x4FE, 12, false, {},
         {Fld("values", 8, F::U8Array, 2), Fld("status", 10, F::Hex16)}},
        // Resource 0x10
        {0x1001, 24, true, {}, {Fld("entryCount", 8, F::U32), Fld("entries", 16, F::ListEntries, 8)}},
        {0x1002, 24, true, {}, {Fld("entryCount", 8, F::U32), Fld("entries", 16, F::ListEntries, 8)}},
        {0x10FF, 16, false, {}, {Fld("value", 12, F::U8)}},
    };
}

}  // namespace

const std::vector<Message> &Catalogue() {
    static const std::vector<Message> messages = Build();
    return messages;
}

const Message *FindMessage(uint32_t id) {
    for (const Message &m : Catalogue())
        if (m.id == id) return &m;
    return nullptr;
}

bool ParseMessageId(const std::string &text, uint32_t *id) {
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    if (digits.empty() || digits.size() > 8) return false;
    for (char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    *id = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

std::string MessageIdText(uint32_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", id);
    return buf;
}

}  // namespace brimctl
