#include "inventory.h"

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>

#include "codes.h"
#include "common/product_key.h"
#include "zvx_layout.h"

namespace brimctl {

namespace {

using zvx::ConnectionEntry;
using zvx::DeviceRecord;
using zvx::GeneralInfo;
using zvx::PropertyEntry;
using zvx::PropertyRequest;
using zvx::kApiVersion;
using zvx::kInfoGeneral;
using zvx::kInfoProperties;
using zvx::kPropertyFolder;
using zvx::kPropertyValue;

constexpr uint32_t kMaxConnections = 64;  // more is not a device record but a bad pointer

using InitializeFn = HRESULT(WINAPI *)(uint32_t, void *);
using TerminateFn = HRESULT(WINAPI *)(void *);
using OpenFn = HRESULT(WINAPI *)(void **);
using CloseFn = HRESULT(WINAPI *)(void *);
using GetDeviceFn = HRESULT(WINAPI *)(void *, const wchar_t *, DeviceRecord *);
using FreeDeviceFn = HRESULT(WINAPI *)(uint32_t, DeviceRecord *);
using GetInfoFn = HRESULT(WINAPI *)(void *, const wchar_t *, uint32_t, void **);
using FreeInfoFn = HRESULT(WINAPI *)(uint32_t, void *);

// Used both for the "supported" flag that is printed and for choosing the property set.
bool IsSupportedType(uint32_t type) {
    return type == 0x1000001 || type == 0x2000010 || type == 0x2000020 || type == 0x2000100 || type == 0x2001000;
}

// A string of the device-management library, read with care: null, or not
// readable, prints as none.
Value TextOf(const wchar_t *text) {
    // Probes the first character; the loop below probes each further one before reading it. It
    // stops at a zero, at unreadable memory or after 4096 characters, so longer text is cut.
    if (!text || IsBadReadPtr(text, sizeof(wchar_t))) return Value::Null();
    size_t n = 0;
    while (n < 4096 && !IsBadReadPtr(text + n, sizeof(wchar_t)) && text[n]) ++n;
    return Value::Text(Utf8(text, n));
}

Value BstrOf(BSTR text) {
    // A BSTR keeps its length in bytes in the 4 bytes before its text, so those are probed before
    // they are read.
    if (!text || IsBadReadPtr(reinterpret_cast<const char *>(text) - 4, 4)) return Value::Null();
    uint32_t bytes = *reinterpret_cast<const uint32_t *>(reinterpret_cast<const char *>(text) - 4);
    // Bytes to characters: a prefix of 10 gives 5. The cap of 4096 keeps a wild prefix from asking
    // for a huge read.
    size_t n = bytes / 2 > 4096 ? 4096 : bytes / 2;
    if (IsBadReadPtr(text, n * sizeof(wchar_t))) return Value::Null();
    return Value::Text(Utf8(text, n));
}

std::string Numbered(const char *stem, int n) { return std::string(stem) + "_" + std::to_string(n); }

class Library {
public:
    Library() {
        char path[260] = {};
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, brim::kProductKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            DWORD size = sizeof path - 1;
            if (RegQueryValueExA(key, "KORAPI64", nullptr, nullptr, reinterpret_cast<BYTE *>(path), &size) ==
                ERROR_SUCCESS)
                module_ = LoadLibraryA(path);
            RegCloseKey(key);
        }
        if (!module_) module_ = LoadLibraryExA("Zorvex64.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    }
    ~Library() {
        if (module_) FreeLibrary(module_);
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    bool loaded() const { return module_ != nullptr; }
    // Yields null when the export is missing. Nothing checks that Fn matches the function, so the
    // alias passed in must be right. Call it only once loaded() is true.
    template <class Fn>
    Fn Get(const char *name) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module_, name)));
    }

private:
    HMODULE module_ = nullptr;
};

// Puts the failing step and its code in the same event shape for each stage of the inventory.
void Error(Context &context, const char *call, uint32_t code) {
    context.out.Emit("error", std::string("device management ") + call + ": " + FormatCode(code),
                     Value::Object().Add("call", Value::Text(call)).Add("result", Value::Code(code)));
}

Value DeviceValue(const DeviceRecord &record) {
    Value v = Value::Object();
    for (int i = 0; i < 4; ++i) v.Add(Numbered("device_text", i + 1), TextOf(record.texts[i]));
    v.Add("connection_count", Value::Number(record.connectionCount));
    Value connections = Value::Array();
    const uint32_t count = record.connectionCount > kMaxConnections ? kMaxConnections : record.connectionCount;
    if (record.connections && !IsBadReadPtr(record.connections, sizeof(ConnectionEntry) * count)) {
        for (uint32_t i = 0; i < count; ++i) {
            const ConnectionEntry &c = record.connections[i];
            Value entry = Value::Object();
            entry.Add("connection_id", Value::Hex(c.connectionId, 8));
            entry.Add("media", Value::Number(c.media));
            entry.Add("connection_text_1", TextOf(c.text1));
            entry.Add("connection_text_2", TextOf(c.text2));
            entry.Add("connection_state", Value::Hex(c.state, 8));
            connections.Push(entry);
        }
    }
    v.Add("connections", connections);
    return v;
}

// The property set the library asks for by device family; empty for a type
// it does not support.
std::vector<PropertyEntry> PropertySet(uint32_t deviceType) {
    auto entry = [](const wchar_t *name, uint32_t kind) {
        return PropertyEntry{sizeof(PropertyEntry), kind, name, 0, 0, nullptr};
    };
    if (deviceType == 0x1000001)
        return {entry(L"Generation", kPropertyValue),       entry(L"QELAPI_CellularSystem", kPropertyValue),
                entry(L"QELAPI_MSGServer", kPropertyValue), entry(L"QELAPI_CalendarServer", kPropertyValue),
                entry(L"MMSMaxSize", kPropertyValue),       entry(L"Applications", kPropertyFolder),
                entry(L"Games", kPropertyFolder),           entry(L"SystemDrive", kPropertyFolder),
                entry(L"Messages", kPropertyFolder),        entry(L"Bookmarks", kPropertyFolder),
                PropertyEntry{}};
    if (IsSupportedType(deviceType))
        return {entry(L"WSU_BkMkSupported", kPropertyValue), entry(L"PB_Sync", kPropertyValue), PropertyEntry{}};
    return {};
}

}  // namespace

bool PrintInventory(Context &context, const DeviceChoice &choice) {
    Library library;
    if (!library.loaded()) {
        Error(context, "load", BRIMAPI_E_DM_LIBRARY_NOT_FOUND);
        return false;
    }
    auto initialize = library.Get<InitializeFn>("KORAPI_Initialize");
    auto terminate = library.Get<TerminateFn>("KORAPI_Terminate");
    auto open = library.Get<OpenFn>("ZVXOpenDM");
    auto close = library.Get<CloseFn>("ZVXCloseDM");
    auto getDevice = library.Get<GetDeviceFn>("ZVXGetDevice");
    auto freeDevice = library.Get<FreeDeviceFn>("ZVXFreeDeviceStructure");
    auto getInfo = library.Get<GetInfoFn>("ZVXGetDeviceInfo");
    auto freeInfo = library.Get<FreeInfoFn>("ZVXFreeDeviceInfoStructure");
    if (!initialize || !terminate || !open || !close || !getDevice || !freeDevice || !getInfo || !freeInfo) {
        Error(context, "lookup", BRIMAPI_E_DM_FUNCTION_NOT_FOUND);
        return false;
    }
    HRESULT hr = initialize(kApiVersion, nullptr);
    if (FAILED(hr)) {
        Error(context, "KORAPI_Initialize", static_cast<uint32_t>(hr));
        return false;
    }
    bool ok = true;
    void *dm = nullptr;
    hr = open(&dm);
    if (FAILED(hr)) {
        Error(context, "ZVXOpenDM", static_cast<uint32_t>(hr));
        terminate(nullptr);
        return false;
    }
    const wchar_t *id = choice.device.c_str();

    DeviceRecord record = {};
    hr = getDevice(dm, id, &record);
    if (FAILED(hr)) {
        Error(context, "ZVXGetDevice", static_cast<uint32_t>(hr));
        ok = false;
    } else {
        Value device = DeviceValue(record);
        context.out.Emit("device", "device " + Utf8(choice.device), device);
        freeDevice(1, &record);
    }

    uint32_t deviceType = 0;
    bool haveType = false;
    if (ok) {
        void *general = nullptr;
        hr = getInfo(dm, id, kInfoGeneral, &general);
        if (FAILED(hr)) {
            Error(context, "ZVXGetDeviceInfo (general information)", static_cast<uint32_t>(hr));
            ok = false;
        } else if (!general || IsBadReadPtr(general, sizeof(GeneralInfo))) {
            Error(context, "ZVXGetDeviceInfo (general information): no structure returned", BRIMAPI_E_UNEXPECTED);
            ok = false;
        } else {
            const auto *info = static_cast<const GeneralInfo *>(general);
            deviceType = info->deviceType;
            haveType = true;
            Value v = Value::Object();
            v.Add("device_type", Value::Hex(deviceType, 8));
            v.Add("supported", Value::Bool(IsSupportedType(deviceType)));
            for (int i = 0; i < 3; ++i) v.Add(Numbered("general_text", i + 1), TextOf(info->texts[i]));
            v.Add("general_value_1", Value::Number(info->values[0]));
            v.Add("general_value_2", Value::Number(info->values[1]));
            context.out.Emit("general_information", "general information", v);
            freeInfo(kInfoGeneral, general);
        }
    }

    if (haveType) {
        std::vector<PropertyEntry> entries = PropertySet(deviceType);
        Value v = Value::Object();
        if (entries.empty()) {
            v.Add("asked", Value::Bool(false));
            context.out.Emit("properties", "properties: none asked for an unsupported device type", v);
        } else {
            // The header lives on the process heap and is not freed here: once
            // the answers are released, the device-management library may
            // free it itself.
            auto *header = static_cast<PropertyRequest *>(
                HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(PropertyRequest)));
            if (!header) throw std::bad_alloc();
            header->size = sizeof(PropertyRequest);
            header->count = static_cast<uint32_t>(entries.size() - 1);
            header->entries = entries.data();
            void *pointer = header;
            hr = getInfo(dm, id, kInfoProperties, &pointer);
            v.Add("result", Value::Code(static_cast<uint32_t>(hr)));
            Value list = Value::Array();
            for (size_t i = 0; i + 1 < entries.size(); ++i) {
                const PropertyEntry &e = entries[i];
                Value p = Value::Object();
                p.Add("name", TextOf(e.name));
                p.Add("kind", Value::Text(e.kind == kPropertyFolder ? "folder" : "value"));
                if (SUCCEEDED(hr)) {
                    p.Add("status", Value::Hex(e.status, 8));
                    p.Add("value", e.status == 0 ? BstrOf(e.value) : Value::Null());
                }
                list.Push(p);
            }
            v.Add("entries", list);
            context.out.Emit("properties", "properties: " + FormatCode(static_cast<uint32_t>(hr)), v);
            if (SUCCEEDED(hr)) freeInfo(kInfoProperties, header);
        }
    }
    close(dm);
    terminate(nullptr);
    return ok;
}

}  // namespace brimctl
