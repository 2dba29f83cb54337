// The numbers by which the simulator names the service's methods: in its call
// log (IBrimSimControl::GetCall) and in the method argument of FailCall and
// DelayCall. The simulator and everything that steers it take them from here.
#pragma once

#include <windows.h>

namespace brimsim::methods {

enum Method : ULONG {
    kGetVersion = 1,
    kGetServiceObject = 2,
    kGetService = 3,
    kIsBound = 4,
    kUnbind = 5,
    kConnectDevice = 6,
    kSend = 7,
    kOpenResource = 8,
    kEnableResource = 9,
    kCloseResource = 10,
    kAdvise = 11,
    kUnadvise = 12,
    kMethodCount = 13,
};

// "Any resource" or "any message type" in a failure rule.
constexpr ULONG kAny = 0xFFFF;

}  // namespace brimsim::methods
