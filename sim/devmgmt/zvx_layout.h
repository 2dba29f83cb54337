// Structures Zorvex64.dll hands out and reads, as its callers see them: x64,
// little-endian, 8-byte pointers, strings as NUL-terminated wide strings.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>

namespace zvxsim {

constexpr uint32_t kInfoGeneral = 0x10000;
constexpr uint32_t kInfoProperties = 0x1000000;
constexpr uint32_t kApiVersion = 30;

struct Connection {  // 32 bytes
    uint32_t id;
    uint32_t media;
    wchar_t *name;
    wchar_t *address;
    uint32_t state;
    uint32_t pad;
};
static_assert(sizeof(Connection) == 32 && offsetof(Connection, state) == 24);

struct DeviceRecord {  // 48 bytes, storage of the caller
    wchar_t *friendlyName;
    wchar_t *model;
    wchar_t *manufacturer;
    wchar_t *serialNumber;
    uint32_t connectionCount;
    uint32_t pad;
    Connection *connections;  // owned by the simulator until ZVXFreeDeviceStructure
};
static_assert(sizeof(DeviceRecord) == 48 && offsetof(DeviceRecord, connections) == 40);

struct GeneralInfo {  // 40 bytes, allocated by the simulator
    uint32_t size;
    uint32_t deviceType;
    wchar_t *firmwareVersion;
    wchar_t *hardwareVersion;
    wchar_t *platform;
    uint32_t values[2];
};
static_assert(sizeof(GeneralInfo) == 40 && offsetof(GeneralInfo, values) == 32);

struct PropertyEntry {  // 32 bytes, storage of the caller
    uint32_t size;
    uint32_t kind;
    const wchar_t *name;
    uint32_t status;
    uint32_t pad;
    BSTR value;  // written by the simulator, freed by ZVXFreeDeviceInfoStructure
};
static_assert(sizeof(PropertyEntry) == 32 && offsetof(PropertyEntry, value) == 24);

// 16 bytes, allocated by the caller on the process heap; freed by
// ZVXFreeDeviceInfoStructure (kind 0x1000000) while the choice
// "freesPropertyHeader" is on, else left to the caller.
struct PropertyRequest {
    uint32_t size;
    uint32_t count;
    PropertyEntry *entries;
};
static_assert(sizeof(PropertyRequest) == 16);

}  // namespace zvxsim
