// The structures the device-management library (Zorvex64.dll) hands out and
// reads, as its callers see them: x64 layout, little-endian, 8-byte pointers,
// strings as pointers to NUL-terminated wide strings. This is the outside
// component's contract, written once: the library's device information fill,
// the device-management simulator that models the component, and brimctl's
// inventory all include it. It holds layouts and constants only, no code, so
// the simulator shares the contract without sharing any of the library.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>

namespace zvx {

// Information kinds of ZVXGetDeviceInfo / ZVXFreeDeviceInfoStructure.
constexpr uint32_t kInfoGeneral = 0x10000;
constexpr uint32_t kInfoProperties = 0x1000000;

// Property kinds of a property request entry.
constexpr uint32_t kPropertyValue = 1;
constexpr uint32_t kPropertyFolder = 0x507004;

// The version callers hand to KORAPI_Initialize and the one
// KORAPI_GetAPIVersion answers.
constexpr uint32_t kApiVersion = 30;

// Connection entry, 32 bytes, in an array the component allocates and
// releases with the device record.
struct ConnectionEntry {
    uint32_t connectionId;
    uint32_t media;
    const wchar_t *text1;
    const wchar_t *text2;
    uint32_t state;
    uint32_t reserved;
};
static_assert(sizeof(ConnectionEntry) == 32);
static_assert(offsetof(ConnectionEntry, media) == 4);
static_assert(offsetof(ConnectionEntry, text1) == 8);
static_assert(offsetof(ConnectionEntry, text2) == 16);
static_assert(offsetof(ConnectionEntry, state) == 24);

// Device record, 48 bytes, in storage of the caller; filled by ZVXGetDevice,
// its strings and connection array released by ZVXFreeDeviceStructure.
struct DeviceRecord {
    const wchar_t *texts[4];
    uint32_t connectionCount;
    uint32_t reserved;
    ConnectionEntry *connections;
};
static_assert(sizeof(DeviceRecord) == 48);
static_assert(offsetof(DeviceRecord, connectionCount) == 32);
static_assert(offsetof(DeviceRecord, connections) == 40);

// General information (kind 0x10000), 40 bytes, allocated by the component
// and released with ZVXFreeDeviceInfoStructure.
struct GeneralInfo {
    uint32_t size;  // not read by callers
    uint32_t deviceType;
    const wchar_t *texts[3];
    uint32_t values[2];
};
static_assert(sizeof(GeneralInfo) == 40);
static_assert(offsetof(GeneralInfo, deviceType) == 4);
static_assert(offsetof(GeneralInfo, texts) == 8);
static_assert(offsetof(GeneralInfo, values) == 32);

// Property request entry, 32 bytes, in an array of the caller ended by an
// entry whose size is 0.
struct PropertyEntry {
    uint32_t size;  // 32; an entry with size 0 ends the array
    uint32_t kind;
    const wchar_t *name;
    uint32_t status;  // written by the component; 0: the property has a value
    uint32_t reserved;
    BSTR value;  // written by the component, freed by ZVXFreeDeviceInfoStructure
};
static_assert(sizeof(PropertyEntry) == 32);
static_assert(offsetof(PropertyEntry, name) == 8);
static_assert(offsetof(PropertyEntry, status) == 16);
static_assert(offsetof(PropertyEntry, value) == 24);

// The header of a property request (kind 0x1000000), 16 bytes: a plain block
// of the process heap allocated by the caller. The release call
// (ZVXFreeDeviceInfoStructure with it) hands it to the component, which frees
// it then, later or never; the caller never touches it after that call.
struct PropertyRequest {
    uint32_t size;  // 16
    uint32_t count;
    PropertyEntry *entries;
};
static_assert(sizeof(PropertyRequest) == 16);
static_assert(offsetof(PropertyRequest, entries) == 8);

// The 16-byte value ZVXModemConfig takes by value.
struct ModemValue {
    uint8_t bytes[16];
};
static_assert(sizeof(ModemValue) == 16);

}  // namespace zvx
