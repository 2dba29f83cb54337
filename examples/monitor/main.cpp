// monitor - a desktop sample: a window with a message loop on a thread in a
// single-threaded apartment, as most Windows applications have, the device
// opened on that thread, indications posted to the window as they arrive.
//
//   monitor [DEVICE-ID]                 the window, on SIMDEV-0001 by default
//   monitor --self-test REPORT [ID]     clicks both buttons, waits for the
//                                       indications, writes what the controls
//                                       hold to REPORT, stays open until closed
//   monitor --close                     closes a running monitor window
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "brimapi.hpp"
#include "monitor_window.h"

namespace {

// Posts WM_CLOSE to the monitor's window, as the close box would.
int CloseRunningMonitor() {
    HWND window = FindWindowW(MonitorWindow::kClassName, nullptr);
    return window && PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring deviceId = L"SIMDEV-0001";
    SelfTest selfTest;
    for (int i = 1; argv && i < argc; ++i) {
        std::wstring arg = argv[i];
        if (arg == L"--close") return CloseRunningMonitor();
        if (arg == L"--self-test" && i + 1 < argc)
            selfTest.report = argv[++i];
        else
            deviceId = arg;
    }
    LocalFree(argv);

    // The window's thread is a single-threaded apartment; the library opens
    // the handle here and leaves the apartment as it found it.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int code = 1;
    {
        brimapi::Library library(nullptr);
        if (BRIMAPI_SUCCEEDED(brimapi::Library::TryInitialize(&library)) &&
            MonitorWindow::Create(instance, deviceId.c_str(), selfTest)) {
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            code = MonitorWindow::ExitCode();
        }
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return code;
}
