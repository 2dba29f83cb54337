// Library initialisation count and shutdown, behind BRIMAPI_Initialize and
// BRIMAPI_Terminate.
//
// Several components of one process may each run their own Initialize and
// Terminate pairs on threads of their own. The count is changed under one
// lock, and the termination that brings it to 0 (or finds it at 0) ends the
// current period of initialisation under that same lock: it takes every
// handle published in that period out of the registry at once. A handle
// opened later belongs to the next period, so no Terminate ever ends a
// handle that was opened after the count it brought to 0 had come back up;
// an open still running when its period ends fails and hands nothing out.
#pragma once

#include <windows.h>

#include <cstdint>

namespace brim {

// Version 10 counts one user; any other version is refused and not counted.
HRESULT InitializeLibrary(uint32_t version);

// The termination that brings the count to 0 (or finds it at 0) ends every
// handle of the period, without their close sequences, on a COM join of the
// calling thread that it undoes before it returns.
HRESULT TerminateLibrary();

// Successful initialisations not yet matched by a termination.
uint32_t InitCount();

// Sets the count to 0 (a test's fresh start).
void ResetInitCount();

}  // namespace brim
