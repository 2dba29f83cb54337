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

// One whole cycle; false when a step failed. With keepRecord the cycle also
// copies what the device information record keeps (its nineteen strings,
// the folder paths built, the games path compared) and frees it at the end.
bool DeviceInformationCycle(const std::string &path, const wchar_t *deviceId, bool keepRecord = false);

}  // namespace bench
