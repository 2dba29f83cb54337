#include "common/trace.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "brimapi_results.h"
#include "common/guard.h"
#include "common/json_text.h"
#include "common/product_key.h"
#include "common/validate.h"

namespace brim::trace {

std::atomic<int> g_level{kUnread};

namespace {

constexpr const char *kTraceKey = kProductKey;
constexpr char kLevelValue[] = "TraceLevel";
constexpr char kFileValue[] = "TraceFile";
constexpr char kLevelVariable[] = "BRIMAPI_TRACE";
constexpr char kFileVariable[] = "BRIMAPI_TRACE_FILE";

// The writer: one lock around the settings and every write, so lines from
// several threads never interleave.
SRWLOCK g_lock = SRWLOCK_INIT;
HANDLE g_file = INVALID_HANDLE_VALUE;
bool g_toDebugger = true;
char g_path[MAX_PATH] = {};
std::atomic<uint64_t> g_dropped{0};
uint64_t g_reported = 0;  // drops already told in a line
LARGE_INTEGER g_frequency = {};

thread_local const void *t_handle = nullptr;

// "0"/"off" nothing, "1"/"calls", "2"/"steps"; "3"/"wire" only when written
// so: any other text or number switches the trace on without the bodies.
int ParseLevel(const char *text) {
    while (*text == ' ') ++text;
    if (*text == '\0' || lstrcmpiA(text, "0") == 0 || lstrcmpiA(text, "off") == 0) return kOff;
    if (lstrcmpiA(text, "1") == 0 || lstrcmpiA(text, "calls") == 0) return kCalls;
    if (lstrcmpiA(text, "3") == 0 || lstrcmpiA(text, "wire") == 0) return kWire;
    return kSteps;
}

int LevelFromNumber(DWORD value) {
    if (value == 0) return kOff;
    if (value == 1) return kCalls;
    if (value == 3) return kWire;
    return kSteps;
}

// Environment first; the registry only when the variable is not set at all.
void ReadSettings(int *level, char *path, size_t pathSize) {
    *level = kOff;
    path[0] = '\0';
    char text[64] = {};
    DWORD n = ::GetEnvironmentVariableA(kLevelVariable, text, sizeof text);
    bool fromEnvironment = n > 0 && n < sizeof text;
    if (fromEnvironment) {
        *level = ParseLevel(text);
        DWORD m = ::GetEnvironmentVariableA(kFileVariable, path, static_cast<DWORD>(pathSize));
        if (m == 0 || m >= pathSize) path[0] = '\0';
        return;
    }
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTraceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    BYTE data[64] = {};
    DWORD type = 0, size = sizeof data - 1;
    if (::RegQueryValueExA(key, kLevelValue, nullptr, &type, data, &size) == ERROR_SUCCESS) {
        if (type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD value = 0;
            memcpy(&value, data, sizeof value);
            *level = LevelFromNumber(value);
        } else if (type == REG_SZ) {
            *level = ParseLevel(reinterpret_cast<const char *>(data));
        }
    }
    DWORD pathBytes = static_cast<DWORD>(pathSize - 1);
    if (::RegQueryValueExA(key, kFileValue, nullptr, &type, reinterpret_cast<BYTE *>(path), &pathBytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        path[0] = '\0';
    path[pathSize - 1] = '\0';
    ::RegCloseKey(key);
}

// Lock held.
bool WriteLocked(const char *data, size_t size) {
    if (g_toDebugger) {
        ::OutputDebugStringA(data);
        return true;
    }
    if (g_file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    return ::WriteFile(g_file, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
}

void Write(const std::string &line) {
    ::AcquireSRWLockExclusive(&g_lock);
    uint64_t dropped = g_dropped.load();
    if (dropped != g_reported) {
        char note[96];
        int n = std::snprintf(note, sizeof note, "{\"event\":\"trace.dropped\",\"count\":%llu}\n",
                              static_cast<unsigned long long>(dropped - g_reported));
        if (n > 0 && WriteLocked(note, static_cast<size_t>(n))) g_reported = dropped;
    }
    bool ok = WriteLocked(line.data(), line.size());
    ::ReleaseSRWLockExclusive(&g_lock);
    if (!ok) g_dropped.fetch_add(1);
}

void Apply(int level, const char *path) {
    if (g_file != INVALID_HANDLE_VALUE) ::CloseHandle(g_file);
    g_file = INVALID_HANDLE_VALUE;
    lstrcpynA(g_path, path, sizeof g_path);
    g_toDebugger = path[0] == '\0';
    if (level != kOff && !g_toDebugger)
        g_file = ::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_frequency.QuadPart == 0) ::QueryPerformanceFrequency(&g_frequency);
    g_level.store(level, std::memory_order_relaxed);
}



}  // namespace

bool SettleLevel(int level) noexcept {
    if (g_level.load(std::memory_order_relaxed) == kUnread) Reload();
    return g_level.load(std::memory_order_relaxed) >= level;
}

void Reload() noexcept {
    int level = kOff;
    char path[MAX_PATH] = {};
    ReadSettings(&level, path, sizeof path);
    ::AcquireSRWLockExclusive(&g_lock);
    Apply(level, path);
    ::ReleaseSRWLockExclusive(&g_lock);
    if (level != kOff) {
        Line line("trace.start", nullptr);
        line.Number("level", static_cast<uint64_t>(level)).Number("process", ::GetCurrentProcessId());
    }
}

void CloseOutput() noexcept {
    ::AcquireSRWLockExclusive(&g_lock);
    if (g_file != INVALID_HANDLE_VALUE) ::CloseHandle(g_file);
    g_file = INVALID_HANDLE_VALUE;
    ::ReleaseSRWLockExclusive(&g_lock);
}

uint64_t DroppedLines() noexcept { return g_dropped.load(); }

std::string Destination() {
    char path[MAX_PATH];
    ::AcquireSRWLockShared(&g_lock);
    lstrcpynA(path, g_path, sizeof path);
    ::ReleaseSRWLockShared(&g_lock);
    return path;
}

const void *CurrentHandle() noexcept { return t_handle; }

HandleScope::HandleScope(const void *handle) noexcept : previous_(t_handle) { t_handle = handle; }
HandleScope::~HandleScope() { t_handle = previous_; }

uint64_t NowUs() noexcept {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    const uint64_t frequency = g_frequency.QuadPart ? static_cast<uint64_t>(g_frequency.QuadPart) : 1000000u;
    const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

const char *CodeName(HRESULT code) noexcept {
    const uint32_t value = static_cast<uint32_t>(code);
    if (const char *name = BRIMAPI_ResultName(value)) return name;
    return BRIMAPI_PlatformResultName(value);
}

Line::Line(const char *event, const void *handle) noexcept {
    try {
        text_.reserve(256);
        SYSTEMTIME st;
        ::GetSystemTime(&st);
        char head[160];
        std::snprintf(head, sizeof head,
                      "{\"time\":\"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ\",\"t_us\":%llu,\"thread\":%lu",
                      st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds,
                      static_cast<unsigned long long>(NowUs()), ::GetCurrentThreadId());
        text_ = head;
        if (handle) Pointer("handle", handle);
        Text("event", event);
    } catch (...) {
        failed_ = true;
    }
}

void Line::Key(const char *key) {
    text_ += ",\"";
    text_ += key;
    text_ += "\":";
}

void Line::Quoted(const char *text, size_t size) {
    text_ += '"';
    AppendJsonEscaped(text_, text, size);
    text_ += '"';
}

Line &Line::Text(const char *key, const char *value) noexcept {
    if (failed_) return *this;
    try {
        Key(key);
        if (value)
            Quoted(value, strlen(value));
        else
            text_ += "null";
    } catch (...) {
        failed_ = true;
    }
    return *this;
}

Line &Line::Wide(const char *key, const wchar_t *value) noexcept {
    if (failed_) return *this;
    // The caller's string may be anything: copied out under a guard, at most
    // 255 characters, with no owner inside the guarded region.
    wchar_t copy[256] = {};
    bool readable = IsValidPointer(value) && SUCCEEDED(Guarded([&] {
                        for (size_t i = 0; i + 1 < std::size(copy) && value[i]; ++i) copy[i] = value[i];
                    }));
    char utf8[256 * 3 + 1] = {};
    if (readable) ::WideCharToMultiByte(CP_UTF8, 0, copy, -1, utf8, sizeof utf8 - 1, nullptr, nullptr);
    return Text(key, readable ? utf8 : nullptr);
}

Line &Line::Number(const char *key, uint64_t value) noexcept {
    if (failed_) return *this;
    try {
        Key(key);
        text_ += std::to_string(value);
    } catch (...) {
        failed_ = true;
    }
    return *this;
}

Line &Line::Hex(const char *key, uint64_t value) noexcept {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return Text(key, text);
}

Line &Line::Pointer(const char *key, const void *value) noexcept {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
    return Text(key, text);
}

Line &Line::Bool(const char *key, bool value) noexcept {
    if (failed_) return *this;
    try {
        Key(key);
        text_ += value ? "true" : "false";
    } catch (...) {
        failed_ = true;
    }
    return *this;
}

Line &Line::Code(const char *key, HRESULT code) noexcept {
    if (failed_) return *this;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    Text(key, hex);
    try {
        const bool isResult = strcmp(key, "result") == 0;
        const std::string nameKey = isResult ? std::string("name") : std::string(key) + "_name";
        const char *name = CodeName(code);
        Text(nameKey.c_str(), name);
        if (!name && code != S_OK) {
            char system[200] = {};
            DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                       static_cast<DWORD>(code), 0, system, sizeof system - 1, nullptr);
            while (n > 0 && (system[n - 1] == '\n' || system[n - 1] == '\r' || system[n - 1] == ' '))
                system[--n] = 0;
            const std::string textKey = isResult ? std::string("text") : std::string(key) + "_text";
            if (n > 0) Text(textKey.c_str(), system);
        }
    } catch (...) {
        failed_ = true;
    }
    return *this;
}

Line &Line::Bytes(const char *key, const void *data, size_t size) noexcept {
    if (failed_) return *this;
    try {
        Key(key);
        if (!IsReadable(data, size) && size != 0) {
            text_ += "null";
            return *this;
        }
        static const char kHex[] = "0123456789ABCDEF";
        const auto *p = static_cast<const uint8_t *>(data);
        text_ += '"';
        for (size_t i = 0; i < size; ++i) {
            if (i) text_ += ' ';
            text_ += kHex[p[i] >> 4];
            text_ += kHex[p[i] & 15];
        }
        text_ += '"';
    } catch (...) {
        failed_ = true;
    }
    return *this;
}

Line &Line::DurationSince(uint64_t startUs) noexcept { return Number("duration_us", NowUs() - startUs); }

void Line::Emit() noexcept {
    if (done_) return;
    done_ = true;
    if (failed_) {
        g_dropped.fetch_add(1);
        return;
    }
    try {
        text_ += "}\n";
        Write(text_);
    } catch (...) {
        g_dropped.fetch_add(1);
    }
}

void Step(const char *step, HRESULT result) noexcept {
    Line line("step");
    line.Text("step", step).Code("result", result);
}

}  // namespace brim::trace
