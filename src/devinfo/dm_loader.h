// Run-time loader of the device-management library Zorvex64.dll.
//
// One process-wide state: the loaded module, the use counter, the version of
// the last initialisation and the reload monitor. The library is loaded and
// initialised by the first acquisition and terminated and freed by the last
// release. While it is loaded, a monitor thread waits for two named global
// events through which another process makes every client unload the library
// and later load and initialise it again.
//
// Every call into the library goes through a wrapper below. A wrapper looks
// its function up on every call (an unload and reload never leaves a stale
// address) and holds the loader lock across lookup and call, so the monitor
// cannot unload the library under a running call.
//
// Load generation: every load of the library is numbered. The handle
// ZVXOpenDM gives out is a token of the loader that carries the number of the
// load it was opened on; a call with a token of an earlier load (the library
// was unloaded and reloaded since, by request or by a new acquisition) does
// not reach the library loaded now and gives BRIMAPI_E_NOT_INITIALIZED, as a
// call after an unload does. ZVXCloseDM forgets the token either way.
//
// The library's own file: the registry's "KORAPI64" path when it is a full
// path; a relative one is taken relative to the folder of this library's own
// module, never the current directory or PATH. The default name is looked
// for only in the application's folder and the system folder. Where the
// loader cannot restrict its search (Windows 7 without its loader update:
// no AddDllDirectory), the full path in each of those folders is built and
// loaded instead.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/product_key.h"
#include "devinfo/dm_types.h"

namespace brim {

// Makes sure the library is loaded and initialised and counts one use. The
// use is counted whatever the result; the caller releases once in any case.
HRESULT AcquireDeviceManagement(uint32_t version, void *reserved);

// Drops one use; the last release terminates and frees the library and stops
// the monitor. BRIMAPI_E_NOT_INITIALIZED when no use is counted.
HRESULT ReleaseDeviceManagement(void *reserved);

// Internal steps of the two operations above, exposed for their tests.
// Loading is called with the loader lock held and no module loaded.
HRESULT LoadDeviceManagementLibrary();
uint32_t ReadLoaderOptions();

// Names and registry items the loader uses.
constexpr const char *kDmRegistryKey = kProductKey;
constexpr char kDmPathValue[] = "KORAPI64";
constexpr char kDmOptionsValue[] = "Options";
constexpr char kDmDefaultLibrary[] = "Zorvex64.dll";
constexpr uint32_t kDmOptionNoMonitor = 0x1;
constexpr char kUnloadRequestEventName[] = "Global\\9D14093C-8B2C-49aa-A328-35C1BDB2BC15";
constexpr char kReloadRequestEventName[] = "Global\\8427ACED-9495-4cb7-A13D-B98012DF6654";

// Observation points for tests: the loaded module (null when none), the use
// counter, and a duplicate of the running monitor thread's handle (null when
// none runs; the caller closes it).
HMODULE LoadedDeviceManagementModule();
uint32_t DeviceManagementUseCount();
HANDLE DuplicateMonitorThreadHandle();
// The number of the current load (0 before the first); tokens of other
// loads are refused.
uint64_t DeviceManagementLoad();

namespace detail {
// Makes the loader behave as on a system whose loader cannot restrict its
// search (no AddDllDirectory), so that the fallback is testable everywhere.
void PretendNoSearchFlags(bool pretend);
}  // namespace detail

namespace dm {

// Forwarding wrappers, one per function of the library except its
// initialisation and termination. BRIMAPI_E_NOT_INITIALIZED when no library
// is loaded, BRIMAPI_E_DM_FUNCTION_NOT_FOUND when it lacks the function,
// otherwise the function's result.
HRESULT KORAPI_GetAPIVersion();
HRESULT ZVXOpenDM(ZvxHandle *handle);
HRESULT ZVXCloseDM(ZvxHandle handle);
HRESULT ZVXGetDevice(ZvxHandle handle, const wchar_t *deviceId, ZvxDeviceRecord *record);
HRESULT ZVXFreeDeviceStructure(uint32_t count, ZvxDeviceRecord *records);
HRESULT ZVXGetDeviceInfo(ZvxHandle handle, const wchar_t *deviceId, uint32_t kind, void **info);
HRESULT ZVXFreeDeviceInfoStructure(uint32_t kind, void *info);

// The property request header (information kind 0x1000000): the caller
// allocates it on the process heap; after ZVXFreeDeviceInfoStructure with it
// the device-management library may have freed it, or may have left it (its
// choice), and the caller must not free it after the library did. So:
// - NewPropertyRequestHeader allocates it (header null when there is no
//   memory) in a block marked as this caller's (detail::MarkedBlock);
// - after a failed query (no release call) FreeUnsentPropertyRequest frees it;
// - after an answered one ReleasePropertyRequest makes the release call and
//   frees the header afterwards only if it is still the caller's (still
//   allocated, its size, its mark), and also when the call cannot reach the
//   library. Either way the caller never touches the header again.
struct PropertyRequestHeader {
    ZvxPropertyRequest *header = nullptr;
    uint64_t mark = 0;
};
PropertyRequestHeader NewPropertyRequestHeader(uint32_t count, ZvxPropertyEntry *entries);
void FreeUnsentPropertyRequest(const PropertyRequestHeader &request);
HRESULT ReleasePropertyRequest(const PropertyRequestHeader &request);
HRESULT ZVXSetDeviceListOption(ZvxHandle handle, uint32_t option, void *value);
HRESULT ZVXGetDeviceCount(ZvxHandle handle, void *count);
HRESULT ZVXGetDevices(ZvxHandle handle, void *count, void *records);
HRESULT ZVXRefreshDeviceList(ZvxHandle handle, uint32_t flags);
HRESULT ZVXRenameFriendlyName(ZvxHandle handle, void *deviceId, void *name);
HRESULT ZVXRegisterNotifyCallback(ZvxHandle handle, uint32_t action, void *callback);
HRESULT ZVXRegisterDMNotifyIF(ZvxHandle handle, uint32_t action, void *object);
HRESULT ZVXSearchDevices(ZvxHandle handle, uint32_t a, uint32_t b, void *c, void *d, void *e);
HRESULT ZVXFreeConnectionInfoStructures(uint32_t count, void *info);
HRESULT ZVXChangeDeviceTrustedState(ZvxHandle handle, uint32_t state, void *a, void *b, void *c);
HRESULT ZVXModemConfig(void *a, void *b, uint32_t c, ZvxModemValue value, uint32_t d, void *e);
HRESULT ZVXFreeModemConfigData(uint32_t count, void *data);

}  // namespace dm
}  // namespace brim
