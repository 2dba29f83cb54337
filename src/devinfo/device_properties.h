// The property query of the device information fill: one set of named
// properties per device family.
#pragma once

#include "devinfo/device_info.h"
#include "devinfo/dm_types.h"

namespace brim {

// Queries the properties of info.DeviceType's family and records them. A
// failed query is no failure: the record keeps or takes its defaults.
void QueryDeviceProperties(CQuilDeviceInfo &info, ZvxHandle dm, const wchar_t *deviceId);

// "PB_Sync" read as a number: its first 49 characters converted to a narrow
// string, then optional blanks and sign, and digits up to the first
// non-digit (0 when there are none).
int32_t ParsePbSync(const wchar_t *value);

}  // namespace brim
