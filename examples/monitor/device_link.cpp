#include "device_link.h"

#include <cstring>
#include <cwchar>

namespace {

std::wstring Hex(uint32_t value, int digits) {
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%0*X", digits, unsigned(value));
    return text;
}

std::wstring Code(brimapi::Result code) {
    const char *name = brimapi::ResultName(code);
    std::wstring text = Hex(code, 8);
    if (name) text += L" " + std::wstring(name, name + std::strlen(name));
    return text;
}

// One line for the list: the id, the resource's name, a field or two.
std::wstring Describe(const brimapi::Notification &n) {
    if (n.IsServiceEvent()) return L"service event";
    std::wstring line = Hex(n.id(), 3) + L"  ";
    switch (n.id() >> 8) {
    case 0x04: line += L"call/number"; break;
    case 0x06: line += L"device state"; break;
    case 0x0B: line += L"registered indication"; break;
    case 0x10: line += L"list"; break;
    default: line += L"other"; break;
    }
    line += L"  (" + std::to_wstring(n.record->size) + L" bytes)";
    if (auto *r = n.As<BRIMAPI_Msg0BFF>()) {
        if (r->text) line += L"  text \"" + std::wstring(r->text) + L"\"";
    } else if (auto *r = n.As<BRIMAPI_Msg04FE>()) {
        line += L"  values " + std::to_wstring(r->values[0]) + L", " + std::to_wstring(r->values[1]);
    }
    return line;
}

}  // namespace

brimapi::Result DeviceLink::Open(const wchar_t *deviceId) {
    deviceId_ = deviceId;
    brimapi::Result r = opened_ = brimapi::Device::TryOpen(deviceId, &device_);
    if (BRIMAPI_FAILED(r)) return r;
    receiver_ = std::make_unique<brimapi::Receiver>(device_, [this](const brimapi::Notification &n) {
        Post(::Describe(n));
    });
    // 0x0B indications come only when asked for.
    for (uint32_t id : {BRIMAPI_MSG_0BFD, BRIMAPI_MSG_0BFE, BRIMAPI_MSG_0BFF}) device_.TryRequestIndications(id);
    brimapi::Request<BRIMAPI_Msg0405> own;
    if (BRIMAPI_SUCCEEDED(device_.TrySend(own)) && own->number) number_ = own->number;
    return r;
}

std::wstring DeviceLink::Describe() const {
    if (!device_) return L"Device " + deviceId_ + L": not open (" + Code(opened_) + L")";
    return L"Device " + deviceId_ + L"\r\nMedium " + std::to_wstring(device_.media()) + L"\r\nOwn number " +
           (number_.empty() ? L"(none)" : number_);
}

std::wstring DeviceLink::SendListRequest() {
    if (!device_) return L"no device (the open gave " + Code(opened_) + L")";
    // A send blocks until the device answers; a slow device would want it
    // on a thread of the application's own, not the window's.
    brimapi::Request<BRIMAPI_Msg1001> list;
    brimapi::Result r = device_.TrySend(list);
    std::wstring text = L"0x1001 list: " + Code(r);
    if (BRIMAPI_FAILED(r)) return text;
    text += L", " + std::to_wstring(list->entryCount) + L" entries";
    for (uint32_t i = 0; i < list->entryCount; ++i)
        text += L"\r\n  " + std::to_wstring(i) + L": " +
                (list->entries[i].firstText ? std::wstring(list->entries[i].firstText) : std::wstring());
    return text;
}

void DeviceLink::Post(std::wstring line) const {
    auto owned = std::make_unique<std::wstring>(std::move(line));
    if (PostMessageW(window_, message_, 0, reinterpret_cast<LPARAM>(owned.get()))) owned.release();
}
