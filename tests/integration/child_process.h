// Child processes for what can hang or crash: a test starts one of the
// helper programs built beside the tests and judges it by its exit code,
// within a time bound.
#pragma once

#include <windows.h>

#include <string>

namespace integration {

// Runs `program` (a file name in the tests' folder) with `argument` and
// waits up to boundMs for its end: its exit code, or STILL_ACTIVE with a note
// in `why` when it did not start or did not end in time (it is then ended).
DWORD RunChild(const wchar_t *program, const std::wstring &argument, DWORD boundMs, std::string *why);

}  // namespace integration
