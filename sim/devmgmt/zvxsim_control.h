/* Test control of the device-management simulator (Zorvex64.dll): extra
 * exports a test calls through GetProcAddress on the loaded simulator. The
 * state lives in the simulator's module: keep the module loaded (LoadLibrary
 * it yourself) when the state must outlast an unload by its user. */
#pragma once

#include <windows.h>
#include <stdint.h>

typedef struct ZvxSimCounters {
    uint32_t initializeCalls;
    uint32_t terminateCalls;
    uint32_t lastInitializeVersion;
    uint32_t openSessions;               /* ZVXOpenDM not yet closed */
    void *lastInitializeReserved;
    void *lastTerminateReserved;
    uint32_t outstandingDeviceRecords;   /* ZVXGetDevice not yet freed */
    uint32_t outstandingGeneralInfo;     /* kind 0x10000 not yet freed */
    uint32_t outstandingPropertyValues;  /* values written, not yet freed */
    uint32_t propertyQueries;            /* kind 0x1000000 calls */
    uint32_t lastPropertyCount;          /* entries in the last query */
    uint32_t staleSessionCalls;          /* calls with a handle opened before the last KORAPI_Initialize */
    uint32_t freedPropertyHeaders;       /* request headers the simulator freed (at their release call or later) */
    void *lastPropertyHeader;            /* the request header of the last kind 0x1000000 query */
} ZvxSimCounters;

/* Values of the contract choice "freesPropertyHeader": what the simulator
 * does with the 16-byte property request header that the caller hands it in
 * ZVXFreeDeviceInfoStructure(0x1000000, header). The caller never touches the
 * header after that call, whichever it is. */
#define ZVXSIM_HEADER_NEVER_FREED 0      /* left allocated: 16 bytes leak per query */
#define ZVXSIM_HEADER_FREED_AT_RELEASE 1 /* freed in that call */
#define ZVXSIM_HEADER_FREED_LATER 2      /* kept, freed at the next call or at unload (the default) */

/* A failure code of ZvxSim_SetFailure (or of a profile's "failures") that
 * makes the function fault with an access violation instead of returning:
 * ZVXGetDeviceInfo and its two kinds fault on entry, before they allocate;
 * ZVXFreeDeviceInfoStructure faults after it has released what it releases. */
#define ZVXSIM_FAULT ((int32_t)0xC0000005)

/* Clears the failure switches and contract choices set through the test
 * controls, and all counters. */
typedef void(WINAPI *ZvxSim_ResetFn)(void);
/* function: "KORAPI_Initialize", "ZVXOpenDM", "ZVXGetDevice",
 * "ZVXGetDeviceInfo" (both kinds), "ZVXGetDeviceInfo.general",
 * "ZVXGetDeviceInfo.properties", "ZVXFreeDeviceInfoStructure" (only
 * ZVXSIM_FAULT has an effect), or "ZVXGetDeviceInfo.generalMissing" (any
 * non-zero code: report success without returning a structure). code 0
 * clears the switch. Returns 0, or -1 for an unknown name. */
typedef int32_t(WINAPI *ZvxSim_SetFailureFn)(const char *function, int32_t code);
typedef void(WINAPI *ZvxSim_GetCountersFn)(ZvxSimCounters *counters);
/* Overrides one choice of the contract (docs/simulators.md):
 * "freesPropertyHeader", "valueForMissingProperty", "sessionsOutliveReload".
 * value -1 goes back to the profile's choice (or the default). Returns 0, or
 * -1 for an unknown name. */
typedef int32_t(WINAPI *ZvxSim_SetChoiceFn)(const char *choice, int32_t value);
/* An event the simulator sets after every KORAPI_Initialize and
 * KORAPI_Terminate; null to stop. The caller keeps the handle open. */
typedef void(WINAPI *ZvxSim_SetNotifyEventFn)(HANDLE event);
/* The next ZVXGetDevice call sets `entered` and then waits (at most 60 s) for
 * `proceed` before it does anything, holding no lock of the simulator. Both
 * null to disarm. The caller keeps the handles open. */
typedef void(WINAPI *ZvxSim_HoldGetDeviceFn)(HANDLE entered, HANDLE proceed);
/* While `event` is set (null to stop), every thread that starts in the
 * process records its id and sets the event from the simulator's entry
 * point, inside the platform's loader lock. Arming clears the record. The
 * caller keeps the handle open. */
typedef void(WINAPI *ZvxSim_ReportThreadAttachFn)(HANDLE event);
/* The id of the index-th thread recorded since the report was armed; 0 when
 * there is none (yet). */
typedef DWORD(WINAPI *ZvxSim_AttachedThreadFn)(unsigned index);
