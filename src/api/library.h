// Library initialisation count and shutdown, behind BRIMAPI_Initialize and
// BRIMAPI_Terminate.
#pragma once

#include <windows.h>

#include <cstdint>

namespace brim {

// Version 10 counts one user; any other version is refused and not counted.
HRESULT InitializeLibrary(uint32_t version);

// The termination that brings the count to 0 (or finds it at 0) joins COM on
// the calling thread, destroys every registered handle object and leaves COM.
HRESULT TerminateLibrary();

}  // namespace brim
