// The library's trace: off unless the user switches it on (environment
// variable BRIMAPI_TRACE, or the registry value "TraceLevel" beside
// "KORAPI64"), one JSON object per line, to a file or to OutputDebugString.
//
// Levels: 1 calls (every exported call), 2 steps (open and close steps with
// each service call's own result, notifications, the device-management
// library), 3 wire (message bodies in hex; they carry the user's data, so
// only an explicit 3 or "wire" turns it on).
//
// Tracing never changes a result and never fails a call: every entry point
// here is noexcept, and a line that cannot be built or written is dropped
// and counted. With tracing off, Enabled() is one load and one compare.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace brim::trace {

enum Level : int { kOff = 0, kCalls = 1, kSteps = 2, kWire = 3 };

// The level in force; kUnread until the settings are first read, which is
// above every level so the first check takes the slow road and reads them.
constexpr int kUnread = 0x7F;
extern std::atomic<int> g_level;

bool SettleLevel(int level) noexcept;

inline bool Enabled(int level) noexcept {
    return g_level.load(std::memory_order_relaxed) >= level && SettleLevel(level);
}

// Reads the settings again (BRIMAPI_Initialize does, so a process can switch
// the trace on or off between sessions).
void Reload() noexcept;
// Closes the trace's file (the module is being unloaded); the level stays.
void CloseOutput() noexcept;
// Lines that could not be built or written since the process started.
uint64_t DroppedLines() noexcept;
// Where the lines go, for brimctl and tests: "" for OutputDebugString.
std::string Destination();

// The handle the calling thread works for, shown on every line it writes.
const void *CurrentHandle() noexcept;
class HandleScope {
public:
    explicit HandleScope(const void *handle) noexcept;
    ~HandleScope();
    HandleScope(const HandleScope &) = delete;
    HandleScope &operator=(const HandleScope &) = delete;

private:
    const void *previous_;
};

// Monotonic time in microseconds.
uint64_t NowUs() noexcept;

// One line under construction. Members are written in the order they are
// added; Emit writes the line once (the destructor does if Emit was not
// called). A failed allocation marks the line, which is then dropped.
class Line {
public:
    explicit Line(const char *event, const void *handle = CurrentHandle()) noexcept;
    ~Line() { Emit(); }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    Line &Text(const char *key, const char *value) noexcept;
    Line &Wide(const char *key, const wchar_t *value) noexcept;  // guarded read
    Line &Number(const char *key, uint64_t value) noexcept;
    Line &Hex(const char *key, uint64_t value) noexcept;
    Line &Pointer(const char *key, const void *value) noexcept;
    Line &Bool(const char *key, bool value) noexcept;
    // "<key>": "0x80100010", "<key>_name": "BRIMAPI_E_UNEXPECTED"; for
    // "result" the pair is "result" and "name". Codes with no name carry the
    // system's text where it has one.
    Line &Code(const char *key, HRESULT code) noexcept;
    Line &Bytes(const char *key, const void *data, size_t size) noexcept;  // hex, guarded read
    Line &DurationSince(uint64_t startUs) noexcept;

    void Emit() noexcept;

private:
    void Key(const char *key);
    void Quoted(const char *text, size_t size);
    std::string text_;
    bool failed_ = false;
    bool done_ = false;
};

// A step of open or close, or a call into a component, with its result.
void Step(const char *step, HRESULT result) noexcept;

// The name of a code: the library's own, or a well-known platform code;
// null when it has none.
const char *CodeName(HRESULT code) noexcept;

}  // namespace brim::trace

#define BRIM_TRACE_STEP(step, result)                                                 \
    do {                                                                              \
        if (::brim::trace::Enabled(::brim::trace::kSteps)) ::brim::trace::Step(step, result); \
    } while (0)
