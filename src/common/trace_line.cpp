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
        line.Append(text, std::strlen(text));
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

// The decimal digits of value, at most 20, ending at end; the first.
char *DecimalBefore(char *end, uint64_t value) {
    // Two digits a step: half the divisions, each a multiplication.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (value >= 100) {
        const unsigned pair = static_cast<unsigned>(value % 100);
        value /= 100;
        end -= 2;
        end[0] = kPairs[2 * pair];
        end[1] = kPairs[2 * pair + 1];
    }
    if (value >= 10) {
        end -= 2;
        end[0] = kPairs[2 * value];
        end[1] = kPairs[2 * value + 1];
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

// value as decimal digits at out, which has room for 20; the end.
char *DecimalAt(char *out, uint64_t value) {
    char digits[20];
    char *end = digits + sizeof digits;
    const char *first = DecimalBefore(end, value);
    return detail::CopyShort(out, first, static_cast<size_t>(end - first));
}

// The count of hex digits of value, at least one.
int HexDigits(uint64_t value) { return value == 0 ? 1 : (67 - __builtin_clzll(value)) / 4; }

// "0x" and value in exactly `digits` hex digits, quoted, at out (room for
// digits + 4); the end.
char *QuotedHexAt(char *out, uint64_t value, int digits) {
    out[0] = '"';
    out[1] = '0';
    out[2] = 'x';
    char *end = out + 3 + digits;
    for (char *p = end; p != out + 3; value >>= 4) *--p = kHexDigits[value & 15];
    end[0] = '"';
    return end + 1;
}

}  // namespace

Line::Line(const char *event) noexcept : timeUs_(NowUs()) {
    // The frame fits the line's own storage, empty now: written in place,
    // with no room to check before the event.
    static constexpr char kTime[] = "{\"time\":\"";
    static constexpr char kMonotonic[] = "Z\",\"t_us\":";
    char *p = Copy(data_, kTime, sizeof kTime - 1);
    WallClock(timeUs_, p);
    p = Copy(p + 23, kMonotonic, sizeof kMonotonic - 1);
    p = DecimalAt(p, timeUs_);
    if (t_threadTextSize == 0) {
        char *start = p;
        p = Copy(p, ",\"thread\":", 10);
        p = DecimalAt(p, ::GetCurrentThreadId());
        t_threadTextSize = std::min(static_cast<size_t>(p - start), sizeof t_threadText);
        std::memcpy(t_threadText, start, t_threadTextSize);
    } else {
        p = Copy(p, t_threadText, t_threadTextSize);
    }
    if (const void *handle = CurrentHandle()) {
        if (handle != t_handleOfText || t_handleTextSize == 0) {
            char *start = p;
            p = QuotedHexAt(KeyAt(p, "handle"), reinterpret_cast<uintptr_t>(handle), 16);
            t_handleTextSize = std::min(static_cast<size_t>(p - start), sizeof t_handleText);
            std::memcpy(t_handleText, start, t_handleTextSize);
            t_handleOfText = handle;
        } else {
            p = Copy(p, t_handleText, t_handleTextSize);
        }
    }
    Commit(p);
    PutText("event", event);
}

Line::~Line() {
    Append("}\n", 2);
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

void Line::Quoted(const char *text, size_t size) noexcept {
    // Names, keys and codes need no escapes: copied as they are scanned,
    // into room for the text and its quotes.
    char *p = Reserve(size + 2);
    if (p == nullptr) return;
    *p++ = '"';
    size_t plain = 0;
    for (; plain < size; ++plain) {
        const char c = text[plain];
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') break;
        p[plain] = c;
    }
    if (plain == size) {
        p[plain] = '"';
        Commit(p + plain + 1);
        return;
    }
    Commit(p + plain);
    LineAppender out{*this};
    AppendJsonEscaped(out, text + plain, size - plain);
    Append('"');
}

void Line::PutText(Key key, const char *value) noexcept {
    if (value == nullptr) {
        if (char *p = KeyAndRoom(key, 4)) Commit(Copy(p, "null", 4));
        return;
    }
    if (char *p = KeyAndRoom(key, 0)) Commit(p);
    Quoted(value, std::strlen(value));
}

void Line::PutWide(Key key, const wchar_t *value) noexcept {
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

void Line::PutNumber(Key key, uint64_t value) noexcept {
    if (char *p = KeyAndRoom(key, 20)) Commit(DecimalAt(p, value));
}

void Line::PutHex(Key key, uint64_t value) noexcept {
    if (char *p = KeyAndRoom(key, 20)) Commit(QuotedHexAt(p, value, HexDigits(value)));
}

void Line::PutPointer(Key key, const void *value) noexcept {
    if (char *p = KeyAndRoom(key, 20)) Commit(QuotedHexAt(p, reinterpret_cast<uintptr_t>(value), 16));
}

void Line::PutBool(Key key, bool value) noexcept {
    if (char *p = KeyAndRoom(key, 5)) Commit(value ? Copy(p, "true", 4) : Copy(p, "false", 5));
}

void Line::PutCode(Key key, HRESULT code) noexcept {
    // "result" pairs with "name" and "text"; any other key with
    // "<key>_name" and "<key>_text".
    const bool isResult = key.size == 6 && std::memcmp(key.text, "result", 6) == 0;
    // The result of nearly every line, written whole.
    static constexpr char kSuccess[] = ",\"result\":\"0x00000000\",\"name\":\"BRIMAPI_S_OK\"";
    if (code == S_OK && isResult) {
        Append(kSuccess, sizeof kSuccess - 1);
        return;
    }
    if (char *p = KeyAndRoom(key, 12)) Commit(QuotedHexAt(p, static_cast<uint32_t>(code), 8));
    auto pairedKey = [&](const char *suffix, size_t suffixSize) {
        char *p = Reserve(key.size + suffixSize + 5);
        if (p == nullptr) return;
        *p++ = ',';
        *p++ = '"';
        if (!isResult) {
            p = Copy(p, key.text, key.size);
            *p++ = '_';
        }
        p = Copy(p, suffix, suffixSize);
        *p++ = '"';
        *p++ = ':';
        Commit(p);
    };
    const char *name = CodeName(code);
    pairedKey("name", 4);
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
    pairedKey("text", 4);
    Quoted(system, n);
}

void Line::PutBytes(Key key, const void *data, size_t size) noexcept {
    if (!IsReadable(data, size) && size != 0) {
        PutText(key, nullptr);
        return;
    }
    // "XX" and " XX" after it: three bytes each, one fewer in all.
    char *p = KeyAndRoom(key, size * 3 + 2);
    if (p == nullptr) return;
    const auto *bytes = static_cast<const uint8_t *>(data);
    *p++ = '"';
    for (size_t i = 0; i < size; ++i) {
        if (i != 0) *p++ = ' ';
        *p++ = kHexDigits[bytes[i] >> 4];
        *p++ = kHexDigits[bytes[i] & 15];
    }
    *p++ = '"';
    Commit(p);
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
