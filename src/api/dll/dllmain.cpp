#include <windows.h>

#include "api/module.h"
#include "api/self_registration.h"
#include "common/trace.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    brim::SetModuleHandle(instance);
    // Unloaded, or the process ends: the buffered trace lines are written
    // (unless a thread that was cut off holds the trace's lock: nothing is
    // waited for under the loader lock) and the file goes with the module.
    if (reason == DLL_PROCESS_DETACH) brim::trace::CloseOutput();
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    return brim::RegisterLibraryPath(brim::ModuleHandle());
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return brim::UnregisterLibraryPath(); }
