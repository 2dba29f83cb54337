/*
 * simulator.h - testing an application without a device: when the device
 * service is the simulator of this SDK, its control interface IBrimSimControl
 * can make the simulated device send indications. Against a real device
 * service the interface is missing and these functions report 0.
 *
 * Only the first methods of the interface are declared here, in their order;
 * the full interface is in sim/service/brim_sim.idl.
 */
#ifndef BRIMAPI_EXAMPLES_SIMULATOR_H
#define BRIMAPI_EXAMPLES_SIMULATOR_H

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

/* Has the simulated device send one indication of each id; 1 when the
 * simulator took the request, 0 when there is no simulator. */
static int simulator_emit_all_indications(void) {
    SimControl *control = NULL;
    HRESULT hr;
    ULONG first = 0;
    /* COM stays joined on this thread until the process ends. */
    CoInitializeEx(NULL, COINIT_MULTITHREADED);
    hr = CoCreateInstance(SIM_GUID_REF(kSimLocatorClass), NULL, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                          SIM_GUID_REF(kSimControlInterface), (void **)&control);
    if (FAILED(hr) || !control) return 0;
    hr = control->lpVtbl->EmitNumbered(control, 0, 12, &first); /* the twelve ids in turn */
    if (SUCCEEDED(hr)) control->lpVtbl->WaitIdle(control, 5000);
    control->lpVtbl->Release(control);
    return SUCCEEDED(hr);
}

#endif
