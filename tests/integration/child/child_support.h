// What the child programs of the integration tests share: they link neither
// the library nor the test framework, resolve the library's functions at run
// time, and end with an exit code of their own on a fault.
#pragma once

#include <windows.h>

namespace child {

// The exit code of a fault on any thread.
constexpr int kFault = 0xFA17;

// A fault on any thread (a thread of the library running on in unmapped
// code, say) ends the process at once with kFault, whatever the other
// threads are doing.
inline LONG WINAPI EndOnFault(EXCEPTION_POINTERS *) {
    TerminateProcess(GetCurrentProcess(), kFault);
    return EXCEPTION_EXECUTE_HANDLER;
}

template <class F>
bool Resolve(HMODULE module, const char *name, F *out) {
    *out = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    return *out != nullptr;
}

}  // namespace child
