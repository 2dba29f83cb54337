// What a process holds, counted the same way by every test and benchmark
// that checks a run left nothing behind.
#pragma once

#include <windows.h>

namespace testing_support {

// The process's open handles: GetProcessHandleCount, or where the platform
// answers 0 (Wine), the handle values that name an open handle.
DWORD OpenHandleCount();

// The threads of this process (a snapshot of the system's thread list).
DWORD ThreadsOfThisProcess();

}  // namespace testing_support
