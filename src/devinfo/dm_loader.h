// Run-time loader of the device-management library Zorvex64.dll.
//
// One process-wide state: the loaded module, the use counter, the version of
// the last initialisation and the reload monitor. The library is loaded and
// initialised by the first acquisition and terminated and freed by the last
// release. While it is loaded, a monitor thread (dm_monitor.h) waits for two
// named global events through which another process makes every client
// unload the library and later load and initialise it again.
//
// Every call into the library goes through a wrapper below, and every
// wrapper through one road (dm_call.h): the function is looked up on every
// call (an unload and reload never leaves a stale address) and called under
// the loader lock, so the monitor cannot unload the library under a running
// call. The device-management handles the wrappers give out are tokens of
// one load of the library (dm_tokens.h). Where the library's file is looked
// for: dm_search.h.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/product_key.h"
#include "devinfo/dm_call.h"
#include "devinfo/dm_types.h"

namespace brim {

// Makes sure the library is loaded and initialised and counts one use. The
// use is counted whatever the result; the caller releases once in any case.
HRESULT AcquireDeviceManagement(uint32_t version, void *reserved) BRIM_EXCLUDES(detail::g_loaderLock);

// Drops one use; the last release terminates and frees the library and stops
// the monitor. BRIMAPI_E_NOT_INITIALIZED when no use is counted.
HRESULT ReleaseDeviceManagement(void *reserved) BRIM_EXCLUDES(detail::g_loaderLock);

// Internal steps of the two operations above, exposed for their tests.
// Loading is called with the loader lock held and no module loaded.
HRESULT LoadDeviceManagementLibrary() BRIM_REQUIRES(detail::g_loaderLock);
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
HMODULE LoadedDeviceManagementModule() BRIM_EXCLUDES(detail::g_loaderLock);
uint32_t DeviceManagementUseCount() BRIM_EXCLUDES(detail::g_loaderLock);
HANDLE DuplicateMonitorThreadHandle() BRIM_EXCLUDES(detail::g_loaderLock);
// The number of the current load (0 before the first); tokens of other
// loads are refused.
uint64_t DeviceManagementLoad() BRIM_EXCLUDES(detail::g_loaderLock);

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

// The release of an answered property request (information kind 0x1000000):
// ZVXFreeDeviceInfoStructure with the header, which hands the header over to
// the library; whether and when it frees it is the library's choice, and the
// caller never reads, checks or frees it after the call. Only when the call
// does not reach the library (none loaded, the function missing) is the
// header still the caller's, and it is freed here.
HRESULT ReleasePropertyRequest(ZvxPropertyRequest *header);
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
