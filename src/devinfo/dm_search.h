// Where the device-management library's file is looked for, and the
// loader's registry items.
//
// The registry's "KORAPI64" path when it is a full path; a relative one is
// taken relative to the folder of this library's own module, never the
// current directory or PATH. The default name is looked for only in the
// application's folder and the system folder. Where the loader cannot
// restrict its search (Windows 7 without its loader update: no
// AddDllDirectory), the full path in each of those folders is built and
// loaded instead.
#pragma once

#include <windows.h>

#include <cstdint>

namespace brim::detail {

// "KORAPI64" into path (terminated whatever was stored); false when the key
// or the value cannot be read.
bool ReadRegistryPath(char (&path)[260]);

// The registry's path by the rules above; null when it does not load or is
// refused (a path relative to a drive or a root of the current drive).
HMODULE LoadRegistryPath(const char *path);

// The default name, by the rules above.
HMODULE LoadDefaultLibrary();

// PretendNoSearchFlags (dm_loader.h) makes the search behave as on a system
// without AddDllDirectory.

}  // namespace brim::detail
