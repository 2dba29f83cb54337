/*
 * Allocates and frees heap blocks and strings, probing pointers before reading through them.
 */
#include "codec/record_memory.h"

#include <cstring>

#include "common/validate.h"

namespace brim {

void *AllocBlock(uint32_t size, const void *source) {
    void *block = ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size);
    // With an unreadable source the block stays zeroed and is still returned, so null means only
    // that allocation failed.
    if (block != nullptr && size != 0 && IsReadable(source, size)) std::memcpy(block, source, size);
    return block;
}

HRESULT FreeBlock(void *block, bool wipe) {
    if (block == nullptr) return S_OK;
    HANDLE heap = ::GetProcessHeap();
    if (!::HeapValidate(heap, 0, block)) return S_OK;
    if (wipe) {
        const SIZE_T size = ::HeapSize(heap, 0, block);
        // HeapSize reports failure as -1, which must not be used as a length. SecureZeroMemory is
        // not optimised away, although the block is freed right after.
        if (size != static_cast<SIZE_T>(-1)) ::SecureZeroMemory(block, size);
    }
    ::HeapFree(heap, 0, block);
    return S_OK;
}

bool IsReadableString(const wchar_t *text) {
    // The maximum length lets the probe run on to the terminator.
    return text != nullptr && !::IsBadStringPtrW(text, static_cast<UINT_PTR>(-1));
}

BSTR AllocBstr(const wchar_t *text) {
    if (!IsReadableString(text)) return nullptr;
    return ::SysAllocString(text);
}

BSTR FreeBstr(BSTR s) {
    // SysFreeString reads the length prefix in front of the text.
    if (s != nullptr && IsReadable(reinterpret_cast<const uint8_t *>(s) - sizeof(uint32_t),
                                   sizeof(uint32_t) + sizeof(wchar_t))) {
        ::SysFreeString(s);
    }
    return nullptr;
}

}  // namespace brim
