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

// The library's one way to raise running out of memory: the same
// std::bad_alloc that operator new raises, so an allocation of the library's
// own (a heap block, a BSTR) that fails ends like any other. The boundary's
// guard gives it back as BRIMAPI_E_UNEXPECTED, the code a failed allocation
// ends a call with. (An allocation whose failure a step answers with a code
// instead of raising it returns BRIMAPI_E_OUT_OF_MEMORY itself.)
//
// Raised from inside the C++ runtime, so no object of the library carries
// its own copy of the runtime's std::bad_alloc type information: clang and
// GCC pad those copies differently, and the linker of the DLL warns about
// every such pair.
[[noreturn]] inline void ThrowOutOfMemory() {
#if defined(__GLIBCXX__)
    std::__throw_bad_alloc();
#else
    throw std::bad_alloc();
#endif
}

// The code of the exception being handled: a ResultError's own code,
// BRIMAPI_E_OUT_OF_MEMORY for std::bad_alloc, anything else
// BRIMAPI_E_UNEXPECTED. Only inside a catch.
inline HRESULT CaughtResult() noexcept {
    try {
        throw;
    } catch (const ResultError &e) {
        return e.code;
    } catch (const std::bad_alloc &) {
        // Memory that cannot be had is a resource the caller may get back:
        // its own code, not an unexpected failure.
        return Hr(BRIMAPI_E_OUT_OF_MEMORY);
    } catch (...) {
        return kUnexpected;
    }
}

// Runs body, the library's own code, and gives whatever it raises back as
// CaughtResult's code. For the one place where a raised failure must become
// an answer instead of travelling on: a call a library thread runs for
// another thread that waits for its code. No structured-exception frame: the
// library's own code does not fault; a call into foreign code inside body
// has its own guard (guard.h).
template <class Body>
HRESULT ResultOf(Body &&body) noexcept {
    try {
        return static_cast<HRESULT>(body());
    } catch (...) {
        return CaughtResult();
    }
}

}  // namespace brim

#define THROW_IF_FAILED(expr) ::brim::ThrowIfFailed(expr)
#define THROW_HR(code) ::brim::ThrowResult(::brim::Hr(code))
#define THROW_HR_IF(code, cond)                              \
    do {                                                     \
        if (cond) ::brim::ThrowResult(::brim::Hr(code));     \
    } while (0)
