// The device information record: what the device-management library says
// about the device a handle is opened on. The control object derives from it
// and fills it once, first thing in its open.
#pragma once

#include <windows.h>

#include <cstdint>

#include "brimapi.h"
#include "common/owners.h"

namespace brim {

// Device types the library works with.
constexpr uint32_t kDeviceTypePhone = 0x1000001;
constexpr uint32_t kDeviceTypeWsu10 = 0x2000010;
constexpr uint32_t kDeviceTypeWsu20 = 0x2000020;
constexpr uint32_t kDeviceTypeWsu100 = 0x2000100;
constexpr uint32_t kDeviceTypeWsu1000 = 0x2001000;

// Media codes; kMediaAny lets the fill pick the first medium the device has,
// in the order USB, Bluetooth, infrared, serial.
constexpr uint32_t kMediaAny = BRIMAPI_MEDIA_ANY;
constexpr uint32_t kMediaBluetooth = BRIMAPI_MEDIA_2;
constexpr uint32_t kMediaInfrared = BRIMAPI_MEDIA_4;
constexpr uint32_t kMediaSerial = BRIMAPI_MEDIA_8;
constexpr uint32_t kMediaUsb = BRIMAPI_MEDIA_16;

// No base, no virtual functions. Every text is a BSTR owned by the record
// (null means empty) and freed with it.
class CQuilDeviceInfo {
public:
    CQuilDeviceInfo() = default;
    CQuilDeviceInfo(const CQuilDeviceInfo &) = delete;
    CQuilDeviceInfo &operator=(const CQuilDeviceInfo &) = delete;

    UniqueBstr DeviceTexts[4];      // the device record's four strings
    uint32_t ConnectionId = 0;      // of the selected connection
    uint32_t Media = 0;             // media code of the selected connection
    UniqueBstr ConnectionTexts[2];  // the selected connection's two strings
    uint32_t ConnectionState = 0;
    uint32_t DeviceType = 0;
    UniqueBstr GeneralTexts[3];     // the general information's strings
    uint32_t GeneralValues[2] = {};
    UniqueBstr Generation;
    UniqueBstr CellularSystem;
    UniqueBstr MsgServer;
    UniqueBstr CalendarServer;
    UniqueBstr MmsMaxSize;
    UniqueBstr SystemDrivePath;
    UniqueBstr ApplicationsPath;
    UniqueBstr GamesPath;
    UniqueBstr MessagesPath;
    UniqueBstr BookmarksPath;
    uint8_t PbSync10 = 1;
    uint8_t PbSync08 = 1;
    uint8_t PbSync04 = 1;
    uint8_t BkMkSupported = 0;
};

// Checks the device identifier against the device-management library,
// selects the connection for *media (1: any; written back with the selected
// medium), and records the device's type, texts and properties. Negative on
// failure. The device-management library is acquired only for the call.
HRESULT FillDeviceInfo(CQuilDeviceInfo &info, const wchar_t *deviceId, uint32_t *media);

}  // namespace brim
