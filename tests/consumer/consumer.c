/* A consumer of the installed SDK in C: opens the default simulated device,
 * asks for its list and its number, reads the strings with the system string
 * functions, frees what it owns, closes. Prints "consumer: ok" at the end. */
#include <windows.h>
#include <oleauto.h>

#include <stdio.h>
#include <string.h>

#include "brimapi.h"
#include "brimapi_results.h"
/* Included and not called: it must cost a program no warning. */
#include "brimapi_simulator.h"

static int Check(const char *what, BRIMAPI_RESULT r) {
    char text[256];
    if (BRIMAPI_SUCCEEDED(r)) return 1;
    printf("%s: %s\n", what, BRIMAPI_FormatResult(r, text, sizeof text));
    return 0;
}

int main(void) {
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE handle = NULL;
    BRIMAPI_Msg1001 list;
    BRIMAPI_Msg0405 number;
    int ok;

    if (!Check("BRIMAPI_Initialize", BRIMAPI_Initialize(BRIMAPI_VERSION))) return 1;
    ok = Check("BRIMAPI_OpenHandle", BRIMAPI_OpenHandle(L"SIMDEV-0001", &media, &handle));
    if (ok) {
        memset(&list, 0, sizeof list);
        list.header.size = sizeof list;
        list.header.id = BRIMAPI_MSG_1001;
        ok = Check("BRIMAPI_SendMessage 0x1001", BRIMAPI_SendMessage(handle, &list, 0)) && list.entryCount > 0;
        if (ok) printf("consumer: %u entries, the first text %u characters\n", (unsigned)list.entryCount,
                       SysStringLen(list.entries[0].firstText));
        BRIMAPI_FreeMessage(handle, &list);

        memset(&number, 0, sizeof number);
        number.header.size = sizeof number;
        number.header.id = BRIMAPI_MSG_0405;
        ok = ok && Check("BRIMAPI_SendMessage 0x405", BRIMAPI_SendMessage(handle, &number, 0));
        if (ok) printf("consumer: number %ls\n", number.number);
        SysFreeString(number.number); /* the number string is the caller's */
        BRIMAPI_FreeMessage(handle, &number);
        ok = Check("BRIMAPI_CloseHandle", BRIMAPI_CloseHandle(handle)) && ok;
    }
    BRIMAPI_Terminate();
    if (ok) printf("consumer: ok\n");
    return ok ? 0 : 1;
}
