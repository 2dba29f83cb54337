// Resource 0x10: requests 0x1001 and 0x1002, which share the list reply and
// its releaser, and indication 0x10FF.
#pragma once

#include "codec/message_table.h"

namespace brim::codec::r10 {
HRESULT Request1001(void **slot, CMessage &message);
HRESULT Request1002(void **slot, CMessage &message);
HRESULT ListReply(void **slot, CMessage &message);
HRESULT ReleaseList(void *record);
HRESULT Indication10FF(void **slot, CMessage &message);
}  // namespace brim::codec::r10

namespace brim {
constexpr MessageConverterRow kRow1001{BRIMAPI_MSG_1001, &codec::r10::Request1001, &codec::r10::ListReply,
                                       &codec::r10::ReleaseList};
constexpr MessageConverterRow kRow1002{BRIMAPI_MSG_1002, &codec::r10::Request1002, &codec::r10::ListReply,
                                       &codec::r10::ReleaseList};
constexpr MessageConverterRow kRow10FF{BRIMAPI_MSG_10FF, &codec::r10::Indication10FF, nullptr, nullptr};
}  // namespace brim
