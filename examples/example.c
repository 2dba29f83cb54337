/*
 * example.c - the library from C: open the simulated device, send one
 * request, receive indications on a callback, close.
 *
 *   example_c [DEVICE-ID] [SECONDS]
 *
 * It waits for indications until none came for SECONDS (default 2).
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "brimapi.h"
#include "brimapi_simulator.h"

static volatile LONG g_indications;
static HANDLE g_arrived;

/* Called on the handle's notification thread. The record belongs to the
 * library: read it here, do not keep or free it. */
static void BRIMAPI_CALL on_notification(BRIMAPI_HANDLE handle, uint32_t kind, RecordHeader *record) {
    (void)handle;
    if (kind == BRIMAPI_NTF_SERVICE_EVENT) {
        printf("  service event\n");
    } else if (record) {
        printf("  indication 0x%X (%u bytes)\n", (unsigned)record->id, (unsigned)record->size);
    }
    fflush(stdout);
    InterlockedIncrement(&g_indications);
    SetEvent(g_arrived);
}

static int check(const char *what, BRIMAPI_RESULT r) {
    printf("%s: 0x%08X\n", what, (unsigned)r);
    return BRIMAPI_SUCCEEDED(r);
}

int main(int argc, char **argv) {
    wchar_t device[64] = L"SIMDEV-0001";
    DWORD seconds = argc > 2 ? (DWORD)atoi(argv[2]) : 2;
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE handle = NULL;
    BRIMAPI_Msg0402 request; /* 0x402: a reference the device gives back, and a status */
    int ok;

    if (argc > 1) swprintf(device, 64, L"%hs", argv[1]);
    g_arrived = CreateEventW(NULL, FALSE, FALSE, NULL);

    if (!check("BRIMAPI_Initialize", BRIMAPI_Initialize(BRIMAPI_VERSION))) return 1;
    ok = check("BRIMAPI_OpenHandle", BRIMAPI_OpenHandle(device, &media, &handle));
    if (ok) {
        printf("  medium selected: %u\n", (unsigned)media);
        ok = check("BRIMAPI_RegisterNotificationCB",
                   BRIMAPI_RegisterNotificationCB(handle, BRIMAPI_NTF_REGISTER, on_notification));
        /* Indications of resource 0x0B come only when asked for. */
        ok = ok && check("BRIMAPI_RegisterNotification 0x0BFE",
                         BRIMAPI_RegisterNotification(handle, BRIMAPI_NTF_REGISTER, BRIMAPI_MSG_0BFE));

        memset(&request, 0, sizeof request);
        request.header.size = sizeof request;
        request.header.id = BRIMAPI_MSG_0402;
        request.reference = 5;
        ok = ok && check("BRIMAPI_SendMessage 0x402", BRIMAPI_SendMessage(handle, &request, 0));
        if (ok) printf("  reference %u, status 0x%04X\n", request.reference, request.status);
        BRIMAPI_FreeMessage(handle, &request); /* nothing hangs from 0x402; harmless and good habit */

        /* Indications arrive on the library's thread while this one waits;
         * against the simulator, ask it to send some (the call returns once
         * they have reached the library, so they may print before it does). */
        printf("asking the simulated device for one indication of each kind\n");
        fflush(stdout);
        if (!simulator_emit_all_indications()) printf("  no simulator: only a real device's indications come\n");
        while (WaitForSingleObject(g_arrived, seconds * 1000) == WAIT_OBJECT_0) {}
        printf("indications received: %ld\n", g_indications);

        BRIMAPI_RegisterNotificationCB(handle, BRIMAPI_NTF_UNREGISTER, on_notification);
        ok = check("BRIMAPI_CloseHandle", BRIMAPI_CloseHandle(handle)) && ok;
    }
    BRIMAPI_Terminate();
    CloseHandle(g_arrived);
    return ok ? 0 : 1;
}
