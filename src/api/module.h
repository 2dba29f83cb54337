// Process-wide state of the API frame.
#pragma once

#include <windows.h>

#include <cstdint>

namespace brim {

// The library's own module handle, recorded by the entry point.
HMODULE ModuleHandle();
void SetModuleHandle(HMODULE module);

// Successful BRIMAPI_Initialize calls not yet matched by BRIMAPI_Terminate.
// A plain counter: the application serialises initialisation and termination.
extern uint32_t g_initCount;

}  // namespace brim
