#include "common/validate.h"

namespace brim {

namespace {

constexpr size_t kPage = 4096;

// A read that faults, or a guard page met on the way: the memory does not
// count as readable. Anything else is not the probe's to claim.
int ProbeFilter(DWORD code) {
    return code == EXCEPTION_ACCESS_VIOLATION || code == STATUS_GUARD_PAGE_VIOLATION ? EXCEPTION_EXECUTE_HANDLER
                                                                                      : EXCEPTION_CONTINUE_SEARCH;
}

// The reads, in a call of their own: the compiler covers a call inside the
// frame below with its handler, not a load it might move or drop.
__attribute__((noinline)) void TouchEveryPage(const volatile char *bytes, size_t size) {
    size_t at = 0;
    while (size - at > kPage) {
        (void)bytes[at];
        at += kPage;
    }
    (void)bytes[at];
    (void)bytes[size - 1];
}

}  // namespace

bool ProbeReadable(const void *p, size_t size) {
    if (size == 0) return true;
    const auto *bytes = static_cast<const volatile char *>(p);
    // A range that wraps round the address space is no memory.
    if (reinterpret_cast<uintptr_t>(bytes) + (size - 1) < reinterpret_cast<uintptr_t>(bytes)) return false;
    bool readable = true;
    __try {
        TouchEveryPage(bytes, size);
    } __except (ProbeFilter(GetExceptionCode())) {
        readable = false;
    }
    return readable;
}

}  // namespace brim
