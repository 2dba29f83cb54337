#include "dm_floor.h"

#include <windows.h>
#include <oleauto.h>

#include <cstring>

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
    // The step through void * lets the cast reach an unrelated function pointer type. A name the
    // library does not export stays null, and the cycle tests for that before its first call.
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
}

constexpr ZvxPropertyEntry Entry(const wchar_t *name, uint32_t kind) {
    return {sizeof(ZvxPropertyEntry), kind, name, 0, 0, nullptr};
}

}  // namespace

std::string DeviceManagementPath() {
    char path[260] = {};
    DWORD size = sizeof path - 1;
    // An empty value counts as none. One too long for the buffer makes the call fail, so the
    // default name is returned, not a cut-off path.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, brim::kProductKey, "KORAPI64", RRF_RT_REG_SZ, nullptr, path,
                     &size) == ERROR_SUCCESS &&
        path[0])
        return path;
    return "Zorvex64.dll";
}

namespace {

// The device information record as a raw client keeps it: the nineteen
// strings the fill copies (device texts, the selected connection's, the
// general ones, the phone's five values and five folder paths), freed
// together when the record goes.
class RawRecord {
public:
    ~RawRecord() {
        for (size_t i = 0; i < count_; ++i) SysFreeString(texts_[i]);
    }
    BSTR Copy(const wchar_t *text) { return Keep(text ? SysAllocString(text) : nullptr); }
    // "\\" and the value: the folder path of a property.
    BSTR Path(const wchar_t *value) {
        const UINT n = static_cast<UINT>(lstrlenW(value));
        BSTR path = SysAllocStringLen(nullptr, 2 + n);
        if (path) {
            path[0] = path[1] = L'\\';
            std::memcpy(path + 2, value, n * sizeof(wchar_t));
        }
        return Keep(path);
    }

private:
    // A fixed array: the floor allocates nothing for its own bookkeeping.
    BSTR Keep(BSTR s) {
        if (s && count_ < kTexts) texts_[count_++] = s;
        return s;
    }
    static constexpr size_t kTexts = 19;
    BSTR texts_[kTexts] = {};
    size_t count_ = 0;
};

const zvx::ConnectionEntry *SelectConnection(const ZvxDeviceRecord &record) {
    for (uint32_t media : {16u, 2u, 4u, 8u})
        for (uint32_t i = 0; i < record.connectionCount; ++i)
            if (record.connections[i].media == media) return &record.connections[i];
    return nullptr;
}

}  // namespace

bool DeviceInformationCycle(const std::string &path, const wchar_t *deviceId, bool keepRecord) {
    HMODULE m = LoadLibraryA(path.c_str());
    if (!m) return false;
    bool ok = false;
    // Every function is looked up at each call, as the loader's wrappers do
    // (no address outlives an unload and reload).
    auto initialize = Find<InitializeFn>(m, "KORAPI_Initialize");
    if (initialize && SUCCEEDED(initialize(zvx::kApiVersion, nullptr))) {
        ZvxHandle dm = nullptr;
        auto open = Find<OpenFn>(m, "ZVXOpenDM");
        if (open && SUCCEEDED(open(&dm))) {
            // Only with keepRecord: the record's string copies and their
            // release (the record frees its strings as it goes, here at the
            // end of the cycle).
            RawRecord kept;
            ZvxDeviceRecord record = {};
            auto getDevice = Find<GetDeviceFn>(m, "ZVXGetDevice");
            ok = getDevice && SUCCEEDED(getDevice(dm, deviceId, &record));
            if (ok) {
                if (keepRecord) {
                    for (const wchar_t *text : record.texts) kept.Copy(text);
                    if (const zvx::ConnectionEntry *connection = SelectConnection(record)) {
                        kept.Copy(connection->text1);
                        kept.Copy(connection->text2);
                    }
                }
                auto freeDevice = Find<FreeDeviceFn>(m, "ZVXFreeDeviceStructure");
                if (freeDevice) freeDevice(1, &record);
            }
            void *general = nullptr;
            auto getInfo = Find<GetInfoFn>(m, "ZVXGetDeviceInfo");
            if (ok && getInfo && SUCCEEDED(getInfo(dm, deviceId, zvx::kInfoGeneral, &general)) && general) {
                if (keepRecord)
                    for (const wchar_t *text : static_cast<zvx::GeneralInfo *>(general)->texts) kept.Copy(text);
                auto freeInfo = Find<FreeInfoFn>(m, "ZVXFreeDeviceInfoStructure");
                if (freeInfo) freeInfo(zvx::kInfoGeneral, general);
            } else {
                ok = false;
            }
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
                getInfo = Find<GetInfoFn>(m, "ZVXGetDeviceInfo");
                if (getInfo && SUCCEEDED(getInfo(dm, deviceId, zvx::kInfoProperties, &pointer))) {
                    if (keepRecord) {
                        // The five values, then the five paths; the games
                        // path compared with the applications path.
                        for (int i = 0; i < 5; ++i)
                            if (entries[i].status == 0) kept.Copy(entries[i].value);
                        BSTR applications = nullptr;
                        for (int i = 5; i < 10; ++i) {
                            if (entries[i].status != 0 || !entries[i].value || !entries[i].value[0]) continue;
                            BSTR folder = kept.Path(entries[i].value);
                            if (i == 5) applications = folder;
                            if (i == 6)
                                (void)CompareStringW(LOCALE_USER_DEFAULT, 0, folder ? folder : L"", -1,
                                                     applications ? applications : L"", -1);
                        }
                    }
                    auto freeInfo = Find<FreeInfoFn>(m, "ZVXFreeDeviceInfoStructure");
                    if (freeInfo) freeInfo(zvx::kInfoProperties, request);
                } else {
                    HeapFree(GetProcessHeap(), 0, request);
                }
            }
            auto close = Find<CloseFn>(m, "ZVXCloseDM");
            if (close) close(dm);
        }
        auto terminate = Find<TerminateFn>(m, "KORAPI_Terminate");
        if (terminate) terminate(nullptr);
    }
    FreeLibrary(m);
    return ok;
}

}  // namespace bench
