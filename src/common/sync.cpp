#include "common/sync.h"

namespace brim {

namespace {
// The structured-exception frame is kept apart from any C++ object.
bool TryInitialize(CRITICAL_SECTION *section, DWORD spinCount) {
    __try {
        // No debug information: nothing is allocated for the section, and
        // entering it costs less (the trace takes one for every line).
        ::InitializeCriticalSectionEx(section, spinCount, CRITICAL_SECTION_NO_DEBUG_INFO);
        return true;
    } __except (GetExceptionCode() == STATUS_NO_MEMORY ? EXCEPTION_EXECUTE_HANDLER
                                                        : EXCEPTION_CONTINUE_SEARCH) {
        return false;
    }
}
}  // namespace

HRESULT InitCriticalSection(CRITICAL_SECTION *section, DWORD spinCount) noexcept {
    return TryInitialize(section, spinCount) ? S_OK : E_OUTOFMEMORY;
}

}  // namespace brim
