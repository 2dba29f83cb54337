// The device-management simulator driven directly, the way the device
// information fill drives it once per open: load, initialise, open, the
// device record, the general information, one property request, close,
// terminate, unload. The floor of that part of an open.
#pragma once

#include <string>

namespace bench {

// The device-management library's path as the registry names it (the
// default name when it names none).
std::string DeviceManagementPath();

// One whole cycle; false when a step failed.
bool DeviceInformationCycle(const std::string &path, const wchar_t *deviceId);

}  // namespace bench
