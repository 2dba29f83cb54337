/*
 * Joins the converter rows of five resources into one array and looks a row up by a linear scan
 * for the whole id.
 */
#include "codec/message_table.h"

#include "codec/messages/resource_04.h"
#include "codec/messages/resource_06.h"
#include "codec/messages/resource_0b.h"
#include "codec/messages/resource_0c.h"
#include "codec/messages/resource_10.h"

namespace brim {

// The bound is fixed: an extra row fails to compile, but a missing one would leave a zeroed last
// row.
const MessageConverterRow MessageConverterTable[kMessageRowCount] = {
    kRow0601, kRow06FE, kRow06FF,                                  //
    kRow0B01, kRow0BFD, kRow0BFE, kRow0BFF,                        //
    kRow0C01, kRow0C02,                                            //
    kRow0401, kRow0402, kRow0403, kRow0404, kRow0405,              //
    kRow04FF, kRow04F7, kRow04FA, kRow04FC, kRow04FD, kRow04FE,    //
    kRow1001, kRow1002, kRow10FF,
};

const MessageConverterRow *FindMessageRow(uint32_t id) {
    for (const MessageConverterRow &row : MessageConverterTable) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

}  // namespace brim
