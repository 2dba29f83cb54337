/*
 * Turns command-line options into the binary record a request needs, and later frees what hangs
 * from it. The constructor walks the message's option list and writes each value at the offset
 * given there, while texts stay in a member vector that the record points into. After the send,
 * FreeCallerStrings and the destructor walk the field and option lists again to release strings
 * and the number item still in place.
 */
#include "request.h"

#include <windows.h>
#include <oleauto.h>

#include <cstring>

#include "brimapi.h"
#include "output.h"

namespace brimctl {

namespace {

// Copies bytes instead of casting the pointer, so an offset need not be aligned for T.
template <class T>
void Put(void *record, uint32_t offset, T value) {
    std::memcpy(static_cast<char *>(record) + offset, &value, sizeof value);
}

template <class T>
T Get(const void *record, uint32_t offset) {
    T value;
    std::memcpy(&value, static_cast<const char *>(record) + offset, sizeof value);
    return value;
}

}  // namespace

// The size is rounded up to whole 8-byte words: 20 bytes give (20 + 7) / 8 = 3 words, or 24 bytes.
RequestRecord::RequestRecord(const Message &message, Args &args)
    : message_(message), storage_((message.size + 7) / 8, 0) {
    const std::string what = "message " + MessageIdText(message.id);
    RecordHeader header{message.size, message.id};
    std::memcpy(data(), &header, sizeof header);
    // The record holds c_str() pointers into these strings. Growing the vector would move them,
    // and a short string keeps its characters inside the object, so the full capacity is reserved
    // first.
    texts_.reserve(message.options.size());
    // The number item is allocated only once every option has been read, so
    // a usage error leaves nothing behind.
    std::optional<std::wstring> number;
    uint32_t numberOffset = 0;
    uint8_t numberType = 0x81;

    for (const Option &option : message.options) {
        switch (option.type) {
        case OptionType::U8:
        case OptionType::U16: {
            uint64_t max = option.type == OptionType::U8 ? 0xFF : 0xFFFF;
            auto value = option.required
                             ? std::optional<uint64_t>(args.RequireNumber(option.name, max, what))
                             : args.TakeNumber(option.name, max);
            if (!value) break;
            // A maximum of 0 means the option has no range of its own; the limit of its width
            // still applies.
            if (option.maximum != 0 && (*value < option.minimum || *value > option.maximum))
                throw UsageError("bad value for --" + std::string(option.name) + ": '" + std::to_string(*value) +
                                 "' (expected " + std::to_string(option.minimum) + " to " +
                                 std::to_string(option.maximum) + ")");
            if (option.type == OptionType::U8)
                Put<uint8_t>(data(), option.offset, static_cast<uint8_t>(*value));
            else
                Put<uint16_t>(data(), option.offset, static_cast<uint16_t>(*value));
            break;
        }
        case OptionType::Text: {
            texts_.push_back(Wide(args.Require(option.name, what)));
            if (texts_.back().empty())
                throw UsageError("bad value for --" + std::string(option.name) + ": an empty text");
            Put<const wchar_t *>(data(), option.offset, texts_.back().c_str());
            break;
        }
        case OptionType::NumberItem:
            number = Wide(args.Require(option.name, what));
            // Only the offset is noted here, so the number and its type may come in either order
            // in the option list.
            numberOffset = option.offset;
            break;
        case OptionType::NumberType:
            if (auto value = args.TakeNumber(option.name, 0xFF)) numberType = static_cast<uint8_t>(*value);
            break;
        }
    }
    if (number) {
        // The library releases this item and its text in BRIMAPI_FreeMessage,
        // so both come from the allocators it frees with.
        auto *item = static_cast<TextItem *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(TextItem)));
        if (!item) throw std::bad_alloc();
        item->size = sizeof(TextItem);
        item->numberType = numberType;
        // An empty number is sent as a null text, not as an empty string.
        item->text = number->empty() ? nullptr
                                     : SysAllocStringLen(number->data(), static_cast<UINT>(number->size()));
        Put<TextItem *>(data(), numberOffset, item);
    }
}

void RequestRecord::FreeCallerStrings() {
    for (const Field &field : message_.fields) {
        if (!field.callerFrees) continue;
        SysFreeString(Get<BSTR>(data(), field.offset));
        // Clearing the field makes a second call harmless; the destructor calls this again after
        // SendAndPrint has.
        Put<BSTR>(data(), field.offset, nullptr);
    }
}

RequestRecord::~RequestRecord() {
    FreeCallerStrings();
    // A number item still in place was not released by the library (the
    // send never reached it, or the handle did not open).
    for (const Option &option : message_.options) {
        if (option.type != OptionType::NumberItem) continue;
        auto *item = Get<TextItem *>(data(), option.offset);
        if (!item) continue;
        // The text goes first, since its pointer is stored inside the item.
        SysFreeString(item->text);
        HeapFree(GetProcessHeap(), 0, item);
        Put<TextItem *>(data(), option.offset, nullptr);
    }
}

}  // namespace brimctl
