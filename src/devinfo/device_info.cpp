#include "devinfo/device_info.h"

#include "common/guard.h"
#include "common/result.h"
#include "common/validate.h"
#include "devinfo/device_properties.h"
#include "devinfo/device_text.h"
#include "devinfo/dm_loader.h"

namespace brim {

namespace {

bool IsMediaCode(uint32_t media) {
    return media == kMediaAny || media == kMediaBluetooth || media == kMediaInfrared ||
           media == kMediaSerial || media == kMediaUsb;
}

bool IsSupportedDeviceType(uint32_t type) {
    return type == kDeviceTypePhone || type == kDeviceTypeWsu10 || type == kDeviceTypeWsu20 ||
           type == kDeviceTypeWsu100 || type == kDeviceTypeWsu1000;
}

// Takes the first connection of the record with the requested medium.
HRESULT SelectConnection(CQuilDeviceInfo &info, const ZvxDeviceRecord &record, uint32_t requested,
                         uint32_t *media) {
    const ZvxConnectionEntry *entries = record.connections;
    if (!IsReadable(entries, sizeof(ZvxConnectionEntry) * record.connectionCount))
        return Hr(BRIMAPI_E_NOT_CONNECTED);
    for (uint32_t i = 0; i < record.connectionCount; ++i) {
        const ZvxConnectionEntry &entry = entries[i];
        if (entry.media != requested) continue;
        info.Media = entry.media;
        info.ConnectionId = entry.connectionId;
        info.ConnectionState = entry.state;
        CopyText(info.ConnectionTexts[0], entry.text1);
        CopyText(info.ConnectionTexts[1], entry.text2);
        *media = info.Media;
        return S_OK;
    }
    return Hr(BRIMAPI_E_NOT_CONNECTED);
}

// Any medium: USB, then Bluetooth, infrared and serial; the media code holds
// each candidate before it is tried.
HRESULT SelectMedium(CQuilDeviceInfo &info, const ZvxDeviceRecord &record, uint32_t *media) {
    if (*media != kMediaAny) return SelectConnection(info, record, *media, media);
    HRESULT hr = Hr(BRIMAPI_E_NOT_CONNECTED);
    for (uint32_t candidate : {kMediaUsb, kMediaBluetooth, kMediaInfrared, kMediaSerial}) {
        *media = candidate;
        hr = SelectConnection(info, record, candidate, media);
        if (SUCCEEDED(hr)) break;
    }
    return hr;
}

// Calls fn when the scope ends by return or C++ exception.
template <class Fn>
class AtExit {
public:
    explicit AtExit(Fn fn) : fn_(fn) {}
    ~AtExit() { fn_(); }
    AtExit(const AtExit &) = delete;
    AtExit &operator=(const AtExit &) = delete;

private:
    Fn fn_;
};

void ReadDevice(CQuilDeviceInfo &info, ZvxHandle dm, const wchar_t *deviceId, uint32_t *media) {
    ZvxDeviceRecord record = {};
    THROW_IF_FAILED(dm::ZVXGetDevice(dm, deviceId, &record));
    HRESULT selected;
    {
        AtExit freeRecord([&] { dm::ZVXFreeDeviceStructure(1, &record); });
        for (int i = 0; i < 4; ++i) CopyText(info.DeviceTexts[i], record.texts[i]);
        selected = SelectMedium(info, record, media);
    }
    THROW_IF_FAILED(selected);
}

void ReadGeneralInfo(CQuilDeviceInfo &info, ZvxHandle dm, const wchar_t *deviceId) {
    void *returned = nullptr;
    THROW_IF_FAILED(dm::ZVXGetDeviceInfo(dm, deviceId, kZvxInfoGeneral, &returned));
    AtExit freeInfo([&] {
        if (returned) dm::ZVXFreeDeviceInfoStructure(kZvxInfoGeneral, returned);
    });
    THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !IsReadable(returned, sizeof(ZvxGeneralInfo)));
    const auto *general = static_cast<const ZvxGeneralInfo *>(returned);
    info.DeviceType = general->deviceType;
    for (int i = 0; i < 3; ++i) CopyText(info.GeneralTexts[i], general->texts[i]);
    info.GeneralValues[0] = general->values[0];
    info.GeneralValues[1] = general->values[1];
}

// Everything between opening and closing the device-management handle.
void FillFromDevice(CQuilDeviceInfo &info, ZvxHandle dm, const wchar_t *deviceId, uint32_t *media) {
    ReadDevice(info, dm, deviceId, media);
    ReadGeneralInfo(info, dm, deviceId);
    THROW_HR_IF(BRIMAPI_E_DEVICE_NOT_SUPPORTED, !IsSupportedDeviceType(info.DeviceType));
    QueryDeviceProperties(info, dm, deviceId);
}

}  // namespace

HRESULT FillDeviceInfo(CQuilDeviceInfo &info, const wchar_t *deviceId, uint32_t *media) {
    HRESULT hr = Guarded([&] {
        THROW_HR_IF(BRIMAPI_E_INVALID_POINTER, !IsValidPointer(deviceId));
        THROW_HR_IF(BRIMAPI_E_INVALID_POINTER, !IsReadable(media, sizeof *media) ||
                                                   !IsWritable(media, sizeof *media));
        THROW_HR_IF(BRIMAPI_E_INVALID_PARAMETER, !IsMediaCode(*media));
    });
    if (FAILED(hr)) return hr;

    // Every way out of the work below, an unexpected failure among them,
    // closes the handle and releases the acquisition, so a failed fill never
    // keeps the library loaded.
    hr = AcquireDeviceManagement(kZvxApiVersion, nullptr);
    if (SUCCEEDED(hr)) {
        ZvxHandle dm = nullptr;
        hr = dm::ZVXOpenDM(&dm);
        if (SUCCEEDED(hr)) {
            hr = Guarded([&] { FillFromDevice(info, dm, deviceId, media); });
            dm::ZVXCloseDM(dm);
        }
    }
    ReleaseDeviceManagement(nullptr);
    return hr;
}

}  // namespace brim
