/* Compiled as C: the public header must stay valid C. */
#include "brimapi.h"

static BRIMAPI_RESULT BRIMAPI_CALL touch(BRIMAPI_HANDLE h) { return BRIMAPI_CloseHandle(h); }

int brimapi_header_is_c(void) {
    RecordHeader header = {sizeof(RecordHeader), 0x402u};
    (void)touch;
    return (int)header.size;
}
