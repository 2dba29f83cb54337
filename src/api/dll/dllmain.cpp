#include <windows.h>

#include "api/module.h"
#include "api/self_registration.h"
#include "common/trace.h"

namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++: frees the runtime's emergency pool
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    brim::SetModuleHandle(instance);
    // Unloaded, or the process ends: the buffered trace lines are written
    // (unless a thread that was cut off holds the trace's lock: nothing is
    // waited for under the loader lock) and the file goes with the module.
    if (reason == DLL_PROCESS_DETACH) brim::trace::CloseOutput();
    // Unloaded by FreeLibrary (not at process exit): the emergency exception
    // pool that the statically linked C++ runtime allocated when the module
    // loaded goes too (an application that loads the library per device
    // would otherwise grow by it with every load). Every thread of the
    // library has left its code by now: each holds a reference on the module
    // until it has. At process exit nothing is freed, other threads may still
    // be inside the runtime.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) __gnu_cxx::__freeres();
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    return brim::RegisterLibraryPath(brim::ModuleHandle());
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return brim::UnregisterLibraryPath(); }
