// The trace's settings and level, the handle scope, and the points where the
// buffered lines must reach the file (terminate, unload, a fault).
#include "common/trace.h"

#include <intrin.h>

#include <cstring>

#include "brimapi_results.h"
#include "common/owners.h"
#include "common/product_key.h"
#include "common/sync.h"
#include "common/trace_writer.h"

namespace brim::trace {

// Turns the environment or registry settings into a level and a writer configuration, and gives
// trace lines their clock, handle and code names. The first Enabled check finds kUnread here and
// goes through SettleLevel to Reload, which configures the writer and then stores the level that
// later checks compare against. Buffering and file work are passed on to detail, while the handle
// is kept per thread.
std::atomic<int> g_level{kUnread};

namespace {

constexpr const char *kTraceKey = kProductKey;
constexpr char kLevelValue[] = "TraceLevel";
constexpr char kFileValue[] = "TraceFile";
constexpr char kFileLimitValue[] = "TraceFileLimitKB";
constexpr char kFlushValue[] = "TraceFlushMs";
constexpr char kLevelVariable[] = "BRIMAPI_TRACE";
constexpr char kFileVariable[] = "BRIMAPI_TRACE_FILE";
constexpr char kFileLimitVariable[] = "BRIMAPI_TRACE_FILE_LIMIT_KB";
constexpr char kFlushVariable[] = "BRIMAPI_TRACE_FLUSH_MS";

// Reload and the first read of the settings one at a time.
SlimLock g_settingsLock;
LARGE_INTEGER g_frequency = {};  // written once, under the settings lock, before any line reads it

thread_local const void *t_handle = nullptr;

// "0"/"off" nothing, "1"/"calls", "2"/"steps"; "3"/"wire" only when written
// so: any other text or number switches the trace on without the bodies.
int ParseLevel(const char *text) {
    while (*text == ' ') ++text;
    // Leading spaces are skipped but trailing ones are not, so " 3" gives kWire and "3 " falls
    // through to kSteps.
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

// A decimal number; `fallback` when the text is empty or not a number.
uint32_t ParseCount(const char *text, uint32_t fallback) {
    if (*text == '\0') return fallback;
    uint64_t value = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return fallback;
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        // Tested after each digit, so the 64-bit value cannot wrap however long the text is:
        // "4294967295" is accepted, "4294967296" gives the fallback.
        if (value > 0xFFFFFFFFu) return fallback;
    }
    return static_cast<uint32_t>(value);
}

struct Settings {
    int level = kOff;
    detail::WriterSettings writer;
};

uint32_t CountVariable(const char *name, uint32_t fallback) {
    char text[16] = {};
    const DWORD n = ::GetEnvironmentVariableA(name, text, sizeof text);
    // The call returns 0 for no text and the needed size when the buffer is too small, so only a
    // text of 1 to 15 characters is parsed.
    return n > 0 && n < sizeof text ? ParseCount(text, fallback) : fallback;
}

uint32_t CountValue(HKEY key, const char *name, uint32_t fallback) {
    DWORD value = 0, type = 0, size = sizeof value;
    if (::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return fallback;
    return value;
}

// Environment first; the registry only when the variable is not set at all.
Settings ReadSettings() {
    Settings s;
    s.writer.fileLimitKb = detail::kDefaultFileLimitKb;
    s.writer.flushMs = detail::kDefaultFlushMs;
    char *path = s.writer.path;
    const DWORD pathSize = sizeof s.writer.path;
    char text[64] = {};
    DWORD n = ::GetEnvironmentVariableA(kLevelVariable, text, sizeof text);
    if (n > 0 && n < sizeof text) {
        s.level = ParseLevel(text);
        DWORD m = ::GetEnvironmentVariableA(kFileVariable, path, pathSize);
        if (m == 0 || m >= pathSize) path[0] = '\0';
        s.writer.fileLimitKb = CountVariable(kFileLimitVariable, s.writer.fileLimitKb);
        s.writer.flushMs = CountVariable(kFlushVariable, s.writer.flushMs);
        return s;
    }
    UniqueHKey opened;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTraceKey, 0, KEY_READ, opened.put()) != ERROR_SUCCESS) return s;
    const HKEY key = opened.get();
    BYTE data[64] = {};
    DWORD type = 0, size = sizeof data - 1;
    if (::RegQueryValueExA(key, kLevelValue, nullptr, &type, data, &size) == ERROR_SUCCESS) {
        if (type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD value = 0;
            memcpy(&value, data, sizeof value);
            s.level = LevelFromNumber(value);
        } else if (type == REG_SZ) {
            s.level = ParseLevel(reinterpret_cast<const char *>(data));
        }
    }
    DWORD pathBytes = pathSize - 1;
    if (::RegQueryValueExA(key, kFileValue, nullptr, &type, reinterpret_cast<BYTE *>(path), &pathBytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        path[0] = '\0';
    path[pathSize - 1] = '\0';
    s.writer.fileLimitKb = CountValue(key, kFileLimitValue, s.writer.fileLimitKb);
    s.writer.flushMs = CountValue(key, kFlushValue, s.writer.flushMs);
    return s;
}

}  // namespace

bool SettleLevel(int level) noexcept {
    if (g_level.load(std::memory_order_relaxed) == kUnread) Reload();
    // Loaded again because the caller's compare may have passed only on kUnread: if Reload settles
    // on kCalls, a check for kSteps is now false.
    return g_level.load(std::memory_order_relaxed) >= level;
}

void Reload() noexcept {
    Settings s = ReadSettings();
    s.writer.enabled = s.level != kOff;
    {
        ExclusiveScope settings(g_settingsLock);
        if (g_frequency.QuadPart == 0) ::QueryPerformanceFrequency(&g_frequency);
        detail::Configure(s.writer);
        g_level.store(s.level, std::memory_order_relaxed);
    }
    // The lines' clock measured now, not in the first traced call.
    if (s.level != kOff) NowUs();
    BRIM_TRACE(kCalls, event::kTraceStart, Number("level", static_cast<uint64_t>(s.level)),
               Number("process", ::GetCurrentProcessId()), Number("file_limit_kb", s.writer.fileLimitKb),
               Number("flush_ms", s.writer.flushMs));
}

void Flush() noexcept { detail::Flush(); }

void Shutdown(bool lastUser) noexcept {
    detail::Flush();
    // StopWriter only signals the thread and does not wait for it, so the lines are flushed first
    // on this thread.
    if (lastUser) detail::StopWriter();
}

void CloseOutput() noexcept { detail::CloseFile(); }

void WriteAtProcessExit() noexcept { detail::WriteAtExit(); }

uint64_t DroppedLines() noexcept { return detail::Dropped(); }

std::string Destination() { return detail::Path(); }

const void *CurrentHandle() noexcept { return t_handle; }

// The previous handle is saved before it is replaced, so scopes nest; each must end on the thread
// that began it, in reverse order.
HandleScope::HandleScope(const void *handle) noexcept : previous_(t_handle) { t_handle = handle; }
HandleScope::~HandleScope() { t_handle = previous_; }

namespace {

uint64_t CounterUs() {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    const uint64_t frequency = g_frequency.QuadPart ? static_cast<uint64_t>(g_frequency.QuadPart) : 1000000u;
    const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

// The clock of the lines. Two are read for every traced call (its start and
// its line), and the platform's performance counter can cost more than the
// rest of a line (some 70 ns under Wine). With a processor time-stamp
// counter that runs at one rate whatever the core's state (the "invariant
// TSC" of CPUID 0x80000007), the lines read that instead (a few ns),
// carried from the performance counter: each thread takes an anchor (a
// counter reading and the time-stamp beside it) once a second, and in
// between adds the time-stamps elapsed at the process's measured rate. The
// rate is first measured over 2 ms when the trace is switched on for the
// first time in the process (a wait, once), then again at every anchor over
// the whole time since, so it only gets better; a thread's clock never goes
// back when it takes a new anchor. Without an invariant counter every
// reading is the performance counter's.
bool InvariantTimeStampCounter() {
    int regs[4] = {};
    __cpuid(regs, static_cast<int>(0x80000000u));
    if (static_cast<unsigned>(regs[0]) < 0x80000007u) return false;
    __cpuid(regs, static_cast<int>(0x80000007u));
    return (regs[3] & (1 << 8)) != 0;
}

constexpr uint64_t kFirstMeasureUs = 2000;
constexpr uint64_t kAnchorEveryUs = 1000000;

// 1: a fast clock, -1: none, 0: not yet known.
std::atomic<int> g_fastClock{0};
// The first reading pair, under g_clockLock.
SlimLock g_clockLock;
uint64_t g_firstStamp BRIM_GUARDED_BY(g_clockLock) = 0;
uint64_t g_firstUs BRIM_GUARDED_BY(g_clockLock) = 0;
// The thread's anchor and the rate it was taken with: microseconds per
// time-stamp in 32.32 fixed point, and the time-stamps of kAnchorEveryUs.
thread_local uint64_t t_anchorStamp = 0;
thread_local uint64_t t_anchorUs = 0;
thread_local uint64_t t_usPerStamp = 0;
thread_local uint64_t t_stampsPerAnchor = 0;

uint64_t Stamp() { return __rdtsc(); }

uint64_t Carried(uint64_t stamp) {
    return t_anchorUs +
           static_cast<uint64_t>((static_cast<unsigned __int128>(stamp - t_anchorStamp) * t_usPerStamp) >> 32);
}

// A new anchor for this thread, and the rate measured again.
uint64_t Anchor() {
    int fast = g_fastClock.load(std::memory_order_relaxed);
    if (fast == 0) {
        fast = InvariantTimeStampCounter() ? 1 : -1;
        g_fastClock.store(fast, std::memory_order_relaxed);
    }
    if (fast < 0) return CounterUs();
    uint64_t firstUs, firstStamp;
    {
        ExclusiveScope clock(g_clockLock);
        if (g_firstStamp == 0) {
            g_firstUs = CounterUs();
            g_firstStamp = Stamp();
            while (CounterUs() - g_firstUs < kFirstMeasureUs) YieldProcessor();
        }
        firstUs = g_firstUs;
        firstStamp = g_firstStamp;
    }
    const uint64_t us = CounterUs();
    const uint64_t stamp = Stamp();
    const uint64_t measuredUs = us - firstUs;
    const uint64_t measuredStamps = stamp - firstStamp;
    if (measuredStamps == 0) return us;
    const uint64_t perStamp =
        static_cast<uint64_t>((static_cast<unsigned __int128>(measuredUs) << 32) / measuredStamps);
    if (perStamp == 0) return us;
    // Not behind what this thread read last from its old anchor (a
    // time-stamp behind the anchor, read on another core, counts as none
    // elapsed).
    const uint64_t previous = t_anchorStamp == 0 ? 0 : stamp >= t_anchorStamp ? Carried(stamp) : t_anchorUs;
    t_anchorStamp = stamp;
    t_anchorUs = us > previous ? us : previous;
    t_usPerStamp = perStamp;
    t_stampsPerAnchor = static_cast<uint64_t>((static_cast<unsigned __int128>(kAnchorEveryUs) << 32) / perStamp);
    return t_anchorUs;
}

}  // namespace

uint64_t NowUs() noexcept {
    if (t_anchorStamp != 0) {
        const uint64_t stamp = Stamp();
        if (stamp - t_anchorStamp < t_stampsPerAnchor) return Carried(stamp);
    }
    return Anchor();
}

const char *CodeName(HRESULT code) noexcept {
    const uint32_t value = static_cast<uint32_t>(code);
    if (const char *name = BRIMAPI_ResultName(value)) return name;
    return BRIMAPI_PlatformResultName(value);
}

void ReportFault(DWORD exceptionCode) noexcept {
    if (!Enabled(kCalls)) return;
    // The line is buffered when Write's Line is destroyed, so it is already in the buffer when the
    // flush below runs.
    Write(event::kFault, Hex("code", exceptionCode));
    detail::Flush();
}

}  // namespace brim::trace
