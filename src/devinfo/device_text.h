// BSTR copies for the device information record.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <new>

#include "common/owners.h"
#include "common/result.h"

namespace brim {

// Copy of a NUL-terminated wide string; null gives null (empty). A failed
// allocation is no result code of the library: it ends the fill as an
// unexpected failure.
inline void CopyText(UniqueBstr &target, const wchar_t *text) {
    if (!text) {
        target.reset();
        return;
    }
    BSTR copy = ::SysAllocString(text);
    if (!copy) ThrowBadAlloc();
    target.reset(copy);
}

// prefix followed by text.
inline void ConcatText(UniqueBstr &target, const wchar_t *prefix, const wchar_t *text) {
    UINT a = static_cast<UINT>(::lstrlenW(prefix));
    UINT b = static_cast<UINT>(::lstrlenW(text));
    BSTR copy = ::SysAllocStringLen(nullptr, a + b);
    if (!copy) ThrowBadAlloc();
    ::CopyMemory(copy, prefix, a * sizeof(wchar_t));
    ::CopyMemory(copy + a, text, b * sizeof(wchar_t));
    target.reset(copy);
}

inline bool IsEmptyText(const wchar_t *text) { return !text || !text[0]; }

// Comparison under the user's default locale, case-sensitive.
inline bool TextEquals(const wchar_t *a, const wchar_t *b) {
    return ::CompareStringW(LOCALE_USER_DEFAULT, 0, a ? a : L"", -1, b ? b : L"", -1) == CSTR_EQUAL;
}

}  // namespace brim
