// Boundary guard. Guarded(body) runs body and turns a thrown ResultError into
// its code, a failed allocation (std::bad_alloc) into BRIMAPI_E_OUT_OF_MEMORY,
// any other C++ exception into BRIMAPI_E_UNEXPECTED, and a processor
// fault (access violation and the like) into BRIMAPI_E_UNEXPECTED too.
//
// The C++ catch is the outer frame and the structured-exception frame the
// inner one. The inner filter lets C++ exceptions pass, so they unwind to the
// C++ catch; a fault is claimed by the inner frame before any catch(...)
// could see it. A fault unwinds without running destructors: keep owners and
// locks out of code that may fault, and guard right at the call into foreign
// code (receivers, pointers the caller handed in).
//
// Around one call into foreign code (a method of the device service, a
// function of the device-management library, an application's receiver),
// the body holds the call and nothing else. A fault inside the call unwinds
// no further than this guard, so every owner of the caller (a fetched proxy,
// a VARIANT, a message buffer) is still released by its destructor, and the
// fault comes back as BRIMAPI_E_UNEXPECTED like any other failed call.
#pragma once

#include <new>
#include <type_traits>

#include "common/result.h"

namespace brim {

using GuardThunk = HRESULT (*)(void *context);

// Runs thunk(context) inside a structured-exception frame; a processor fault
// becomes BRIMAPI_E_UNEXPECTED, C++ exceptions pass through.
HRESULT SehCall(GuardThunk thunk, void *context) noexcept(false);

template <class Body>
HRESULT Guarded(Body &&body) noexcept {
    using B = std::remove_reference_t<Body>;
    GuardThunk thunk = [](void *context) -> HRESULT {
        B &b = *static_cast<B *>(context);
        if constexpr (std::is_void_v<decltype(b())>) {
            b();
            return S_OK;
        } else {
            return static_cast<HRESULT>(b());
        }
    };
    try {
        return SehCall(thunk, const_cast<void *>(static_cast<const void *>(&body)));
    } catch (...) {
        return CaughtResult();
    }
}

}  // namespace brim
