/*
 * Finds, reads and checks the JSON profile that says which devices exist and what they answer.
 * LoadConfiguredProfile takes the path from the environment, then from the registry, and falls
 * back on the built-in devices when neither names one. LoadProfileFile reads the file,
 * ParseProfile builds the device list, and ReadService lays the JSON values over the defaults in
 * ServiceValues, so an absent or wrongly typed key keeps its default. A configured file that fails
 * to load yields a profile with no devices that carries the reason.
 */
#include "profile.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/owners.h"

namespace brimsim {
namespace {

using nlohmann::json;

// The first conversion call only measures, the second fills the buffer. Passing the length keeps a
// terminator out of the count, and the early return is needed because the API rejects a length of
// 0.
std::wstring Widen(const std::string &s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Anything that is not a hex digit is skipped, even between the two digits of a byte, and a lone
// last digit is dropped: "0A-1f 3" gives 0A 1F.
Bytes HexBytes(const std::string &hex) {
    Bytes out;
    int nibble = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

// Fractions are cut off and the range is not checked, so the value must fit the target: 300 read
// into a uint8_t would become 44.
template <class T>
void Num(const json &o, const char *key, T *out) {
    auto it = o.find(key);
    if (it != o.end() && it->is_number()) *out = static_cast<T>(it->get<long long>());
}
// An empty string counts as a value and replaces the default; only a missing key or another type
// leaves it alone.
void Text(const json &o, const char *key, std::wstring *out) {
    auto it = o.find(key);
    if (it != o.end() && it->is_string()) *out = Widen(it->get<std::string>());
}
void Hex(const json &o, const char *key, Bytes *out) {
    auto it = o.find(key);
    if (it != o.end() && it->is_string()) *out = HexBytes(it->get<std::string>());
}
// Replaces position by position: [7, null, 9] changes the first and third element and keeps the
// second. Surplus elements are ignored, and a short array leaves the tail at its defaults.
template <class T, size_t N>
void Numbers(const json &o, const char *key, T (&out)[N]) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_array()) return;
    for (size_t i = 0; i < N && i < it->size(); ++i)
        if ((*it)[i].is_number()) out[i] = static_cast<T>((*it)[i].get<long long>());
}
// The result points into the parsed tree, so it must not outlive it. Null covers both a missing
// key and a value that is no object.
const json *Object(const json &o, const char *key) {
    auto it = o.find(key);
    return it != o.end() && it->is_object() ? &*it : nullptr;
}

void ReadService(const json &s, ServiceValues *v) {
    Num(s, "version", &v->version);
    if (const json *o = Object(s, "status")) {
        Num(*o, "first", &v->statusFirst);
        Num(*o, "second", &v->statusSecond);
    }
    if (const json *o = Object(s, "result")) {
        Num(*o, "flag", &v->resultFlag);
        Num(*o, "status", &v->replyStatus);
    }
    if (const json *o = Object(s, "ownNumber")) {
        auto it = o->find("info");
        if (it != o->end() && it->is_array()) {
            // numberInfo is a container, which Numbers cannot bind to, hence a loop of its own.
            // The limit of six matches the bytes Answer04 writes.
            for (size_t i = 0; i < 6 && i < it->size(); ++i)
                if ((*it)[i].is_number()) v->numberInfo[i] = static_cast<uint8_t>((*it)[i].get<int>());
        }
        Text(*o, "number", &v->ownNumber);
    }
    // These keys are one above the selector in a 0xB01 request: "5" is what selector 4 returns.
    if (const json *o = Object(s, "values")) {
        Text(*o, "1", &v->text1);
        Hex(*o, "2", &v->bytes2);
        Text(*o, "3", &v->text3);
        Text(*o, "4", &v->text4);
        if (const json *k = Object(*o, "5")) {
            Numbers(*k, "words", v->words5);
            Hex(*k, "bytes", &v->bytes5);
        }
        Numbers(*o, "6", v->pair6);
        Num(*o, "7", &v->value7);
        if (const json *k = Object(*o, "8")) {
            Numbers(*k, "words", v->words8);
            Text(*k, "text", &v->text8);
        }
        if (const json *k = Object(*o, "9")) {
            Numbers(*k, "words", v->words9);
            Text(*k, "text", &v->text9);
        }
    }
    Num(s, "textStatus", &v->textStatus);
    Num(s, "listEntries", &v->listEntries);
    if (const json *o = Object(s, "indications")) {
        Num(*o, "first", &v->indicationFirst);
        Num(*o, "second", &v->indicationSecond);
        Text(*o, "number", &v->indicationNumber);
        Num(*o, "numberType", &v->indicationNumberType);
        Text(*o, "text", &v->indicationText);
    }
}

std::wstring RegistryProfilePath() {
    brim::UniqueHKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillmark\\Simulator", 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return {};
    wchar_t buffer[MAX_PATH * 2] = {};
    DWORD type = 0;
    // Holding back one wchar_t keeps the last zero of the buffer as a terminator, since a registry
    // string may be stored without one. A longer value makes the query fail and counts as no path.
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    if (RegQueryValueExW(key.get(), L"Profile", nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return buffer;
}

}  // namespace

// The first device has the plain ServiceValues defaults, which are also the starting point of each
// device read from a file.
Profile DefaultProfile() {
    Profile p;
    p.source = L"built-in";
    DeviceProfile first;
    first.id = L"SIMDEV-0001";
    DeviceProfile second;
    second.id = L"SIMDEV-0002";
    second.service.text1 = L"Quillmark Q5";
    second.service.ownNumber = L"+4930555011";
    second.service.statusSecond = 40;
    p.devices = {first, second};
    return p;
}

// *profile is assigned only at the very end, so a failed parse leaves the caller's profile as it
// was. error must not be null.
bool ParseProfile(const std::string &text, Profile *profile, std::string *error) {
    json root;
    try {
        root = json::parse(text, nullptr, true, /*ignore_comments=*/true);
    } catch (const json::exception &e) {
        // "[json.exception.parse_error.101] parse error at line 2, column 5: ..."
        std::string what = e.what();
        size_t end = what.find("] ");
        *error = end == std::string::npos ? what : what.substr(end + 2);
        return false;
    }
    if (!root.is_object()) {
        *error = "not a JSON object";
        return false;
    }
    auto devices = root.find("devices");
    if (devices == root.end() || !devices->is_array()) {
        *error = "no \"devices\" array";
        return false;
    }
    Profile p;
    // An entry that is no object or has no string id is passed over without an error, and the
    // others still load. An empty array is valid and gives a profile without devices.
    for (const json &d : *devices) {
        if (!d.is_object()) continue;
        auto id = d.find("id");
        if (id == d.end() || !id->is_string()) continue;
        DeviceProfile dev;
        dev.id = Widen(id->get<std::string>());
        if (const json *s = Object(d, "service")) ReadService(*s, &dev.service);
        p.devices.push_back(std::move(dev));
    }
    // Booleans are stored as 1 or 0 and integers as they are; other values are skipped. {"a":
    // true, "b": 3, "c": 1.5} gives a = 1 and b = 3, with no entry for c.
    if (const json *contract = Object(root, "contract"))
        for (auto &[name, value] : contract->items())
            if (value.is_boolean() || value.is_number_integer())
                p.contract[name] = value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<int>();
    *profile = std::move(p);
    return true;
}

HRESULT LoadProfileFile(const std::wstring &path, Profile *profile, std::string *problem) {
    std::string ignored;
    // Lets the code below write the message without testing for null each time.
    if (!problem) problem = &ignored;
    brim::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        // Must be read before any other call, which could overwrite the thread's last error.
        const DWORD error = GetLastError();
        file.release();
        *problem = "the file cannot be read (Windows error " + std::to_string(error) + ")";
        return HRESULT_FROM_WIN32(error);
    }
    std::string text;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) text.append(buffer, read);
    Profile parsed;
    std::string error;
    // An empty file also ends here, because empty text is not valid JSON.
    if (!ParseProfile(text, &parsed, &error)) {
        *problem = error;
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    // ParseProfile knows only the text and returns a fresh Profile, so the path has to be set
    // after it.
    parsed.source = path;
    *profile = std::move(parsed);
    return S_OK;
}

Profile LoadConfiguredProfile() {
    std::wstring path;
    wchar_t env[MAX_PATH * 2] = {};
    DWORD n = GetEnvironmentVariableW(L"BRIM_SIM_PROFILE", env, MAX_PATH * 2);
    // The call returns 0 for an unset variable and the required size for one too long for the
    // buffer. Both leave path empty, and the registry is asked next.
    if (n > 0 && n < MAX_PATH * 2) path = env;
    if (path.empty()) path = RegistryProfilePath();
    Profile p = DefaultProfile();
    if (path.empty()) return p;
    std::string problem;
    const HRESULT hr = LoadProfileFile(path, &p, &problem);
    if (SUCCEEDED(hr)) return p;
    // The harsh choice, as the device-management simulator makes it: no
    // devices rather than the built-in ones, which would answer with values
    // the profile's author did not write.
    Profile rejected;
    rejected.source = path;
    // The reason stays in the profile, so code holding it can tell a rejected file from one that
    // lists no devices.
    rejected.result = hr;
    rejected.problem = problem;
    ReportProblem("profile " + Narrow(path) + " rejected: " + problem +
                  "; the simulated device service knows no device until it is fixed");
    return rejected;
}

// Goes to the debugger output as well as stderr, and is flushed at once so the line is not lost if
// the process ends abruptly.
void ReportProblem(const std::string &text) {
    const std::string line = "BrimServiceSim: " + text + "\n";
    OutputDebugStringA(line.c_str());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// The reverse of Widen, with the same measuring call first; a failed conversion gives an empty
// string.
std::string Narrow(const std::wstring &w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

}  // namespace brimsim
