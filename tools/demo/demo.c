/* The demo: loads the library like an application does and shows it answer. */
#include <stdio.h>

#include "brimapi.h"

int main(void) {
    printf("BRIMAPI interface version: %u\n", BRIMAPI_GetAPIVersion());
    BRIMAPI_RESULT r = BRIMAPI_Initialize(BRIMAPI_VERSION);
    printf("BRIMAPI_Initialize(%u): 0x%08X\n", BRIMAPI_VERSION, r);
    r = BRIMAPI_Terminate();
    printf("BRIMAPI_Terminate: 0x%08X\n", r);
    return BRIMAPI_FAILED(r) ? 1 : 0;
}
