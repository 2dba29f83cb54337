// The out-of-process build, BrimServiceSimHost.exe: a LocalServer32 of
// ServiceLocator registered for many clients (REGCLS_MULTIPLEUSE), so that a
// test's own locator and the library's reach the same device model. It ends
// when its last object is released.
//   BrimServiceSimHost.exe /RegServer     registers the class and type library
//   BrimServiceSimHost.exe /UnregServer   removes them
//   (COM starts it with -Embedding)
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "brim_sim.h"
#include "com_objects.h"
#include "common/owners.h"
#include "registration.h"
#include "server_module.h"
#include "simulator.h"

namespace {

HANDLE g_exit = nullptr;
// Live objects and server locks. The count is our own: Wine's
// CoReleaseServerProcess blocks for about 30 s when it reaches 0.
LONG g_objects = 0;
DWORD g_classCookie = 0;
LONG g_revoked = 0;

DWORD IdleLimitMs() {
    wchar_t value[16] = {};
    DWORD n = GetEnvironmentVariableW(L"BRIM_SIM_HOST_IDLE_MS", value, 16);
    if (n == 0 || n >= 16) return 90000;
    DWORD ms = wcstoul(value, nullptr, 10);
    return ms > 0 ? ms : 90000;
}

// After the last object has gone the server stays a moment: a client that
// activates again right away (a test's next step, an application reopening)
// would otherwise race the exit, and Wine answers such an activation with an
// error instead of starting a new server.
constexpr DWORD kExitGraceMs = 3000;

bool ClientCameBack() {
    for (DWORD waited = 0; waited < kExitGraceMs; waited += 100) {
        if (InterlockedCompareExchange(&g_objects, 0, 0) > 0) return true;
        Sleep(100);
    }
    return InterlockedCompareExchange(&g_objects, 0, 0) > 0;
}

bool IsSwitch(const wchar_t *arg, const wchar_t *name) {
    return (arg[0] == L'/' || arg[0] == L'-') && _wcsicmp(arg + 1, name) == 0;
}

int RunServer() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    HRESULT hr = CoRegisterClassObject(CLSID_ServiceLocator, brimsim::LocatorFactory(), CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE, &g_classCookie);
    if (SUCCEEDED(hr)) {
        // The server ends when its last service object is gone. Wine neither
        // tells a server that a client died nor always delivers a client's
        // last releases, so it also ends after a spell without any call
        // (BRIM_SIM_HOST_IDLE_MS, 90000 unless set; a server that nobody
        // connects to ends that way too).
        const DWORD idleLimit = IdleLimitMs();
        for (;;) {
            bool idle = false;
            while (WaitForSingleObject(g_exit, 1000) == WAIT_TIMEOUT) {
                if ((idle = brimsim::Simulator::Get().IdleMs() >= idleLimit)) break;
            }
            if (idle || !ClientCameBack()) break;
        }
        brimsim::RevokeClassObjects();
        // An activation that arrived before the revocation keeps us going
        // until its objects are gone too, or the idle limit ends it.
        while (InterlockedCompareExchange(&g_objects, 0, 0) > 0 &&
               brimsim::Simulator::Get().IdleMs() < idleLimit)
            WaitForSingleObject(g_exit, 1000);
        brimsim::Simulator::Get().Shutdown();
    }
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 1;
}

}  // namespace

namespace brimsim {
void ServerAddRef() {
    InterlockedIncrement(&g_objects);
}
void ServerRelease() {
    if (InterlockedDecrement(&g_objects) == 0) SetEvent(g_exit);
}
void ModuleAddRef() {}
void ModuleRelease() {}
void PinServerModule() {}
bool IsOutOfProcessServer() { return true; }
void RevokeClassObjects() {
    if (InterlockedExchange(&g_revoked, 1) == 0) CoRevokeClassObject(g_classCookie);
}
}  // namespace brimsim

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; argv && i < argc; ++i) {
        if (IsSwitch(argv[i], L"RegServer")) {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            HRESULT hr = brimsim::RegisterServer(brimsim::ServerKind::OutOfProcess, instance);
            CoUninitialize();
            LocalFree(argv);
            return SUCCEEDED(hr) ? 0 : 1;
        }
        if (IsSwitch(argv[i], L"UnregServer")) {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            HRESULT hr = brimsim::UnregisterServer(brimsim::ServerKind::OutOfProcess);
            CoUninitialize();
            LocalFree(argv);
            return SUCCEEDED(hr) ? 0 : 1;
        }
    }
    if (argv) LocalFree(argv);
    g_exit = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    int rc = RunServer();
    CloseHandle(g_exit);
    return rc;
}
