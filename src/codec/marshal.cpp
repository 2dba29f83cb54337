#include "codec/marshal.h"

#include <cstring>
#include <new>

#include "codec/record_memory.h"
#include "common/owners.h"
#include "common/result.h"
#include "common/validate.h"

namespace brim {

HRESULT BytesToVariant(VARIANT *variant, uint32_t size, const uint8_t *bytes) {
    THROW_HR_IF(BRIMAPI_E_INVALID_POINTER, !IsWritable(variant, sizeof(VARIANT)));
    THROW_HR_IF(BRIMAPI_E_INVALID_POINTER,
                !IsValidPointer(bytes) || (size != 0 && !IsReadable(bytes, size)));

    UniqueSafeArray array(::SafeArrayCreateVector(VT_UI1, 0, size));
    // The array's failure is answered, not raised: the send passes the code
    // on as its own.
    if (!array) return Hr(BRIMAPI_E_OUT_OF_MEMORY);
    void *data = nullptr;
    const HRESULT hr = ::SafeArrayAccessData(array.get(), &data);
    if (FAILED(hr)) return hr;
    if (size != 0) std::memcpy(data, bytes, size);
    ::SafeArrayUnaccessData(array.get());

    ::VariantInit(variant);
    V_VT(variant) = VT_ARRAY | VT_UI1;
    V_ARRAY(variant) = array.release();
    return hr;
}

namespace {

// The byte array a VARIANT holds; raises as VariantToBytes documents.
SAFEARRAY *ByteArrayOf(const VARIANT *variant) {
    THROW_HR_IF(BRIMAPI_E_INVALID_POINTER, !IsReadable(variant, sizeof(VARIANT)));
    SAFEARRAY *array = V_ARRAY(variant);
    THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER,
                V_VT(variant) != (VT_ARRAY | VT_UI1) || !IsReadable(array, sizeof(SAFEARRAY)) ||
                    array->cDims == 0);
    // Only a one-dimensional array of single bytes is a body: the count is
    // taken from the first dimension in elements, so anything else would be
    // read as a short prefix of its data.
    THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, array->cDims != 1 || array->cbElements != 1);
    return array;
}

// Elements of the first dimension; an empty or unreadable one counts 0.
uint32_t ByteCount(SAFEARRAY *array) {
    LONG lower = 0;
    LONG upper = -1;
    if (FAILED(::SafeArrayGetLBound(array, 1, &lower)) || FAILED(::SafeArrayGetUBound(array, 1, &upper)) ||
        upper < lower) {
        upper = lower - 1;  // an empty first dimension
    }
    return static_cast<uint32_t>(static_cast<int64_t>(upper) - lower + 1);
}

}  // namespace

HRESULT AppendVariantBytes(const VARIANT *variant, CMsgBase &message) {
    SAFEARRAY *array = ByteArrayOf(variant);
    const uint32_t count = ByteCount(array);
    void *data = nullptr;
    const HRESULT hr = ::SafeArrayAccessData(array, &data);
    if (FAILED(hr)) return hr;
    bool grown = true;
    try {
        if (count != 0) message.WriteBytes(count, data);
    } catch (...) {  // only a failed allocation: WriteBytes throws nothing else
        grown = false;
    }
    ::SafeArrayUnaccessData(array);
    return grown ? S_OK : Hr(BRIMAPI_E_OUT_OF_MEMORY);
}

HRESULT VariantToBytes(const VARIANT *variant, uint32_t *size, uint8_t **bytes) {
    SAFEARRAY *array = ByteArrayOf(variant);
    THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER,
                !IsWritable(bytes, sizeof(*bytes)) || !IsWritable(size, sizeof(*size)));
    const uint32_t count = ByteCount(array);

    void *data = nullptr;
    const HRESULT hr = ::SafeArrayAccessData(array, &data);
    if (FAILED(hr)) return hr;
    auto *block = static_cast<uint8_t *>(AllocBlock(count, nullptr));
    if (block != nullptr && count != 0) std::memcpy(block, data, count);
    ::SafeArrayUnaccessData(array);
    if (block == nullptr) {
        *bytes = nullptr;
        return Hr(BRIMAPI_E_OUT_OF_MEMORY);
    }
    *bytes = block;
    *size = count;
    return S_OK;
}

}  // namespace brim
