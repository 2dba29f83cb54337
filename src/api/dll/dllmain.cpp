#include <windows.h>

#include "api/module.h"
#include "api/self_registration.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD, LPVOID) {
    brim::SetModuleHandle(instance);
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    return brim::RegisterLibraryPath(brim::ModuleHandle());
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return brim::UnregisterLibraryPath(); }
