// The library's one error path: failures are thrown as a ResultError carrying
// the 32-bit result code and caught once at each boundary (see guard.h).
#pragma once

#include <windows.h>

#include <new>
#if defined(__GLIBCXX__)
#include <bits/functexcept.h>
#endif

#include "brimapi.h"

namespace brim {

constexpr HRESULT Hr(BRIMAPI_RESULT code) { return static_cast<HRESULT>(code); }

constexpr HRESULT kUnexpected = Hr(BRIMAPI_E_UNEXPECTED);

struct ResultError {
    HRESULT code;
};

[[noreturn]] inline void ThrowResult(HRESULT code) { throw ResultError{code}; }

inline HRESULT ThrowIfFailed(HRESULT code) {
    if (FAILED(code)) ThrowResult(code);
    return code;
}

// Throws std::bad_alloc from inside the C++ runtime, so no object of the
// library carries its own copy of the runtime's std::bad_alloc type
// information: clang and GCC pad those copies differently, and the linker of
// the DLL warns about every such pair.
[[noreturn]] inline void ThrowBadAlloc() {
#if defined(__GLIBCXX__)
    std::__throw_bad_alloc();
#else
    throw std::bad_alloc();
#endif
}

}  // namespace brim

#define THROW_IF_FAILED(expr) ::brim::ThrowIfFailed(expr)
#define THROW_HR(code) ::brim::ThrowResult(::brim::Hr(code))
#define THROW_HR_IF(code, cond)                              \
    do {                                                     \
        if (cond) ::brim::ThrowResult(::brim::Hr(code));     \
    } while (0)
