/*
 * brimapi_simulator.h - drives the device service simulator of this SDK, for
 * testing an application without a device: when the device service is the
 * simulator, its control interface IBrimSimControl can make the simulated
 * device send indications. Against a real device service the interface is
 * missing and these functions report 0. Not part of the library's
 * interface: nothing here is exported by QUIL_BRIMAPI64.DLL.
 *
 * Only the first methods of the interface are declared here, in their order;
 * the full interface is in sim/service/brim_sim.idl in the SDK.
 *
 * Everything here is static (the two GUIDs) or static inline (the
 * functions), so a program that includes the header and calls none of it
 * compiles without a warning.
 */
#ifndef BRIMAPI_SIMULATOR_H
#define BRIMAPI_SIMULATOR_H

#include <windows.h>
#include <objbase.h>

typedef struct SimControl SimControl;
typedef struct SimControlVtbl {
    HRESULT(STDMETHODCALLTYPE *QueryInterface)(SimControl *, REFIID, void **);
    ULONG(STDMETHODCALLTYPE *AddRef)(SimControl *);
    ULONG(STDMETHODCALLTYPE *Release)(SimControl *);
    void *Reset, *LoadProfile, *FailCall, *ClearFailures, *DelayCall, *QueueReply,
        *QueueMalformedReply, *SetListEntryCount, *EmitIndication, *EmitServiceEvent;
    /* Sends `count` device indications of one id (0: all twelve ids in turn)
     * to every handle that has the resource enabled (0x0B: the type
     * registered); gives the first sequence number used. */
    HRESULT(STDMETHODCALLTYPE *EmitNumbered)(SimControl *, ULONG id, ULONG count, ULONG *first);
    /* Waits until everything emitted has been handed to the library. */
    HRESULT(STDMETHODCALLTYPE *WaitIdle)(SimControl *, ULONG timeoutMs);
} SimControlVtbl;
struct SimControl {
    const SimControlVtbl *lpVtbl;
};

/* The simulator's locator class and its control interface. */
static const GUID kSimLocatorClass = {0x60F64813, 0x321C, 0x408F, {0x83, 0x91, 0x4B, 0x4C, 0x81, 0xE9, 0x92, 0xC5}};
static const GUID kSimControlInterface = {0x5E3B7C1A, 0x2D4F, 0x4A8B, {0x9C, 0x6E, 0x7F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};

#ifdef __cplusplus
#define SIM_GUID_REF(g) (g)
#else
#define SIM_GUID_REF(g) (&(g))
#endif

/* Has the simulated device send `count` indications of one id (0: the
 * twelve ids in turn) and waits up to 5 s until the simulator has handed
 * them to the library; 1 when the simulator took the request, 0 when there
 * is no simulator. A thread that has not joined COM joins the
 * multithreaded apartment and stays in it until the process ends; a thread
 * already in an apartment (a window's thread) keeps its own. */
static inline int simulator_emit_indications(ULONG id, ULONG count) {
    SimControl *control = NULL;
    HRESULT hr;
    ULONG first = 0;
    CoInitializeEx(NULL, COINIT_MULTITHREADED);
    hr = CoCreateInstance(SIM_GUID_REF(kSimLocatorClass), NULL, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                          SIM_GUID_REF(kSimControlInterface), (void **)&control);
    if (FAILED(hr) || !control) return 0;
    hr = control->lpVtbl->EmitNumbered(control, id, count, &first);
    if (SUCCEEDED(hr)) control->lpVtbl->WaitIdle(control, 5000);
    control->lpVtbl->Release(control);
    return SUCCEEDED(hr);
}

/* Has the simulated device send one indication of each of the twelve ids. */
static inline int simulator_emit_all_indications(void) {
    return simulator_emit_indications(0, 12);
}

#endif
