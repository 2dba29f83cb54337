// Test controls that reach into the simulator's timing (zvxsim_control.h):
// a hold on ZVXGetDevice, and the report of threads that start while the
// simulator is loaded.
#pragma once

#include <windows.h>

namespace zvxsim {

// Called by ZVXGetDevice before it does anything: when a hold is armed, sets
// its entered event and waits (at most 60 s) for its proceed event, with no
// lock of the simulator held. The hold is used once.
void PassGetDeviceHold();

// Called from DllMain for every thread that starts while the simulator is
// loaded (inside the platform's loader lock): records the thread's id and
// sets the event, when one is armed. Allocates nothing and takes no lock.
void ReportThreadAttach();

}  // namespace zvxsim
