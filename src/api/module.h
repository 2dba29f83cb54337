// Process-wide state of the API frame.
#pragma once

#include <windows.h>

namespace brim {

// The library's own module handle, recorded by the entry point.
HMODULE ModuleHandle();
void SetModuleHandle(HMODULE module);

}  // namespace brim
