#include "common/guard.h"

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
    __try {
        result = thunk(context);
    } __except (FaultFilter(GetExceptionCode())) {
        result = kUnexpected;
    }
    return result;
}

}  // namespace brim
