// How a trace line is made: its frame (time, monotonic microseconds, thread,
// handle, event) and each kind of member, formatted by hand into the line's
// own storage: a line at the calls level costs no allocation, no formatted
// print and no call into the system beyond reading two clocks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/guard.h"
#include "common/json_text.h"
#include "common/trace.h"
#include "common/trace_writer.h"
#include "common/validate.h"

namespace brim::trace {

// What AppendJsonEscaped writes into.
struct LineAppender {
    Line &line;
    LineAppender &operator+=(char c) {
        line.Append(c);
        return *this;
    }
    LineAppender &operator+=(const char *text) {
        line.Append(text);
        return *this;
    }
};

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The wall clock is read once a second per thread and carried on by the
// monotonic clock in between (one clock read a line, not two), and the
// calendar of "YYYY-MM-DDTHH:MM:SS" is worked out once a second too.
constexpr uint64_t kResyncUs = 1000000;
thread_local uint64_t t_syncedAtUs = 0;
thread_local uint64_t t_wallAtSync = 0;  // 100 ns units since 1601, at t_syncedAtUs
thread_local uint64_t t_stampSecond = ~0ull;
thread_local char t_stamp[20];

// ',"thread":N' and ',"handle":"0x…"' as the thread last wrote them: the
// same on most of its lines, so formatted once, not once a line.
thread_local char t_threadText[24];
thread_local size_t t_threadTextSize = 0;
thread_local const void *t_handleOfText = nullptr;
thread_local char t_handleText[40];
thread_local size_t t_handleTextSize = 0;

void TwoDigits(char *out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// The wall clock at monotonic time nowUs as "YYYY-MM-DDTHH:MM:SS.mmm" (23
// characters, no terminator).
void WallClock(uint64_t nowUs, char *out) {
    if (t_syncedAtUs == 0 || nowUs - t_syncedAtUs >= kResyncUs) {
        FILETIME wall;
        ::GetSystemTimeAsFileTime(&wall);
        t_wallAtSync = (static_cast<uint64_t>(wall.dwHighDateTime) << 32) | wall.dwLowDateTime;
        t_syncedAtUs = nowUs;
    }
    const uint64_t ticks = t_wallAtSync + (nowUs - t_syncedAtUs) * 10u;
    const uint64_t second = ticks / 10000000u;
    if (second != t_stampSecond) {
        FILETIME now;
        now.dwLowDateTime = static_cast<DWORD>(ticks);
        now.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        SYSTEMTIME st = {};
        ::FileTimeToSystemTime(&now, &st);
        TwoDigits(t_stamp, st.wYear / 100);
        TwoDigits(t_stamp + 2, st.wYear % 100);
        t_stamp[4] = '-';
        TwoDigits(t_stamp + 5, st.wMonth);
        t_stamp[7] = '-';
        TwoDigits(t_stamp + 8, st.wDay);
        t_stamp[10] = 'T';
        TwoDigits(t_stamp + 11, st.wHour);
        t_stamp[13] = ':';
        TwoDigits(t_stamp + 14, st.wMinute);
        t_stamp[16] = ':';
        TwoDigits(t_stamp + 17, st.wSecond);
        t_stampSecond = second;
    }
    std::memcpy(out, t_stamp, 19);
    const unsigned ms = static_cast<unsigned>(ticks / 10000u % 1000u);
    out[19] = '.';
    out[20] = static_cast<char>('0' + ms / 100);
    TwoDigits(out + 21, ms % 100);
}

// value in hex, at least `digits` digits; returns the count written.
size_t HexText(char *out, uint64_t value, int digits) {
    char reversed[16];
    int n = 0;
    do {
        reversed[n++] = kHexDigits[value & 15];
        value >>= 4;
    } while (value != 0);
    while (n < digits) reversed[n++] = '0';
    for (int i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return static_cast<size_t>(n);
}

}  // namespace

Line::Line(const char *event) noexcept : timeUs_(NowUs()) {
    // The frame fits the line's own storage: written in place.
    static constexpr char kTime[] = "{\"time\":\"";
    static constexpr char kMonotonic[] = "Z\",\"t_us\":";
    char *p = data_;
    p = std::copy(kTime, kTime + sizeof kTime - 1, p);
    WallClock(timeUs_, p);
    p = std::copy(kMonotonic, kMonotonic + sizeof kMonotonic - 1, p + 23);
    Commit(p);
    Decimal(timeUs_);
    if (t_threadTextSize == 0) {
        const size_t start = size_;
        Append(",\"thread\":", 10);
        Decimal(::GetCurrentThreadId());
        t_threadTextSize = std::min(size_ - start, sizeof t_threadText);
        std::memcpy(t_threadText, data_ + start, t_threadTextSize);
    } else {
        Append(t_threadText, t_threadTextSize);
    }
    if (const void *handle = CurrentHandle()) {
        if (handle != t_handleOfText || t_handleTextSize == 0) {
            const size_t start = size_;
            PutPointer("handle", handle);
            t_handleTextSize = std::min(size_ - start, sizeof t_handleText);
            std::memcpy(t_handleText, data_ + start, t_handleTextSize);
            t_handleOfText = handle;
        } else {
            Append(t_handleText, t_handleTextSize);
        }
    }
    PutText("event", event);
}

Line::~Line() {
    Append("}\n");
    if (failed_)
        detail::CountDropped(1);
    else
        detail::Append(data_, size_);
    if (data_ != inline_) std::free(data_);
}

// A line that could not grow is marked and keeps capacity 0, so every later
// piece takes this road and is dropped.
bool Line::Grow(size_t needed) noexcept {
    if (failed_) return false;
    size_t capacity = capacity_ * 2;
    while (capacity < needed) capacity *= 2;
    char *grown = static_cast<char *>(data_ == inline_ ? std::malloc(capacity) : std::realloc(data_, capacity));
    if (grown == nullptr) {
        failed_ = true;
        capacity_ = 0;
        return false;
    }
    if (data_ == inline_) std::memcpy(grown, inline_, size_);
    data_ = grown;
    capacity_ = capacity;
    return true;
}

void Line::Key(const char *key) noexcept {
    size_t n = 0;
    while (key[n]) ++n;
    char *p = Reserve(n + 4);
    if (p == nullptr) return;
    *p++ = ',';
    *p++ = '"';
    for (size_t i = 0; i < n; ++i) *p++ = key[i];
    *p++ = '"';
    *p++ = ':';
    Commit(p);
}

void Line::Quoted(const char *text, size_t size) noexcept {
    Append('"');
    // Names, keys and codes need no escapes: copied whole.
    size_t plain = 0;
    while (plain < size && static_cast<unsigned char>(text[plain]) >= 0x20 && text[plain] != '"' &&
           text[plain] != '\\')
        ++plain;
    Append(text, plain);
    if (plain < size) {
        LineAppender out{*this};
        AppendJsonEscaped(out, text + plain, size - plain);
    }
    Append('"');
}

void Line::Decimal(uint64_t value) noexcept {
    char reversed[20];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char *p = Reserve(static_cast<size_t>(n));
    if (p == nullptr) return;
    while (n > 0) *p++ = reversed[--n];
    Commit(p);
}

void Line::PutText(const char *key, const char *value) noexcept {
    Key(key);
    if (value)
        Quoted(value, std::strlen(value));
    else
        Append("null", 4);
}

void Line::PutWide(const char *key, const wchar_t *value) noexcept {
    // The caller's string may be anything: copied out under a guard, at most
    // 255 characters, with no owner inside the guarded region.
    wchar_t copy[256] = {};
    bool readable = IsValidPointer(value) && SUCCEEDED(Guarded([&] {
                        for (size_t i = 0; i + 1 < std::size(copy) && value[i]; ++i) copy[i] = value[i];
                    }));
    char utf8[256 * 3 + 1] = {};
    if (readable) ::WideCharToMultiByte(CP_UTF8, 0, copy, -1, utf8, sizeof utf8 - 1, nullptr, nullptr);
    PutText(key, readable ? utf8 : nullptr);
}

void Line::PutNumber(const char *key, uint64_t value) noexcept {
    Key(key);
    Decimal(value);
}

void Line::PutHex(const char *key, uint64_t value) noexcept {
    char text[21] = {'"', '0', 'x'};
    size_t n = 3 + HexText(text + 3, value, 1);
    text[n++] = '"';
    Key(key);
    Append(text, n);
}

void Line::PutPointer(const char *key, const void *value) noexcept {
    char text[21] = {'"', '0', 'x'};
    size_t n = 3 + HexText(text + 3, reinterpret_cast<uintptr_t>(value), 16);
    text[n++] = '"';
    Key(key);
    Append(text, n);
}

void Line::PutBool(const char *key, bool value) noexcept {
    Key(key);
    Append(value ? "true" : "false");
}

void Line::PutCode(const char *key, HRESULT code) noexcept {
    // The result of nearly every line, written whole.
    static constexpr char kSuccess[] = ",\"result\":\"0x00000000\",\"name\":\"BRIMAPI_S_OK\"";
    if (code == S_OK && std::strcmp(key, "result") == 0) {
        Append(kSuccess, sizeof kSuccess - 1);
        return;
    }
    char text[13] = {'"', '0', 'x'};
    HexText(text + 3, static_cast<uint32_t>(code), 8);
    text[11] = '"';
    Key(key);
    Append(text, 12);
    // "result" pairs with "name" and "text"; any other key with
    // "<key>_name" and "<key>_text".
    const bool isResult = std::strcmp(key, "result") == 0;
    auto pairedKey = [&](const char *suffix) {
        Append(",\"", 2);
        if (!isResult) {
            Append(key);
            Append('_');
        }
        Append(suffix);
        Append("\":", 2);
    };
    const char *name = CodeName(code);
    pairedKey("name");
    if (name)
        Quoted(name, std::strlen(name));
    else
        Append("null", 4);
    if (name || code == S_OK) return;
    char system[200] = {};
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(code), 0, system, sizeof system - 1, nullptr);
    while (n > 0 && (system[n - 1] == '\n' || system[n - 1] == '\r' || system[n - 1] == ' ')) system[--n] = 0;
    if (n == 0) return;
    pairedKey("text");
    Quoted(system, n);
}

void Line::PutBytes(const char *key, const void *data, size_t size) noexcept {
    Key(key);
    if (!IsReadable(data, size) && size != 0) {
        Append("null", 4);
        return;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    Append('"');
    char pair[3] = {' '};
    for (size_t i = 0; i < size; ++i) {
        pair[1] = kHexDigits[p[i] >> 4];
        pair[2] = kHexDigits[p[i] & 15];
        if (i == 0)
            Append(pair + 1, 2);
        else
            Append(pair, 3);
    }
    Append('"');
}

void VariantBytes::Put(Line &line) const {
    SAFEARRAY *array = value && V_VT(value) == (VT_ARRAY | VT_UI1) ? V_ARRAY(value) : nullptr;
    void *data = nullptr;
    if (array && ::SafeArrayGetDim(array) == 1 && SUCCEEDED(::SafeArrayAccessData(array, &data))) {
        line.PutBytes(key, data, array->rgsabound[0].cElements);
        ::SafeArrayUnaccessData(array);
    }
}

}  // namespace brim::trace
