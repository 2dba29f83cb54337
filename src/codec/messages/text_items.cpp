/*
 * Gathers items in a vector whose entries own their texts, then copies them into one heap array
 * that is handed to the record. ReleaseTextItems undoes that copy, and the list keeps its own
 * strings throughout.
 */
#include "codec/messages/text_items.h"

#include "codec/messages/number_text.h"
#include "codec/msg_base.h"
#include "codec/record_memory.h"
#include "common/validate.h"

namespace brim::codec {

HRESULT TextItemList::Add(uint16_t kind, uint8_t numberType, uint8_t detail, UniqueBstr text,
                          bool isNumber) {
    HRESULT hr = S_OK;
    if (isNumber) {
        // The callee gets the BSTR's address, so ownership leaves text for the call and whatever
        // pointer comes back is owned again.
        BSTR raw = text.release();
        hr = NormaliseNumber(&raw, numberType);
        text.reset(raw);
    }
    // The item is kept even when normalisation failed.
    items_.push_back(Item{kind, numberType, detail, std::move(text)});
    return hr;
}

void TextItemList::StoreInto(TextItem *&items, uint16_t &count) const {
    if (items_.empty()) return;
    auto *array = static_cast<TextItem *>(
        AllocBlock(static_cast<uint32_t>(items_.size() * sizeof(TextItem)), nullptr));
    if (array == nullptr) ThrowOutOfMemory();
    for (size_t i = 0; i < items_.size(); ++i) {
        const Item &from = items_[i];
        array[i].size = sizeof(TextItem);
        array[i].kind = from.kind;
        array[i].numberType = from.numberType;
        array[i].detail = from.detail;
        array[i].text = AllocBstr(from.text.get());
    }
    // Set last, so the throw above leaves both fields untouched.
    count = static_cast<uint16_t>(items_.size());
    items = array;
}

void ReleaseTextItems(TextItem *items, uint16_t count) {
    if (!IsReadable(items, size_t{count} * sizeof(TextItem))) return;
    for (uint16_t i = 0; i < count; ++i) FreeBstr(items[i].text);
    FreeBlock(items, false);
}

}  // namespace brim::codec
