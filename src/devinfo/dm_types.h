// Structures and function shapes of the device-management library
// (Zorvex64.dll) under the names this library uses.
#pragma once

#include <cstdint>

#include "zvx_layout.h"

namespace brim {

// Handle returned by ZVXOpenDM; opaque, pointer-size. A type of its own, so
// the wrappers can tell a handle argument from the other pointers.
struct ZvxSession;
using ZvxHandle = ZvxSession *;

// The layouts and constants of the component's contract, written once in
// contract/zvx_layout.h (the simulator and brimctl include the same header),
// under the names this library's code uses.
inline constexpr uint32_t kZvxInfoGeneral = zvx::kInfoGeneral;
inline constexpr uint32_t kZvxInfoProperties = zvx::kInfoProperties;
inline constexpr uint32_t kZvxPropertyValue = zvx::kPropertyValue;
inline constexpr uint32_t kZvxPropertyFolder = zvx::kPropertyFolder;
// Version handed to KORAPI_Initialize by the device information fill.
inline constexpr uint32_t kZvxApiVersion = zvx::kApiVersion;

using ZvxConnectionEntry = zvx::ConnectionEntry;
using ZvxDeviceRecord = zvx::DeviceRecord;
using ZvxGeneralInfo = zvx::GeneralInfo;
using ZvxPropertyEntry = zvx::PropertyEntry;
// A failed query gets no release call and the caller frees the header
// itself (dm::ReleasePropertyRequest in dm_loader.h).
using ZvxPropertyRequest = zvx::PropertyRequest;
using ZvxModemValue = zvx::ModemValue;

}  // namespace brim
