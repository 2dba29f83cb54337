#include "monitor_window.h"

#include <memory>

#include "brimapi_simulator.h"

namespace {

enum ControlId { kSendId = 101, kSimulateId = 102 };
constexpr UINT_PTR kSelfTestDeadline = 1;
constexpr UINT kSelfTestBoundMs = 60000;  // the self-test gives up after this
constexpr UINT_PTR kCloseBound = 2;
constexpr UINT kCloseBoundMs = 120000;     // a self-test window nobody closes closes itself

// The buffer has one extra character for the terminator the control writes, and the second resize
// cuts it off again: "abc" needs 4, then shrinks to 3. An empty control gives an empty string.
std::wstring TextOf(HWND control) {
    std::wstring text(size_t(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(size_t(GetWindowTextW(control, &text[0], int(text.size()))));
    return text;
}

}  // namespace

HWND MonitorWindow::Create(HINSTANCE instance, const wchar_t *deviceId, const SelfTest &selfTest) {
    WNDCLASSEXW type{};
    type.cbSize = sizeof(type);
    type.lpfnWndProc = Procedure;
    type.hInstance = instance;
    type.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    type.lpszClassName = kClassName;
    // Registering the same class name twice fails, so a second call in one process returns null
    // here.
    if (!RegisterClassExW(&type)) return nullptr;
    auto *self = new MonitorWindow(nullptr, deviceId, selfTest);  // owned by the window from WM_NCCREATE
    return CreateWindowExW(0, kClassName, L"BRIM API monitor", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 640,
                           480, nullptr, nullptr, instance, self);
}

LRESULT CALLBACK MonitorWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto *self = static_cast<MonitorWindow *>(reinterpret_cast<CREATESTRUCTW *>(lParam)->lpCreateParams);
        self->window_ = window;
        // The constructor ran with a null window, so the link is replaced with one bound to the
        // real handle before WM_CREATE opens it.
        self->link_ = DeviceLink(window, kIndicationMessage);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto *self = reinterpret_cast<MonitorWindow *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Some messages, such as WM_GETMINMAXINFO, come before WM_NCCREATE has stored the object; they
    // get default handling.
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    LRESULT result = self->Handle(message, wParam, lParam);
    // WM_NCDESTROY is the last message a window gets, so the object is deleted only here, after
    // Handle has returned.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        delete self;
    }
    return result;
}

LRESULT MonitorWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE: {
        CreateControls();
        const bool open = open_ = BRIMAPI_SUCCEEDED(link_.Open(deviceId_.c_str()));
        if (!open) exitCode_ = 1;
        SetWindowTextW(info_, link_.Describe().c_str());
        // The buttons act on the open device: without one they stay grey.
        EnableWindow(send_, open);
        EnableWindow(simulate_, open);
        if (!selfTest_.report.empty()) {
            PostMessageW(window_, kSelfTestMessage, 0, 0);
            SetTimer(window_, kSelfTestDeadline, kSelfTestBoundMs, nullptr);
            SetTimer(window_, kCloseBound, kCloseBoundMs, nullptr);
        }
        return 0;
    }
    case WM_SIZE:
        Layout(LOWORD(lParam), HIWORD(lParam));
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == kSendId) OnSend();
        if (LOWORD(wParam) == kSimulateId) OnSimulate();
        return 0;
    case kIndicationMessage:
        OnIndication(reinterpret_cast<std::wstring *>(lParam));
        return 0;
    case kSelfTestMessage:
        SelfTestStep();
        return 0;
    case WM_TIMER:
        if (wParam == kSelfTestDeadline) WriteReport(false);
        if (wParam == kCloseBound) DestroyWindow(window_);
        return 0;
    case WM_DESTROY:
        OnDestroy();
        PostQuitMessage(exitCode_);
        return 0;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

void MonitorWindow::CreateControls() {
    font_ = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window_, GWLP_HINSTANCE));
    auto make = [&](const wchar_t *type, const wchar_t *text, DWORD style, int id) {
        HWND control = CreateWindowExW(0, type, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window_,
                                       reinterpret_cast<HMENU>(INT_PTR(id)), instance, nullptr);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        return control;
    };
    info_ = make(L"STATIC", L"", SS_LEFT, 0);
    send_ = make(L"BUTTON", L"Send list request (0x1001)", BS_PUSHBUTTON, kSendId);
    simulate_ = make(L"BUTTON", L"Simulate indications", BS_PUSHBUTTON, kSimulateId);
    reply_ = make(L"EDIT", L"", WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0);
    list_ = make(L"LISTBOX", L"", WS_BORDER | WS_VSCROLL | LBS_NOINTEGRALHEIGHT, 0);
}

void MonitorWindow::Layout(int width, int height) {
    // Three margins share the row with two buttons: at width 630 each is 300 wide, at x 10 and
    // 320, which leaves 10 on the right. The list gets height - 210, its top at 200 plus the
    // bottom margin.
    const int m = 10, half = (width - 3 * m) / 2;
    MoveWindow(info_, m, m, width - 2 * m, 48, TRUE);
    MoveWindow(send_, m, 64, half, 26, TRUE);
    MoveWindow(simulate_, 2 * m + half, 64, half, 26, TRUE);
    MoveWindow(reply_, m, 100, width - 2 * m, 90, TRUE);
    MoveWindow(list_, m, 200, width - 2 * m, height - 210, TRUE);
}

// Takes ownership of the line; the list box keeps its own copy of the text. The list is unsorted,
// so the new line goes last and is scrolled into view. With the default of 12 awaited, the twelfth
// line completes the self-test.
void MonitorWindow::OnIndication(std::wstring *line) {
    std::unique_ptr<std::wstring> owned(line);
    LRESULT at = SendMessageW(list_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(owned->c_str()));
    SendMessageW(list_, LB_SETTOPINDEX, WPARAM(at), 0);
    if (!selfTest_.report.empty() && !reported_ && SendMessageW(list_, LB_GETCOUNT, 0, 0) >= selfTest_.awaited)
        WriteReport(true);
}

void MonitorWindow::OnSend() { SetWindowTextW(reply_, link_.SendListRequest().c_str()); }

void MonitorWindow::OnSimulate() {
    // The simulator's control interface, called on this thread; without the
    // simulator (a real device service) nothing happens.
    if (!simulator_emit_all_indications()) SetWindowTextW(reply_, L"no device service simulator");
}

void MonitorWindow::SelfTestStep() {
    if (exitCode_ != 0) return WriteReport(false);  // nothing to wait for without a device, nothing to click
    // The same path as a click: the buttons' own BM_CLICK.
    SendMessageW(send_, BM_CLICK, 0, 0);
    SendMessageW(simulate_, BM_CLICK, 0, 0);
}

void MonitorWindow::WriteReport(bool complete) {
    if (reported_) return;
    reported_ = true;
    KillTimer(window_, kSelfTestDeadline);
    if (!complete) exitCode_ = 1;
    std::wstring text = L"info: " + TextOf(info_) + L"\r\nreply: " + TextOf(reply_) + L"\r\n";
    text += std::wstring(L"buttons: ") + (IsWindowEnabled(send_) && IsWindowEnabled(simulate_) ? L"enabled" : L"disabled") + L"\r\n";
    LRESULT count = SendMessageW(list_, LB_GETCOUNT, 0, 0);
    text += L"indications: " + std::to_wstring(count) + L"\r\n";
    for (LRESULT i = 0; i < count; ++i) {
        std::wstring line(size_t(SendMessageW(list_, LB_GETTEXTLEN, WPARAM(i), 0)) + 1, L'\0');
        line.resize(size_t(SendMessageW(list_, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(&line[0]))));
        text += L"  " + line + L"\r\n";
    }
    text += complete ? L"self-test: done\r\n"
                     : open_ ? L"self-test: timed out\r\n" : L"self-test: the device did not open\r\n";
    // UTF-8, written whole and then renamed into place, so a reader never
    // sees half a report.
    std::string bytes(size_t(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), &bytes[0], int(bytes.size()), nullptr, nullptr);
    std::wstring partial = selfTest_.report + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        exitCode_ = 1;
        return;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || !MoveFileExW(partial.c_str(), selfTest_.report.c_str(), MOVEFILE_REPLACE_EXISTING)) exitCode_ = 1;
}

void MonitorWindow::OnDestroy() {
    // No line is posted after this; the ones already queued are freed here.
    link_.StopReceiving();
    // Draining has to follow StopReceiving, or a line posted after the loop would never be freed.
    // The filter takes only this window's indication messages, whose lParam is a string.
    MSG message;
    while (PeekMessageW(&message, window_, kIndicationMessage, kIndicationMessage, PM_REMOVE))
        delete reinterpret_cast<std::wstring *>(message.lParam);
}
