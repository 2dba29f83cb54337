/*
 * Decodes two sub-blocks by consuming their bytes in order.
 */
#include "codec/messages/status_blocks.h"

#include "common/result.h"

namespace brim::codec {

void ApplyResultBlock(CSubBlock &block, uint8_t &reference, uint16_t &status) {
    reference = block.ReadByte();
    // A payload that ends before this byte reads as 0, hence not accepted.
    const uint8_t flag = block.ReadByte();
    if (flag == 1) status = kStatusAccepted;
    else if (flag == 0) status = kStatusNotAccepted;
}

HRESULT ApplyStatusBlock(CSubBlock &block, uint16_t &status) {
    const uint8_t s = block.ReadByte();
    if (s == 0) return S_OK;
    // s = 5 gives 0x0405.
    status = static_cast<uint16_t>(kStatusDevice | s);
    return Hr(BRIMAPI_E_REPLY_ERROR);
}

}  // namespace brim::codec
