// device_link.h - the device as the window uses it. It is opened on the
// window's thread, a single-threaded apartment, so the library creates its
// service objects on a worker thread of its own and the window's message
// loop owes it nothing. Its receiver runs on the library's notification
// thread and touches no control: it formats the indication and posts the
// line to the window, which adds it to the list on its own thread.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "brimapi.hpp"

class DeviceLink {
public:
    // Each indication arrives at `window` as `message`, its lParam a
    // std::wstring* that the window takes over (and deletes).
    DeviceLink(HWND window, UINT message) : window_(window), message_(message) {}

    // Opens the device and reads what describes it; the result of the open.
    brimapi::Result Open(const wchar_t *deviceId);
    // Device id, medium, the device's own number: lines for the window.
    std::wstring Describe() const;
    // Sends the list request (0x1001) and describes its reply.
    std::wstring SendListRequest();
    // Ends the receiver: once it returns, nothing more is posted.
    void StopReceiving() { receiver_.reset(); }

private:
    void Post(std::wstring line) const;

    HWND window_;
    UINT message_;
    std::wstring deviceId_;
    std::wstring number_;
    brimapi::Result opened_ = BRIMAPI_E_INVALID_HANDLE;  // the open's result
    brimapi::Device device_;
    std::unique_ptr<brimapi::Receiver> receiver_;  // declared after the device: it goes first
};
