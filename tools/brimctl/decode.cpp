/*
 * Turns binary records into printable values by walking the field list the message catalogue holds
 * for each id. DecodeFields and DecodeIndication call FieldValue for each field, which reads at
 * the field's offset and passes strings, item lists and kind-dependent values to the helpers above
 * it. The results are built from what the record and its pointers hold at that moment, so both
 * must stay valid during the call. Nothing here frees the record or its strings.
 */
#include "decode.h"

#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>

namespace brimctl {

namespace {

// Copies the bytes out instead of casting the pointer, so the offset need not be aligned for T. T
// must be trivially copyable, and the caller vouches for the offset.
template <class T>
T Get(const void *base, uint32_t offset) {
    T value;
    std::memcpy(&value, static_cast<const char *>(base) + offset, sizeof value);
    return value;
}

// The length comes from the BSTR's own prefix, so a zero character inside the text does not end
// it. A null BSTR prints as null, not as empty text.
Value BstrValue(BSTR text) {
    if (!text) return Value::Null();
    return Value::Text(Utf8(text, SysStringLen(text)));
}

// A null pointer gives null whatever the count; a valid pointer with count 0 gives empty text.
Value BytesValue(const void *bytes, size_t count) {
    if (!bytes) return Value::Null();
    return Value::Text(HexBytes(static_cast<const uint8_t *>(bytes), count));
}

Value TextItemValue(const TextItem &item) {
    Value v = Value::Object();
    v.Add("kind", Value::Number(item.kind));
    v.Add("numberType", Value::Hex(item.numberType, 2));
    v.Add("detail", Value::Hex(item.detail, 2));
    v.Add("text", BstrValue(item.text));
    return v;
}

Value ListEntryValue(const ListEntry &entry) {
    Value v = Value::Object();
    v.Add("firstNumber", Value::Number(entry.firstNumber));
    v.Add("firstByte", Value::Number(entry.firstByte));
    v.Add("secondByte", Value::Number(entry.secondByte));
    v.Add("secondNumber", Value::Number(entry.secondNumber));
    v.Add("thirdNumber", Value::Number(entry.thirdNumber));
    v.Add("fourthNumber", Value::Number(entry.fourthNumber));
    v.Add("firstText", BstrValue(entry.firstText));
    v.Add("secondText", BstrValue(entry.secondText));
    v.Add("partValue0", Value::Number(entry.partValue0));
    Value parts = Value::Array();
    for (uint8_t part : entry.partValues) parts.Push(Value::Number(part));
    v.Add("partValues", parts);
    return v;
}

// Taking the array by reference keeps its length N in the type, so no separate count can disagree
// with it.
template <class T, size_t N>
Value Numbers(const T (&values)[N]) {
    Value array = Value::Array();
    for (T value : values) array.Push(Value::Number(value));
    return array;
}

// The value of record 0xB01; its form follows the kind.
Value KindValue(uint16_t kind, BRIMAPI_B01_Value value) {
    // One null test here covers all kinds, so the cases below can follow their pointers without
    // testing again.
    if (!value.any) return Value::Null();
    Value v = Value::Object();
    switch (kind) {
    case 1:
    case 3:
    case 4:
        return BstrValue(value.text);
    case 2:
        // The count is printed even where the bytes pointer is null and the bytes print as null.
        v.Add("count", Value::Number(value.byteBlock->count));
        v.Add("bytes", BytesValue(value.byteBlock->bytes, value.byteBlock->count));
        return v;
    case 5:
        v.Add("words", Numbers(value.wordsBlock->words));
        v.Add("count", Value::Number(value.wordsBlock->count));
        v.Add("bytes", BytesValue(value.wordsBlock->bytes, value.wordsBlock->count));
        return v;
    case 6:
        v.Add("firstValue", Value::Number(value.pairBlock->firstValue));
        v.Add("secondValue", Value::Number(value.pairBlock->secondValue));
        return v;
    case 7:
        v.Add("value", Value::Number(value.byteValue->value));
        return v;
    case 8:
    case 9:
        v.Add("values", Numbers(value.textBlock->values));
        v.Add("text", BstrValue(value.textBlock->text));
        return v;
    // For another kind the form behind the pointer is unknown, so it is not followed.
    default:
        return Value::Null();
    }
}

// The meaning of aux depends on the type: the number of elements for the arrays, the number of
// bytes for Bytes, the offset of the count for TextItems and ListEntries, and the offset of the
// kind for KindValue.
Value FieldValue(const Field &field, const void *record) {
    switch (field.type) {
    case FieldType::U8: return Value::Number(Get<uint8_t>(record, field.offset));
    case FieldType::U16: return Value::Number(Get<uint16_t>(record, field.offset));
    case FieldType::U32: return Value::Number(Get<uint32_t>(record, field.offset));
    case FieldType::Hex8: return Value::Hex(Get<uint8_t>(record, field.offset), 2);
    case FieldType::Hex16: return Value::Hex(Get<uint16_t>(record, field.offset), 4);
    case FieldType::Hex32: return Value::Hex(Get<uint32_t>(record, field.offset), 8);
    case FieldType::U8Array:
    case FieldType::U16Array: {
        // A U16Array at offset 8 with aux 3 reads offsets 8, 10 and 12; a U8Array there reads 8, 9
        // and 10.
        Value items = Value::Array();
        uint32_t width = field.type == FieldType::U8Array ? 1 : 2;
        for (uint32_t i = 0; i < field.aux; ++i)
            items.Push(Value::Number(width == 1 ? Get<uint8_t>(record, field.offset + i)
                                                : Get<uint16_t>(record, field.offset + 2 * i)));
        return items;
    }
    case FieldType::Bytes:
        // These bytes lie inside the record itself, so their address is computed, not loaded from
        // the record.
        return BytesValue(static_cast<const char *>(record) + field.offset, field.aux);
    case FieldType::Bstr: return BstrValue(Get<BSTR>(record, field.offset));
    case FieldType::TextItems: {
        Value items = Value::Array();
        // The record holds a pointer to the items, and their 16-bit count sits in another field. A
        // null pointer gives an empty array even if the count is not zero.
        const char *array = Get<const char *>(record, field.offset);
        uint16_t count = Get<uint16_t>(record, field.aux);
        for (uint16_t i = 0; array && i < count; ++i)
            items.Push(TextItemValue(reinterpret_cast<const TextItem *>(array)[i]));
        return items;
    }
    case FieldType::ListEntries: {
        Value entries = Value::Array();
        const char *array = Get<const char *>(record, field.offset);
        // Same scheme as the text items, but this count is 32 bits wide.
        uint32_t count = Get<uint32_t>(record, field.aux);
        for (uint32_t i = 0; array && i < count; ++i)
            entries.Push(ListEntryValue(reinterpret_cast<const ListEntry *>(array)[i]));
        return entries;
    }
    case FieldType::KindValue:
        // The kind must be read along with the value, because it alone tells how the value's
        // pointer is to be used.
        return KindValue(Get<uint16_t>(record, field.aux), Get<BRIMAPI_B01_Value>(record, field.offset));
    }
    return Value::Null();
}

}  // namespace

std::string HexBytes(const uint8_t *bytes, size_t count) {
    std::string out;
    // Room for the longest piece: a space, two digits and the terminating zero.
    char buf[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

// Reads without checking id or size, so the caller must pass a record laid out as message
// describes.
Value DecodeFields(const Message &message, const void *record) {
    Value v = Value::Object();
    for (const Field &field : message.fields) v.Add(field.name, FieldValue(field, record));
    return v;
}

Value DecodeIndication(const RecordHeader *record) {
    Value v = Value::Object();
    v.Add("id", Value::Text(MessageIdText(record->id)));
    v.Add("size", Value::Number(record->size));
    const Message *message = FindMessage(record->id);
    // The offsets hold only for the size the catalogue gives. A record of another size, or one
    // whose id belongs to a request, shows just its id and size, so no field is read past its end.
    if (message && !message->request && record->size == message->size)
        for (const Field &field : message->fields) v.Add(field.name, FieldValue(field, record));
    return v;
}

}  // namespace brimctl
