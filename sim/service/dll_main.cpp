// The in-process build, BrimServiceSim.dll. When the client process has
// BRIM_SIM_OUT_OF_PROCESS=1 in its environment, the DLL hands out the
// out-of-process server's class object instead, so one process can choose
// the out-of-process service although the library asks for any context.
#include <windows.h>
#include <objbase.h>

#include "brim_sim.h"
#include "com_objects.h"
#include "registration.h"
#include "server_module.h"

namespace {

HMODULE g_module = nullptr;
LONG g_serverRefs = 0;
LONG g_pinned = 0;

bool WantsOutOfProcess() {
    wchar_t value[8] = {};
    DWORD n = GetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", value, 8);
    return n == 1 && value[0] == L'1';
}

}  // namespace

namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++: frees the runtime's emergency pool
}

namespace brimsim {
void ServerAddRef() { InterlockedIncrement(&g_serverRefs); }
void ServerRelease() { InterlockedDecrement(&g_serverRefs); }
void ModuleAddRef() { ServerAddRef(); }
void ModuleRelease() { ServerRelease(); }
void PinServerModule() {
    if (InterlockedExchange(&g_pinned, 1) == 0) {
        HMODULE self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&PinServerModule), &self);
    }
}
bool IsOutOfProcessServer() { return false; }
void RevokeClassObjects() {}
}  // namespace brimsim

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void *reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    // Unloaded by FreeLibrary (COM's unloading of unused servers, say), not
    // at process exit: the statically linked C++ runtime's emergency pool
    // goes with the module.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) __gnu_cxx::__freeres();
    return TRUE;
}

extern "C" HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID riid, void **object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_ServiceLocator) return CLASS_E_CLASSNOTAVAILABLE;
    if (WantsOutOfProcess()) return CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, riid, object);
    return brimsim::LocatorFactory()->QueryInterface(riid, object);
}

extern "C" HRESULT __stdcall DllCanUnloadNow() {
    return g_serverRefs == 0 && g_pinned == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT __stdcall DllRegisterServer() {
    return brimsim::RegisterServer(brimsim::ServerKind::InProcess, g_module);
}

extern "C" HRESULT __stdcall DllUnregisterServer() {
    return brimsim::UnregisterServer(brimsim::ServerKind::InProcess);
}
