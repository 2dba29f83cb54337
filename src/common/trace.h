// The library's trace: off unless the user switches it on (environment
// variable BRIMAPI_TRACE, or the registry value "TraceLevel" beside
// "KORAPI64"), one JSON object per line, to a file or to OutputDebugString.
//
// Levels: 1 calls (every exported call), 2 steps (open and close steps with
// each service call's own result, notifications, the device-management
// library), 3 wire (message bodies in hex; they carry the user's data, so
// only an explicit 3 or "wire" turns it on).
//
// Every line is written one way:
//
//     BRIM_TRACE(trace::kSteps, trace::event::kDmUnload, trace::Text("reason", "last release"));
//     BRIM_TRACE_STEP("open.advise", hr);
//     BRIM_TRACE_STEP("open.open_resource", hr, trace::Hex("resource", resource));
//
// The macro checks the level itself; the fields are evaluated only when the
// line is written. The line names the handle of the thread's HandleScope,
// which is set where an exported call, a delivery or a thread of a handle
// starts. Event names live in trace_events.h.
//
// Lines go to a buffer of the process that a writer thread drains (see
// trace_writer.h); tracing never changes a result and never fails a call:
// every entry point here is noexcept, and a line that cannot be built,
// buffered or written is dropped and counted. With tracing off, a traced
// line costs one load and one compare.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "common/trace_events.h"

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
// the trace on or off between sessions). Lines buffered so far are written
// to the destination they were made for first.
void Reload() noexcept;
// Writes every buffered line now, on the calling thread.
void Flush() noexcept;
// BRIMAPI_Terminate returned: the buffered lines are written and, when no
// user is left, the writer thread is told to end (the next line that needs
// one starts another).
void Shutdown(bool lastUser) noexcept;
// The module is being unloaded: writes what is buffered
// unless another thread holds the trace's locks (it is never waited for),
// and closes the file; the level stays.
void CloseOutput() noexcept;
// The process ends: every other thread is gone, perhaps in the middle of
// writing the trace. Every buffered line is written without asking for the
// trace's locks, and what a writer cut off had taken out is written once.
void WriteAtProcessExit() noexcept;
// Lines that could not be built, buffered or written since the process
// started.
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
// The start of something a line at `level` will give the duration of
// (trace::Since): the time when that level is on, 0 (and no clock read)
// otherwise.
inline uint64_t StartTime(int level) noexcept { return Enabled(level) ? NowUs() : 0; }

// The name of a code: the library's own, or a well-known platform code;
// null when it has none.
const char *CodeName(HRESULT code) noexcept;

namespace detail {
// A line is made of many pieces of a few bytes each, for which a call to
// the runtime's memcpy costs more than the copy: up to 32 bytes are
// copied in at most four overlapping moves from each end, with no loop
// (which the compiler would turn back into that call).
// n bytes, W <= n <= 2W, as the first W and the last W (which overlap).
template <size_t W>
inline void CopyEnds(char *out, const char *text, size_t n) noexcept {
    char head[W], tail[W];
    __builtin_memcpy(head, text, W);
    __builtin_memcpy(tail, text + n - W, W);
    __builtin_memcpy(out, head, W);
    __builtin_memcpy(out + n - W, tail, W);
}

inline char *CopyShort(char *out, const char *text, size_t n) noexcept {
    if (n > 32) {
        __builtin_memcpy(out, text, n);
    } else if (n >= 16) {
        CopyEnds<16>(out, text, n);
    } else if (n >= 8) {
        CopyEnds<8>(out, text, n);
    } else if (n >= 4) {
        CopyEnds<4>(out, text, n);
    } else if (n > 0) {
        const char first = text[0], middle = text[n / 2], last = text[n - 1];
        out[0] = first;
        out[n / 2] = middle;
        out[n - 1] = last;
    }
    return out + n;
}
}  // namespace detail

// The key of a member and its length, worked out where the key is written
// in the source (a literal's length is known when the code is compiled).
struct Key {
    Key(const char *k) noexcept : text(k), size(__builtin_strlen(k)) {}  // NOLINT: implicit by design
    const char *text;
    size_t size;
};

// One line under construction, written when it goes out of scope. Members
// appear in the order they are added. A line that outgrows what can be
// allocated is marked and dropped. Built by BRIM_TRACE and by TracedCall;
// the members come from the field types below.
class Line {
public:
    explicit Line(const char *event) noexcept;
    ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    template <class... Fields>
    Line &Add(const Fields &...fields) noexcept {
        (fields.Put(*this), ...);
        return *this;
    }

    // What the field types write.
    void PutText(Key key, const char *value) noexcept;
    void PutWide(Key key, const wchar_t *value) noexcept;  // guarded read
    void PutNumber(Key key, uint64_t value) noexcept;
    void PutHex(Key key, uint64_t value) noexcept;
    void PutPointer(Key key, const void *value) noexcept;
    void PutBool(Key key, bool value) noexcept;
    void PutCode(Key key, HRESULT code) noexcept;
    void PutBytes(Key key, const void *data, size_t size) noexcept;  // guarded read
    // The line's monotonic time ("t_us"), read once when it was begun.
    uint64_t TimeUs() const noexcept { return timeUs_; }

private:
    static char *Copy(char *out, const char *text, size_t n) noexcept { return detail::CopyShort(out, text, n); }
    void Append(const char *text, size_t size) noexcept {
        if (char *p = Reserve(size)) Commit(Copy(p, text, size));
    }
    void Append(char c) noexcept {
        if (char *p = Reserve(1)) {
            *p = c;
            Commit(p + 1);
        }
    }
    // Room for n more bytes at the end, written through the pointer and
    // taken with Commit; null when the line cannot grow.
    char *Reserve(size_t n) noexcept { return size_ + n <= capacity_ || Grow(size_ + n) ? data_ + size_ : nullptr; }
    void Commit(const char *end) noexcept { size_ = static_cast<size_t>(end - data_); }
    // ',"key":' at p, which has room for key.size + 4 bytes; the end.
    static char *KeyAt(char *p, Key key) noexcept {
        p[0] = ',';
        p[1] = '"';
        p = Copy(p + 2, key.text, key.size);
        p[0] = '"';
        p[1] = ':';
        return p + 2;
    }
    // Room for the key and n bytes of value after it, the key written: where
    // the value goes; null when the line cannot grow.
    char *KeyAndRoom(Key key, size_t n) noexcept {
        char *p = Reserve(key.size + 4 + n);
        return p ? KeyAt(p, key) : nullptr;
    }
    void Quoted(const char *text, size_t size) noexcept;
    bool Grow(size_t needed) noexcept;

    friend struct LineAppender;
    char inline_[768];
    char *data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = sizeof inline_;
    bool failed_ = false;
    uint64_t timeUs_ = 0;
};

// The field types: each names its member and says how its value is shown.

// One named member of a line with one value: the key, the value, and the
// writer of its kind.
template <class T, void (Line::*PutValue)(Key, T) noexcept>
struct Field {
    Field(const char *k, T v) : key(k), value(v) {}
    void Put(Line &line) const { (line.*PutValue)(key, value); }
    Key key;
    T value;
};
// Text as it is (null: null).
using Text = Field<const char *, &Line::PutText>;
// A wide string from anywhere (the caller's arguments): read under a guard,
// at most 255 characters, as UTF-8; unreadable: null.
using Wide = Field<const wchar_t *, &Line::PutWide>;
using Number = Field<uint64_t, &Line::PutNumber>;
// "0x1F"
using Hex = Field<uint64_t, &Line::PutHex>;
// "0x00000000001F2A40"
using Pointer = Field<const void *, &Line::PutPointer>;
using Bool = Field<bool, &Line::PutBool>;
// "<key>": "0x80100010", "<key>_name": "BRIMAPI_E_UNEXPECTED"; for "result"
// the pair is "result" and "name". Codes with no name carry the system's
// text where it has one ("<key>_text", or "text").
using Code = Field<HRESULT, &Line::PutCode>;
// Bytes in hex, read under a guard ("00 01 2A"); unreadable: null.
struct Bytes {
    Bytes(const char *k, const void *d, size_t s) : key(k), data(d), size(s) {}
    void Put(Line &line) const { line.PutBytes(key, data, size); }
    Key key;
    const void *data;
    size_t size;
};
// The bytes of a one-dimensional byte array in a VARIANT, read in place;
// nothing when the VARIANT holds none.
struct VariantBytes {
    VariantBytes(const char *k, const VARIANT *v) : key(k), value(v) {}
    void Put(Line &line) const;
    Key key;
    const VARIANT *value;
};
// "duration_us" from a StartTime to the line's own time.
struct Since {
    explicit Since(uint64_t s) : start(s) {}
    void Put(Line &line) const { line.PutNumber("duration_us", line.TimeUs() - start); }
    uint64_t start;
};
// An argument passed on to foreign code, shown by its type: a wide string as
// text, a number in hex, a pointer as an address; anything else is left out.
template <class T>
struct Arg {
    Arg(const char *k, const T &v) : key(k), value(v) {}
    void Put(Line &line) const {
        if constexpr (std::is_same_v<T, const wchar_t *> || std::is_same_v<T, wchar_t *>)
            line.PutWide(key, value);
        else if constexpr (std::is_integral_v<T>)
            line.PutHex(key, static_cast<uint64_t>(value));
        else if constexpr (std::is_pointer_v<T>)
            line.PutPointer(key, value);
    }
    Key key;
    const T &value;
};

template <class... Fields>
void Write(const char *event, const Fields &...fields) noexcept {
    Line line(event);
    line.Add(fields...);
}

// A processor fault a guard turned into a result: its line, and every
// buffered line written at once (the process may not live much longer).
void ReportFault(DWORD exceptionCode) noexcept;

}  // namespace brim::trace

#define BRIM_TRACE(level, event, ...)                                                          \
    do {                                                                                       \
        if (::brim::trace::Enabled(level)) ::brim::trace::Write(event, ##__VA_ARGS__);         \
    } while (0)

// A step of open or close, or one call to the device service, with its result
// last and any other fields between.
#define BRIM_TRACE_STEP(step, result, ...)                                                     \
    BRIM_TRACE(::brim::trace::kSteps, ::brim::trace::event::kStep, ::brim::trace::Text("step", step), \
               ##__VA_ARGS__, ::brim::trace::Code("result", result))
