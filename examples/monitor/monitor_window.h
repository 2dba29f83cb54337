// monitor_window.h - the sample's one window: what the device is, a button
// that sends a request and the reply it got, a button that has the
// simulated device send indications, and the list of indications as they
// arrive. Everything here runs on the window's thread.
#pragma once

#include <windows.h>

#include <string>

#include "device_link.h"

// Written by the self-test: what the controls hold once it has run.
struct SelfTest {
    std::wstring report;  // the file to write; empty: no self-test
    int awaited = 12;     // indications to wait for
};

class MonitorWindow {
public:
    static constexpr const wchar_t *kClassName = L"BrimApiMonitorWindow";

    // Registers the class and creates the window; null on failure.
    static HWND Create(HINSTANCE instance, const wchar_t *deviceId, const SelfTest &selfTest);
    // The exit code: 0, or 1 when the device did not open or the self-test failed.
    static int ExitCode() { return exitCode_; }

private:
    MonitorWindow(HWND window, const wchar_t *deviceId, const SelfTest &selfTest)
        : window_(window), deviceId_(deviceId), selfTest_(selfTest), link_(window, kIndicationMessage) {}
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

    void CreateControls();
    void Layout(int width, int height);
    void OnIndication(std::wstring *line);
    void OnSend();
    void OnSimulate();
    void SelfTestStep();
    void WriteReport(bool complete);
    void OnDestroy();

    static constexpr UINT kIndicationMessage = WM_APP + 1;  // lParam: std::wstring*, ours to delete
    static constexpr UINT kSelfTestMessage = WM_APP + 2;
    static inline int exitCode_ = 0;

    HWND window_;
    std::wstring deviceId_;
    SelfTest selfTest_;
    DeviceLink link_;
    HWND info_ = nullptr, send_ = nullptr, simulate_ = nullptr, reply_ = nullptr, list_ = nullptr;
    HFONT font_ = nullptr;
    bool reported_ = false;
    bool open_ = false;  // the device opened
};
