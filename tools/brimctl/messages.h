// The catalogue of the library's 23 messages as brimctl sees them: each
// record's size, the options that fill a request and the fields a reply or an
// indication carries, by name and place in the record. One table drives the
// request builder, the record printer and the usage text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brimctl {

enum class FieldType {
    U8,
    U16,
    U32,
    Hex8,
    Hex16,
    Hex32,
    U8Array,      // aux: element count
    U16Array,     // aux: element count
    Bytes,        // aux: byte count, printed as "01 02 ..."
    Bstr,         // a BSTR field
    TextItems,    // pointer to an array of TextItem; aux: offset of the u16 count
    ListEntries,  // pointer to an array of ListEntry; aux: offset of the u32 count
    KindValue,    // the value of record 0xB01, shaped by the u16 kind at aux
};

struct Field {
    const char *name;
    uint32_t offset;
    FieldType type;
    uint32_t aux;
    // The library leaves this string to the caller (no releaser frees it).
    bool callerFrees;
};

enum class OptionType {
    U8,
    U16,
    Text,        // a pointer to a NUL-terminated wide string
    NumberItem,  // a pointer to a TextItem on the process heap holding a BSTR
    NumberType,  // the number type byte of that TextItem
};

struct Option {
    const char *name;  // without the leading "--"
    uint32_t offset;
    OptionType type;
    bool required;
    const char *help;
    // Values outside [minimum, maximum] are refused before anything is sent
    // (maximum 0: the field's whole range).
    uint32_t minimum = 0;
    uint32_t maximum = 0;
};

struct Message {
    uint32_t id;
    uint32_t size;
    bool request;
    std::vector<Option> options;  // requests only
    std::vector<Field> fields;    // reply fields of a request, or the indication's fields
};

const std::vector<Message> &Catalogue();
// The message of this id, or nullptr.
const Message *FindMessage(uint32_t id);
// Parses a message id as hex, with or without 0x ("0x402", "402", "0x0BFD").
bool ParseMessageId(const std::string &text, uint32_t *id);
std::string MessageIdText(uint32_t id);  // "0x402"

}  // namespace brimctl
