// The commands; each returns the process exit status (0 success, 1 the
// library reported a failure) and throws UsageError for bad usage.
#pragma once

#include "session.h"

namespace brimctl {

int RunInfo(Context &context);
int RunSend(Context &context);
int RunListen(Context &context);
int RunDemo(Context &context);
// --version: brimctl and the library it runs with.
int RunVersion(Context &context);

// The "library" event: interface version and the DLL's file version.
void PrintLibrary(Context &context);

}  // namespace brimctl
