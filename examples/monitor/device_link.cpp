#include "device_link.h"

#include <cstring>
#include <cwchar>

namespace {

std::wstring Hex(uint32_t value, int digits) {
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%0*X", digits, unsigned(value));
    return text;
}

// "0x80070490 HRESULT_FROM_WIN32(ERROR_NOT_FOUND)": the code with its name,
// the library's or the platform's; a code without a name gets the system's
// text of it.
std::wstring Code(brimapi::Result code) {
    const char *name = BRIMAPI_ResultName(code);
    if (!name) name = BRIMAPI_PlatformResultName(code);
    std::string text;
    if (name) {
        text = name;
    } else {
        char described[256];
        BRIMAPI_FormatResult(code, described, sizeof described);
        text = described;
        const size_t colon = text.find(": ");  // the code itself comes first below
        text = colon == std::string::npos ? std::string() : text.substr(colon + 2);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    }
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0);
    std::wstring wide(size_t(units), L'\0');
    if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), int(text.size()), &wide[0], units);
    return Hex(code, 8) + (wide.empty() ? L"" : L" " + wide);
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
