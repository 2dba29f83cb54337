// Resource 0x04: requests 0x0401 to 0x0405 and indications 0x04F7, 0x04FA,
// 0x04FC, 0x04FD, 0x04FE, 0x04FF.
#pragma once

#include "codec/message_table.h"

namespace brim::codec::r04 {
// Requests, replies and indications share one signature, because the rows below put requests and
// indications in the same field. They take the slot, a pointer to the record pointer.
HRESULT Request0401(void **slot, CMessage &message);
HRESULT Request0402(void **slot, CMessage &message);
HRESULT Request0403(void **slot, CMessage &message);
HRESULT Request0404(void **slot, CMessage &message);
HRESULT Request0405(void **slot, CMessage &message);
HRESULT Reply0401(void **slot, CMessage &message);
HRESULT Reply0402(void **slot, CMessage &message);
HRESULT Reply0403(void **slot, CMessage &message);
HRESULT Reply0404(void **slot, CMessage &message);
HRESULT Reply0405(void **slot, CMessage &message);
// Releases get the record itself instead of the slot, so they cannot change the pointer their
// caller holds.
HRESULT Release0401(void *record);
HRESULT Indication04F7(void **slot, CMessage &message);
HRESULT Indication04FA(void **slot, CMessage &message);
HRESULT Indication04FC(void **slot, CMessage &message);
HRESULT Indication04FD(void **slot, CMessage &message);
HRESULT Indication04FE(void **slot, CMessage &message);
HRESULT Indication04FF(void **slot, CMessage &message);
HRESULT ReleaseNothing(void *record);
HRESULT ReleaseItems04FA(void *record);
HRESULT ReleaseItems04FF(void *record);
HRESULT ReleaseValue04FC(void *record);
HRESULT ReleaseValue04FD(void *record);
HRESULT ReleaseValues04FE(void *record);
}  // namespace brim::codec::r04

namespace brim {
// The fields run: id, converter for the request or indication, reply converter, release. Of the
// five requests, this one alone names a release.
constexpr MessageConverterRow kRow0401{BRIMAPI_MSG_0401, &codec::r04::Request0401, &codec::r04::Reply0401, &codec::r04::Release0401};
constexpr MessageConverterRow kRow0402{BRIMAPI_MSG_0402, &codec::r04::Request0402, &codec::r04::Reply0402, nullptr};
constexpr MessageConverterRow kRow0403{BRIMAPI_MSG_0403, &codec::r04::Request0403, &codec::r04::Reply0403, nullptr};
constexpr MessageConverterRow kRow0404{BRIMAPI_MSG_0404, &codec::r04::Request0404, &codec::r04::Reply0404, nullptr};
constexpr MessageConverterRow kRow0405{BRIMAPI_MSG_0405, &codec::r04::Request0405, &codec::r04::Reply0405, nullptr};
// An indication sits where a request row has its request converter, and its reply field is null.
constexpr MessageConverterRow kRow04FF{BRIMAPI_MSG_04FF, &codec::r04::Indication04FF, nullptr, &codec::r04::ReleaseItems04FF};
// This release field holds a function, so code testing it for null sees a difference from rows
// such as kRow0402.
constexpr MessageConverterRow kRow04F7{BRIMAPI_MSG_04F7, &codec::r04::Indication04F7, nullptr, &codec::r04::ReleaseNothing};
// Releases take void *, so the compiler will not notice a row paired with the release of another
// record type.
constexpr MessageConverterRow kRow04FA{BRIMAPI_MSG_04FA, &codec::r04::Indication04FA, nullptr, &codec::r04::ReleaseItems04FA};
constexpr MessageConverterRow kRow04FC{BRIMAPI_MSG_04FC, &codec::r04::Indication04FC, nullptr, &codec::r04::ReleaseValue04FC};
constexpr MessageConverterRow kRow04FD{BRIMAPI_MSG_04FD, &codec::r04::Indication04FD, nullptr, &codec::r04::ReleaseValue04FD};
constexpr MessageConverterRow kRow04FE{BRIMAPI_MSG_04FE, &codec::r04::Indication04FE, nullptr, &codec::r04::ReleaseValues04FE};
}  // namespace brim
