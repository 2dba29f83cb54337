#include <windows.h>

#include "api/module.h"
#include "api/self_registration.h"
#include "common/trace.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    brim::SetModuleHandle(instance);
    // Unloaded by FreeLibrary (not at process exit): the trace's file goes
    // with the module.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) brim::trace::CloseOutput();
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    return brim::RegisterLibraryPath(brim::ModuleHandle());
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return brim::UnregisterLibraryPath(); }
