// BSTR copies for the device information record.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <new>

#include "common/owners.h"
#include "common/result.h"

namespace brim {

// A string of the device-management library, checked before it is read: null
// stays null; one that cannot be read raises BRIMAPI_E_UNEXPECTED as a C++
// exception, so the fill unwinds through its owners (a fault would skip them).
inline const wchar_t *ForeignText(const wchar_t *text) {
    if (text && ::IsBadStringPtrW(text, static_cast<UINT_PTR>(-1))) ThrowResult(kUnexpected);
    return text;
}

// Copy of a NUL-terminated wide string the record may read as it is: one
// ForeignText has checked, or one of the library's own. Null gives null
// (empty). A failed allocation is no result code of the library: it ends the
// fill as an unexpected failure.
inline void CopyCheckedText(UniqueBstr &target, const wchar_t *text) {
    if (!text) {
        target.reset();
        return;
    }
    BSTR copy = ::SysAllocString(text);
    if (!copy) ThrowOutOfMemory();
    target.reset(copy);
}

// Copy of a string of the device-management library: checked once
// (ForeignText), then copied.
inline void CopyText(UniqueBstr &target, const wchar_t *text) { CopyCheckedText(target, ForeignText(text)); }

// prefix (a literal of the library) followed by text, which ForeignText has
// checked already: each foreign string is looked at once, however often the
// record reads it.
template <size_t N>
inline void ConcatText(UniqueBstr &target, const wchar_t (&prefix)[N], const wchar_t *checked) {
    constexpr UINT a = static_cast<UINT>(N - 1);
    const UINT b = static_cast<UINT>(::lstrlenW(checked));
    BSTR copy = ::SysAllocStringLen(nullptr, a + b);
    if (!copy) ThrowOutOfMemory();
    ::CopyMemory(copy, prefix, a * sizeof(wchar_t));
    ::CopyMemory(copy + a, checked, b * sizeof(wchar_t));
    target.reset(copy);
}

inline bool IsEmptyText(const wchar_t *text) { return !text || !text[0]; }

// Comparison under the user's default locale, case-sensitive.
inline bool TextEquals(const wchar_t *a, const wchar_t *b) {
    return ::CompareStringW(LOCALE_USER_DEFAULT, 0, a ? a : L"", -1, b ? b : L"", -1) == CSTR_EQUAL;
}

}  // namespace brim
