#include "dm_floor.h"

#include <windows.h>

#include "common/product_key.h"
#include "zvx_layout.h"

namespace bench {

namespace {

using ZvxDeviceRecord = zvx::DeviceRecord;
using ZvxHandle = void *;
using ZvxPropertyEntry = zvx::PropertyEntry;
using ZvxPropertyRequest = zvx::PropertyRequest;

using InitializeFn = HRESULT(WINAPI *)(uint32_t, void *);
using TerminateFn = HRESULT(WINAPI *)(void *);
using OpenFn = HRESULT(WINAPI *)(ZvxHandle *);
using CloseFn = HRESULT(WINAPI *)(ZvxHandle);
using GetDeviceFn = HRESULT(WINAPI *)(ZvxHandle, const wchar_t *, ZvxDeviceRecord *);
using FreeDeviceFn = HRESULT(WINAPI *)(uint32_t, ZvxDeviceRecord *);
using GetInfoFn = HRESULT(WINAPI *)(ZvxHandle, const wchar_t *, uint32_t, void **);
using FreeInfoFn = HRESULT(WINAPI *)(uint32_t, void *);

template <class F>
F Find(HMODULE m, const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
}

constexpr ZvxPropertyEntry Entry(const wchar_t *name, uint32_t kind) {
    return {sizeof(ZvxPropertyEntry), kind, name, 0, 0, nullptr};
}

}  // namespace

std::string DeviceManagementPath() {
    char path[260] = {};
    DWORD size = sizeof path - 1;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, brim::kProductKey, "KORAPI64", RRF_RT_REG_SZ, nullptr, path,
                     &size) == ERROR_SUCCESS &&
        path[0])
        return path;
    return "Zorvex64.dll";
}

bool DeviceInformationCycle(const std::string &path, const wchar_t *deviceId) {
    HMODULE m = LoadLibraryA(path.c_str());
    if (!m) return false;
    bool ok = false;
    auto initialize = Find<InitializeFn>(m, "KORAPI_Initialize");
    auto terminate = Find<TerminateFn>(m, "KORAPI_Terminate");
    auto open = Find<OpenFn>(m, "ZVXOpenDM");
    auto close = Find<CloseFn>(m, "ZVXCloseDM");
    auto getDevice = Find<GetDeviceFn>(m, "ZVXGetDevice");
    auto freeDevice = Find<FreeDeviceFn>(m, "ZVXFreeDeviceStructure");
    auto getInfo = Find<GetInfoFn>(m, "ZVXGetDeviceInfo");
    auto freeInfo = Find<FreeInfoFn>(m, "ZVXFreeDeviceInfoStructure");
    if (initialize && terminate && open && close && getDevice && freeDevice && getInfo && freeInfo &&
        SUCCEEDED(initialize(zvx::kApiVersion, nullptr))) {
        ZvxHandle dm = nullptr;
        if (SUCCEEDED(open(&dm))) {
            ZvxDeviceRecord record = {};
            ok = SUCCEEDED(getDevice(dm, deviceId, &record));
            if (ok) freeDevice(1, &record);
            void *general = nullptr;
            if (ok && SUCCEEDED(getInfo(dm, deviceId, zvx::kInfoGeneral, &general)) && general)
                freeInfo(zvx::kInfoGeneral, general);
            else
                ok = false;
            // The phone's property request, as the fill sends it.
            ZvxPropertyEntry entries[] = {
                Entry(L"Generation", zvx::kPropertyValue),
                Entry(L"QELAPI_CellularSystem", zvx::kPropertyValue),
                Entry(L"QELAPI_MSGServer", zvx::kPropertyValue),
                Entry(L"QELAPI_CalendarServer", zvx::kPropertyValue),
                Entry(L"MMSMaxSize", zvx::kPropertyValue),
                Entry(L"Applications", zvx::kPropertyFolder),
                Entry(L"Games", zvx::kPropertyFolder),
                Entry(L"SystemDrive", zvx::kPropertyFolder),
                Entry(L"Messages", zvx::kPropertyFolder),
                Entry(L"Bookmarks", zvx::kPropertyFolder),
                {},
            };
            // The header on the process heap, as the contract has it: the
            // release call hands it over, a failed query leaves it ours.
            auto *request = static_cast<ZvxPropertyRequest *>(
                HeapAlloc(GetProcessHeap(), 0, sizeof(ZvxPropertyRequest)));
            if (!request) ok = false;
            if (ok) {
                *request = {sizeof(ZvxPropertyRequest), 10, entries};
                void *pointer = request;
                if (SUCCEEDED(getInfo(dm, deviceId, zvx::kInfoProperties, &pointer)))
                    freeInfo(zvx::kInfoProperties, request);
                else
                    HeapFree(GetProcessHeap(), 0, request);
            }
            close(dm);
        }
        terminate(nullptr);
    }
    FreeLibrary(m);
    return ok;
}

}  // namespace bench
