#include "common/guard.h"

#include "common/trace.h"

namespace brim {

namespace {
// C++ exceptions of this runtime are raised with codes 0x2?474343 ("GCC").
int FaultFilter(DWORD code) {
    return (code & 0x00FFFFFFu) == 0x00474343u ? EXCEPTION_CONTINUE_SEARCH
                                                : EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

HRESULT SehCall(GuardThunk thunk, void *context) noexcept(false) {
    HRESULT result = kUnexpected;
    DWORD fault = 0;
    __try {
        result = thunk(context);
    } __except (FaultFilter(fault = GetExceptionCode())) {
        result = kUnexpected;
    }
    // Outside the frame: the fault's line, and the lines before it on disk
    // while the process still runs.
    if (fault != 0 && result == kUnexpected) trace::ReportFault(fault);
    return result;
}

}  // namespace brim
