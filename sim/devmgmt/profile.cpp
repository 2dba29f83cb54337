/*
 * Turns a JSON text into the SimProfile that sessions and the failure switches work from.
 * LoadProfile picks the source on each call, the environment variable first, then the registry,
 * then the built-in text, and hands the text to ParseProfile. The reading helpers throw on a wrong
 * type or a malformed number, and ParseProfile turns such an exception into a failure code and a
 * report. The caller's profile is replaced only after the whole text has been read, so a rejected
 * one leaves it as it was.
 */
#include "profile.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace zvxsim {

namespace {

using nlohmann::json;

constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000D);

std::wstring Widen(const std::string &text) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return {};
    // The first call only measures. As the length is given explicitly, n does not include a
    // terminator and is the exact size of the result.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Numbers may be written as JSON numbers or as strings ("0x1000001").
uint32_t ReadU32(const json &value) {
    if (value.is_number_unsigned()) return value.get<uint32_t>();
    // Reached by negative numbers, which wrap: -1 becomes 0xFFFFFFFF.
    if (value.is_number_integer()) return static_cast<uint32_t>(value.get<int64_t>());
    if (value.is_string()) {
        const std::string s = value.get<std::string>();
        char *end = nullptr;
        // Base 0 accepts decimal, 0x and leading-zero octal, so "010" is 8. The 64-bit parse is
        // needed because long has 32 bits on Windows and would clamp a code such as "0x80070490";
        // here it gives 2147943568, which ReadFailures casts to the negative code.
        long long n = std::strtoll(s.c_str(), &end, 0);
        // Rejects text without any digits as well as trailing characters, as in "12x".
        if (end == s.c_str() || *end != '\0') throw std::invalid_argument("not a number: " + s);
        return static_cast<uint32_t>(n);
    }
    throw std::invalid_argument("expected a number or a numeric string");
}

std::wstring Text(const json &object, const char *key) {
    auto it = object.find(key);
    // A missing key and a JSON null both give empty text; a value of another type throws and so
    // rejects the whole profile.
    return it == object.end() || it->is_null() ? std::wstring() : Widen(it->get<std::string>());
}

uint32_t Number(const json &object, const char *key, uint32_t fallback = 0) {
    auto it = object.find(key);
    // Missing and null give the fallback; a value that is present but malformed is an error, not
    // the fallback.
    return it == object.end() || it->is_null() ? fallback : ReadU32(*it);
}

void ReadFailures(const json &object, std::map<std::string, int32_t> &failures) {
    auto it = object.find("failures");
    if (it == object.end()) return;
    // Names are not checked against the known switches, so a misspelt one is stored but has no
    // effect.
    for (auto &[name, code] : it->items()) failures[name] = static_cast<int32_t>(ReadU32(code));
}

SimDevice ReadDevice(const json &d) {
    SimDevice device;
    // The only key a device must have: at() throws without it, while the other fields fall back to
    // empty or 0.
    device.id = Widen(d.at("id").get<std::string>());
    device.friendlyName = Text(d, "friendlyName");
    device.model = Text(d, "model");
    device.manufacturer = Text(d, "manufacturer");
    device.serialNumber = Text(d, "serialNumber");
    device.type = Number(d, "type");
    device.firmwareVersion = Text(d, "firmwareVersion");
    device.hardwareVersion = Text(d, "hardwareVersion");
    device.platform = Text(d, "platform");
    // Takes at most the first two numbers; a shorter list leaves the rest at 0, and further ones
    // are ignored.
    if (auto it = d.find("generalValues"); it != d.end())
        for (size_t i = 0; i < 2 && i < it->size(); ++i) device.generalValues[i] = ReadU32((*it)[i]);
    if (auto it = d.find("connections"); it != d.end())
        for (const json &c : *it) {
            SimConnection connection;
            connection.id = Number(c, "id");
            connection.media = Number(c, "media");
            connection.name = Text(c, "name");
            connection.address = Text(c, "address");
            connection.state = Number(c, "state");
            device.connections.push_back(connection);
        }
    // A null value is left out of the map and so counts as missing, whereas an empty string is
    // kept as a property with an empty value. A number must be written as a string, or the profile
    // is rejected.
    if (auto it = d.find("properties"); it != d.end())
        for (auto &[name, value] : it->items())
            if (!value.is_null()) device.properties[Widen(name)] = Widen(value.get<std::string>());
    ReadFailures(d, device.failures);
    return device;
}

// Standard error too: the open that fails next reports only a code.
void Report(const std::string &what) {
    const std::string line = "Zorvex64 simulator: " + what + "\n";
    OutputDebugStringA(line.c_str());
    std::fputs(line.c_str(), stderr);
}

bool ReadFileText(const std::wstring &path, std::string &text) {
    // Sharing allows other readers only, so the open fails while another process has the file open
    // for writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    text.clear();
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    return true;
}

std::wstring ProfilePath() {
    wchar_t path[MAX_PATH * 2] = {};
    DWORD n = GetEnvironmentVariableW(L"BRIM_SIM_PROFILE", path, MAX_PATH * 2);
    // When the value does not fit, the call returns the size it needs, which is at least the
    // buffer's 520 characters. Such a value is treated like an unset one, and the registry is
    // tried.
    if (n > 0 && n < MAX_PATH * 2) return path;
    // The registry call counts in bytes, 1040 here, unlike the environment call above, which
    // counts in characters.
    DWORD size = sizeof path;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillmark\\Simulator", L"Profile", RRF_RT_REG_SZ,
                     nullptr, path, &size) == ERROR_SUCCESS && path[0])
        return path;
    return {};
}

}  // namespace

// The match is exact and case-sensitive, and the first of several equal ids wins. The pointer
// leads into the devices vector, so it is valid only until the list is replaced, as a refresh
// does; callers use it under the state lock.
const SimDevice *SimProfile::Find(const wchar_t *id) const {
    if (!id) return nullptr;
    for (const SimDevice &device : devices)
        if (device.id == id) return &device;
    return nullptr;
}

HRESULT ParseProfile(const std::string &text, SimProfile &profile) {
    try {
        // The last two arguments turn on exceptions for syntax errors and allow comments in the
        // text.
        json root = json::parse(text, nullptr, true, true);
        // Filled apart from the caller's profile and moved over only at the end, so an exception
        // halfway changes nothing for the caller.
        SimProfile parsed;
        for (const json &d : root.at("devices")) parsed.devices.push_back(ReadDevice(d));
        ReadFailures(root, parsed.failures);
        // Choices may be written as booleans or numbers: false for "sessionsOutliveReload" is
        // stored as 0, the value KORAPI_Terminate tests for.
        if (auto it = root.find("contract"); it != root.end())
            for (auto &[name, value] : it->items())
                parsed.contract[name] = value.is_boolean() ? (value.get<bool>() ? 1 : 0) : static_cast<int32_t>(ReadU32(value));
        profile = std::move(parsed);
        return S_OK;
    } catch (const std::exception &e) {
        Report(std::string("profile rejected: ") + e.what());
        return kInvalidData;
    }
}

HRESULT LoadProfile(SimProfile &profile) {
    const std::wstring path = ProfilePath();
    if (path.empty()) return ParseProfile(kDefaultProfile, profile);
    std::string text;
    // A profile that was named but cannot be read is an error; falling back to the built-in one
    // would hide a wrong path.
    if (!ReadFileText(path, text)) {
        Report("profile file cannot be read");
        return kFileNotFound;
    }
    return ParseProfile(text, profile);
}

// The built-in profile: a phone with three connections and every property,
// and a device of the second family.
const char kDefaultProfile[] = R"json({
  "devices": [
    {
      "id": "SIMDEV-0001",
      "friendlyName": "Quillmark Q7 (simulated)",
      "model": "Q7",
      "manufacturer": "Quillmark",
      "serialNumber": "SIM0001-354000000000017",
      "type": "0x1000001",
      "firmwareVersion": "7.20.114",
      "hardwareVersion": "RM-7 rev 3",
      "platform": "QEL 3rd Edition",
      "generalValues": [3, 1],
      "connections": [
        { "id": 1, "media": 16, "name": "USB", "address": "USB\\VID_2A5F&PID_0007\\SIM0001", "state": 1 },
        { "id": 2, "media": 2, "name": "Bluetooth", "address": "00:1A:7D:DA:71:01", "state": 1 },
        { "id": 3, "media": 4, "name": "Infrared", "address": "IRDA0", "state": 0 }
      ],
      "properties": {
        "Generation": "3",
        "QELAPI_CellularSystem": "GSM",
        "QELAPI_MSGServer": "1",
        "QELAPI_CalendarServer": "1",
        "MMSMaxSize": "307200",
        "Applications": "C:\\Data\\Installs\\",
        "Games": "C:\\Data\\Games\\",
        "SystemDrive": "C:\\",
        "Messages": "C:\\Data\\Messages\\",
        "Bookmarks": "C:\\Data\\Bookmarks\\"
      }
    },
    {
      "id": "SIMDEV-0002",
      "friendlyName": "Quillmark W3 (simulated)",
      "model": "W3",
      "manufacturer": "Quillmark",
      "serialNumber": "SIM0002-356000000000022",
      "type": "0x2000100",
      "firmwareVersion": "3.05",
      "hardwareVersion": "W3-A",
      "platform": "WSU 100",
      "generalValues": [1, 0],
      "connections": [
        { "id": 1, "media": 16, "name": "USB", "address": "USB\\VID_2A5F&PID_0103\\SIM0002", "state": 1 },
        { "id": 2, "media": 8, "name": "Serial", "address": "COM3", "state": 0 }
      ],
      "properties": {
        "WSU_BkMkSupported": "1",
        "PB_Sync": "28"
      }
    }
  ]
})json";

}  // namespace zvxsim
