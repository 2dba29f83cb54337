// Structures and function shapes of the device-management library
// (Zorvex64.dll) as this library reads and passes them: x64 layout, 8-byte
// pointers, strings as pointers to NUL-terminated wide strings.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>

namespace brim {

// Handle returned by ZVXOpenDM; opaque, pointer-size. A type of its own, so
// the wrappers can tell a handle argument from the other pointers.
struct ZvxSession;
using ZvxHandle = ZvxSession *;

// Information kinds of ZVXGetDeviceInfo / ZVXFreeDeviceInfoStructure.
constexpr uint32_t kZvxInfoGeneral = 0x10000;
constexpr uint32_t kZvxInfoProperties = 0x1000000;

// Property kinds of a property request entry.
constexpr uint32_t kZvxPropertyValue = 1;
constexpr uint32_t kZvxPropertyFolder = 0x507004;

// Version handed to KORAPI_Initialize by the device information fill.
constexpr uint32_t kZvxApiVersion = 30;

struct ZvxConnectionEntry {
    uint32_t connectionId;
    uint32_t media;
    const wchar_t *text1;
    const wchar_t *text2;
    uint32_t state;
    uint32_t reserved;
};
static_assert(sizeof(ZvxConnectionEntry) == 32);
static_assert(offsetof(ZvxConnectionEntry, media) == 4);
static_assert(offsetof(ZvxConnectionEntry, text1) == 8);
static_assert(offsetof(ZvxConnectionEntry, text2) == 16);
static_assert(offsetof(ZvxConnectionEntry, state) == 24);

struct ZvxDeviceRecord {
    const wchar_t *texts[4];
    uint32_t connectionCount;
    uint32_t reserved;
    ZvxConnectionEntry *connections;
};
static_assert(sizeof(ZvxDeviceRecord) == 48);
static_assert(offsetof(ZvxDeviceRecord, connectionCount) == 32);
static_assert(offsetof(ZvxDeviceRecord, connections) == 40);

struct ZvxGeneralInfo {
    uint32_t reserved;
    uint32_t deviceType;
    const wchar_t *texts[3];
    uint32_t values[2];
};
static_assert(sizeof(ZvxGeneralInfo) == 40);
static_assert(offsetof(ZvxGeneralInfo, deviceType) == 4);
static_assert(offsetof(ZvxGeneralInfo, texts) == 8);
static_assert(offsetof(ZvxGeneralInfo, values) == 32);

struct ZvxPropertyEntry {
    uint32_t size;  // 32; an entry with size 0 ends the array
    uint32_t kind;
    const wchar_t *name;
    uint32_t status;  // written by the library; 0: the property has a value
    uint32_t reserved;
    BSTR value;  // written by the library, freed by ZVXFreeDeviceInfoStructure
};
static_assert(sizeof(ZvxPropertyEntry) == 32);
static_assert(offsetof(ZvxPropertyEntry, name) == 8);
static_assert(offsetof(ZvxPropertyEntry, status) == 16);
static_assert(offsetof(ZvxPropertyEntry, value) == 24);

// The header of a property request (information kind 0x1000000): a plain
// block of the process heap allocated by the caller. The release call
// (ZVXFreeDeviceInfoStructure with it) hands it to the device-management
// library, which frees it then, later or never (a library that never frees
// it leaks these 16 bytes per query: its leak, by the contract); the caller
// never touches it after that call. A query that failed gets no release call
// and the caller frees the header (dm::ReleasePropertyRequest in dm_loader.h).
struct ZvxPropertyRequest {
    uint32_t size;  // 16
    uint32_t count;
    ZvxPropertyEntry *entries;
};
static_assert(sizeof(ZvxPropertyRequest) == 16);
static_assert(offsetof(ZvxPropertyRequest, entries) == 8);

// The 16-byte value ZVXModemConfig takes by value.
struct ZvxModemValue {
    uint8_t bytes[16];
};
static_assert(sizeof(ZvxModemValue) == 16);

}  // namespace brim
