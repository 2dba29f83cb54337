// The item arrays of indications 0x04FA and 0x04FF: items are gathered in
// sub-block order while the body is read, then stored in the record as one
// process-heap array of TextItem with BSTR copies of their texts.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "brimapi.h"
#include "common/owners.h"

namespace brim::codec {

class TextItemList {
public:
    // Appends an item; a number-type text is normalised first, and the result
    // of that normalisation is returned.
    HRESULT Add(uint16_t kind, uint8_t numberType, uint8_t detail, UniqueBstr text, bool isNumber);

    // With at least one item: a new array of all items into items and their
    // number into count. Without items the record's fields stay.
    void StoreInto(TextItem *&items, uint16_t &count) const;

private:
    struct Item {
        uint16_t kind;
        uint8_t numberType;
        uint8_t detail;
        UniqueBstr text;
    };
    std::vector<Item> items_;
};

// Frees every text of an item array and the array (no wipe), when the array
// is set and readable for count items.
void ReleaseTextItems(TextItem *items, uint16_t count);

}  // namespace brim::codec
