#include "decode.h"

#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>

namespace brimctl {

namespace {

template <class T>
T Get(const void *base, uint32_t offset) {
    T value;
    std::memcpy(&value, static_cast<const char *>(base) + offset, sizeof value);
    return value;
}

Value BstrValue(BSTR text) {
    if (!text) return Value::Null();
    return Value::Text(Utf8(text, SysStringLen(text)));
}

Value BytesValue(const void *bytes, size_t count) {
    if (!bytes) return Value::Null();
    return Value::Text(HexBytes(static_cast<const uint8_t *>(bytes), count));
}

// TextItem: u32 size, u16 kind, u8 number type, u8 detail, BSTR text.
Value TextItemValue(const void *item) {
    Value v = Value::Object();
    v.Add("kind", Value::Number(Get<uint16_t>(item, 4)));
    v.Add("numberType", Value::Hex(Get<uint8_t>(item, 6), 2));
    v.Add("detail", Value::Hex(Get<uint8_t>(item, 7), 2));
    v.Add("text", BstrValue(Get<BSTR>(item, 8)));
    return v;
}

// ListEntry, 64 bytes.
Value ListEntryValue(const void *entry) {
    Value v = Value::Object();
    v.Add("firstNumber", Value::Number(Get<uint32_t>(entry, 4)));
    v.Add("firstByte", Value::Number(Get<uint8_t>(entry, 8)));
    v.Add("secondByte", Value::Number(Get<uint8_t>(entry, 9)));
    v.Add("secondNumber", Value::Number(Get<uint32_t>(entry, 12)));
    v.Add("thirdNumber", Value::Number(Get<uint64_t>(entry, 16)));
    v.Add("fourthNumber", Value::Number(Get<uint64_t>(entry, 24)));
    v.Add("firstText", BstrValue(Get<BSTR>(entry, 32)));
    v.Add("secondText", BstrValue(Get<BSTR>(entry, 40)));
    v.Add("partValue0", Value::Number(Get<uint16_t>(entry, 52)));
    Value parts = Value::Array();
    for (uint32_t i = 54; i <= 58; ++i) parts.Push(Value::Number(Get<uint8_t>(entry, i)));
    v.Add("partValues", parts);
    return v;
}

// The value of record 0xB01; its form follows the kind.
Value KindValue(uint16_t kind, const void *value) {
    if (!value) return Value::Null();
    Value v = Value::Object();
    switch (kind) {
    case 1:
    case 3:
    case 4:
        return BstrValue(static_cast<BSTR>(const_cast<void *>(value)));
    case 2:
        v.Add("count", Value::Number(Get<uint8_t>(value, 4)));
        v.Add("bytes", BytesValue(Get<void *>(value, 8), Get<uint8_t>(value, 4)));
        return v;
    case 5: {
        Value words = Value::Array();
        for (uint32_t o = 4; o <= 10; o += 2) words.Push(Value::Number(Get<uint16_t>(value, o)));
        v.Add("words", words);
        v.Add("count", Value::Number(Get<uint16_t>(value, 12)));
        v.Add("bytes", BytesValue(Get<void *>(value, 16), Get<uint16_t>(value, 12)));
        return v;
    }
    case 6:
        v.Add("firstValue", Value::Number(Get<uint8_t>(value, 8)));
        v.Add("secondValue", Value::Number(Get<uint8_t>(value, 9)));
        return v;
    case 7:
        v.Add("value", Value::Number(Get<uint8_t>(value, 8)));
        return v;
    case 8:
    case 9: {
        Value words = Value::Array();
        for (uint32_t o = 8; o <= 12; o += 2) words.Push(Value::Number(Get<uint16_t>(value, o)));
        v.Add("values", words);
        v.Add("text", BstrValue(Get<BSTR>(value, 16)));
        return v;
    }
    default:
        return Value::Null();
    }
}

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
        Value items = Value::Array();
        uint32_t width = field.type == FieldType::U8Array ? 1 : 2;
        for (uint32_t i = 0; i < field.aux; ++i)
            items.Push(Value::Number(width == 1 ? Get<uint8_t>(record, field.offset + i)
                                                : Get<uint16_t>(record, field.offset + 2 * i)));
        return items;
    }
    case FieldType::Bytes:
        return BytesValue(static_cast<const char *>(record) + field.offset, field.aux);
    case FieldType::Bstr: return BstrValue(Get<BSTR>(record, field.offset));
    case FieldType::TextItems: {
        Value items = Value::Array();
        const char *array = Get<const char *>(record, field.offset);
        uint16_t count = Get<uint16_t>(record, field.aux);
        for (uint16_t i = 0; array && i < count; ++i) items.Push(TextItemValue(array + 16u * i));
        return items;
    }
    case FieldType::ListEntries: {
        Value entries = Value::Array();
        const char *array = Get<const char *>(record, field.offset);
        uint32_t count = Get<uint32_t>(record, field.aux);
        for (uint32_t i = 0; array && i < count; ++i) entries.Push(ListEntryValue(array + 64u * i));
        return entries;
    }
    case FieldType::KindValue:
        return KindValue(Get<uint16_t>(record, field.aux), Get<const void *>(record, field.offset));
    }
    return Value::Null();
}

}  // namespace

std::string HexBytes(const uint8_t *bytes, size_t count) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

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
    if (message && !message->request && record->size == message->size)
        for (const Field &field : message->fields) v.Add(field.name, FieldValue(field, record));
    return v;
}

}  // namespace brimctl
