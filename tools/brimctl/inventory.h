// The device inventory of `brimctl info`: the device-management library
// asked directly, with the calls and values the library itself uses when it
// opens a device, and every field it returns printed by name. Meanings the
// device-management library does not fix are not guessed: its texts and
// values are shown by their place ("device_text_1").
#pragma once

#include "session.h"

namespace brimctl {

// Prints the "device", "general_information" and "properties" events; false
// when the device-management library refused one of the calls (an "error"
// event says which, with its code).
bool PrintInventory(Context &context, const DeviceChoice &choice);

}  // namespace brimctl
