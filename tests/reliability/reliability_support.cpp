#include "reliability_support.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "process_counts.h"
#include "test_support.h"

#include <tlhelp32.h>

namespace reliability {

// An unset variable or text without a number counts as factor 1, and the factor is capped at 1000.
// With base 10, "5" gives 50, "abc" gives 10 and "5000" gives 10000.
unsigned Rounds(unsigned base) {
    const char *text = std::getenv("BRIM_STRESS_ROUNDS");
    long factor = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    if (factor < 1) factor = 1;
    if (factor > 1000) factor = 1000;
    return base * static_cast<unsigned>(factor);
}

DWORD ThreadCount() { return testing_support::ThreadsOfThisProcess(); }

Footprint Measure() {
    Footprint f;
    const testing_support::HeapUsage heap = testing_support::AllHeapsUsage();
    f.heapBytes = heap.bytes;
    f.heapBlocks = heap.blocks;
    f.handles = testing_support::OpenHandleCount();
    f.threads = ThreadCount();
    return f;
}

namespace {

struct Growth {
    Footprint before, after;
    size_t blocks, bytes, handles, threads;
};

Growth MeasureRounds(const std::function<void()> &round, unsigned rounds) {
    Growth g;
    g.before = Measure();
    for (unsigned i = 0; i < rounds; ++i) round();
    g.after = Measure();
    // The operands are unsigned, so a drop is reported as 0 instead of wrapping to a huge number:
    // 100 to 103 gives 3, 100 to 97 gives 0.
    const auto grew = [](size_t a, size_t b) { return b > a ? b - a : 0; };
    g.blocks = grew(g.before.heapBlocks, g.after.heapBlocks);
    g.bytes = grew(g.before.heapBytes, g.after.heapBytes);
    g.handles = grew(g.before.handles, g.after.handles);
    g.threads = grew(g.before.threads, g.after.threads);
    return g;
}

}  // namespace

// Runs the round warmUp + 2 * rounds times, 23 for a warm-up of 3 and 10 rounds. rounds must be
// above 0, as the limits are strict and 0 can never pass. report may be null.
bool FootprintStaysFlat(const std::function<void()> &round, unsigned warmUp, unsigned rounds,
                        std::string *report) {
    for (unsigned i = 0; i < warmUp; ++i) round();
    // Two passes of the rounds, each between its own two measurements. A
    // leak grows in both; what another thread of the process (Wine's, the
    // simulator's, a library thread ending late) allocates once at that
    // moment, or a cache of the platform filled late, shows in one only.
    const Growth first = MeasureRounds(round, rounds);
    const Growth second = MeasureRounds(round, rounds);
    // Less than one block, one handle, one thread or sixteen bytes per round.
    const auto flat = [&](const Growth &g) {
        // For 10 rounds, 9 more blocks and 159 more bytes still pass; 10 blocks or 160 bytes do
        // not.
        return g.blocks < rounds && g.handles < rounds && g.threads < rounds && g.bytes < 16u * rounds;
    };
    // The text is built only after both passes, so its own allocations stay out of the
    // measurements.
    if (report != nullptr) {
        std::ostringstream text;
        for (const Growth *g : {&first, &second})
            text << (g == &first ? "" : "; then ") << rounds << " rounds: heap " << g->before.heapBlocks << " -> "
                 << g->after.heapBlocks << " blocks, " << g->before.heapBytes << " -> " << g->after.heapBytes
                 << " bytes; handles " << g->before.handles << " -> " << g->after.handles << "; threads "
                 << g->before.threads << " -> " << g->after.threads;
        *report = text.str();
    }
    return flat(first) || flat(second);
}

BadMemory::BadMemory() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const SIZE_T page = info.dwPageSize;
    // freed_ keeps the address of a page already given back, which is why the destructor releases
    // only the other three.
    freed_ = VirtualAlloc(nullptr, page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    VirtualFree(freed_, 0, MEM_RELEASE);
    noAccess_ = VirtualAlloc(nullptr, page, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    readOnly_ = VirtualAlloc(nullptr, page, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    // Two adjoining pages, the second without access, so running past the end of the first faults
    // at once.
    edge_ = static_cast<uint8_t *>(VirtualAlloc(nullptr, 2 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(edge_ + page, page, PAGE_NOACCESS, &old);
}

BadMemory::~BadMemory() {
    VirtualFree(noAccess_, 0, MEM_RELEASE);
    VirtualFree(readOnly_, 0, MEM_RELEASE);
    VirtualFree(edge_, 0, MEM_RELEASE);
}

// The page is writable only during the copy. Calls share this one page, so a later copy overwrites
// an earlier one it overlaps, and offset + size must stay within 4096.
void *BadMemory::ReadOnlyCopy(const void *data, size_t size, size_t offset) {
    DWORD old = 0;
    uint8_t *page = static_cast<uint8_t *>(readOnly_);
    VirtualProtect(page, 4096, PAGE_READWRITE, &old);
    std::memcpy(page + offset, data, size);
    VirtualProtect(page, 4096, PAGE_READONLY, &old);
    return page + offset;
}

// The result has exactly the given number of accessible bytes behind it: with 4096-byte pages, 16
// gives edge_ + 4080 and the 17th byte faults. bytes must not exceed a page.
void *BadMemory::BeforeNoAccess(size_t bytes) const {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return edge_ + info.dwPageSize - bytes;
}

namespace {
struct ThreadStart {
    const std::function<void(unsigned)> *fn;
    unsigned index;
};

DWORD WINAPI RunOne(void *p) {
    auto *start = static_cast<ThreadStart *>(p);
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (*start->fn)(start->index);
    // Only a successful initialisation may be balanced, and S_FALSE counts as one.
    if (SUCCEEDED(com)) CoUninitialize();
    return 0;
}
}  // namespace

// False means that a thread could not be created or outlasted the timeout. The timeout decides the
// result, not how long the call blocks.
bool RunThreads(unsigned count, const std::function<void(unsigned)> &fn, DWORD timeoutMs) {
    // Sized up front, because the threads hold pointers to the elements and growth would move
    // them.
    std::vector<ThreadStart> starts(count);
    std::vector<HANDLE> threads;
    for (unsigned i = 0; i < count; ++i) {
        starts[i] = {&fn, i};
        HANDLE t = CreateThread(nullptr, 0, RunOne, &starts[i], 0, nullptr);
        if (t != nullptr) threads.push_back(t);
    }
    bool all = threads.size() == count;
    const DWORD deadline = GetTickCount() + timeoutMs;
    for (HANDLE t : threads) {
        const DWORD now = GetTickCount();
        // One deadline serves all the threads. The signed difference survives the tick counter's
        // wrap: deadline 0x10 and now 0xFFFFFFF0 leave 32 ms. The timeout must stay below 2^31 ms.
        const DWORD left = static_cast<LONG>(deadline - now) > 0 ? deadline - now : 0;
        if (WaitForSingleObject(t, left) != WAIT_OBJECT_0) {
            all = false;
            // The threads use this frame's state: they must end before it goes.
            WaitForSingleObject(t, INFINITE);
        }
        CloseHandle(t);
    }
    return all;
}

Background::Background(std::function<void()> fn) : fn_(std::move(fn)) {
    // The thread works through this pointer, so fn_ is set before it starts and the object must
    // stay in place while it runs.
    thread_ = CreateThread(nullptr, 0, Proc, this, 0, nullptr);
}

Background::~Background() {
    if (thread_ != nullptr) {
        WaitForSingleObject(thread_, 60000);
        CloseHandle(thread_);
    }
}

// Leaves the handle open, so it can be called again after a timeout and the destructor can still
// wait.
bool Background::Join(DWORD timeoutMs) {
    return thread_ != nullptr && WaitForSingleObject(thread_, timeoutMs) == WAIT_OBJECT_0;
}

DWORD WINAPI Background::Proc(void *self) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    static_cast<Background *>(self)->fn_();
    if (SUCCEEDED(com)) CoUninitialize();
    return 0;
}

// rc, when given, receives the result on failure too. The caller closes the returned handle.
BRIMAPI_HANDLE OpenDefault(BRIMAPI_RESULT *rc, uint32_t media) {
    BRIMAPI_HANDLE h = nullptr;
    const BRIMAPI_RESULT r = BRIMAPI_OpenHandle(kDefaultDevice, &media, &h);
    if (rc != nullptr) *rc = r;
    return r == BRIMAPI_S_OK ? h : nullptr;
}

namespace {
// Sends the creation of the locator to the out-of-process build.
testing_support::LocalServerFactory g_localFactory(CLSID_ServiceLocator);
}  // namespace

OutOfProcessService::OutOfProcessService() {
    // A host this process starts ends soon after its last call: under Wine
    // some releases of a finished client never reach it, and it would
    // otherwise linger into the next test.
    SetEnvironmentVariableW(L"BRIM_SIM_HOST_IDLE_MS", L"5000");
    // Marks the process as one that talks to the local server (the shared
    // test helpers then wait out Wine's activation hiccups); the in-process
    // DLL would forward there too.
    SetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", L"1");
    thread_ = CreateThread(nullptr, 0, Keeper, this, 0, nullptr);
    WaitForSingleObject(ready_.get(), 10000);
}

OutOfProcessService::~OutOfProcessService() {
    quit_.Set();
    WaitForSingleObject(thread_, 10000);
    CloseHandle(thread_);
    SetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", nullptr);
}

DWORD WINAPI OutOfProcessService::Keeper(void *param) {
    auto *self = static_cast<OutOfProcessService *>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    self->registered_ = SUCCEEDED(CoRegisterClassObject(CLSID_ServiceLocator, &g_localFactory,
                                                        CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    self->ready_.Set();
    WaitForSingleObject(self->quit_.get(), INFINITE);
    if (self->registered_) CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}

SequenceLog::SequenceLog() {
    InitializeCriticalSection(&lock_);
}

SequenceLog::~SequenceLog() {
    DeleteCriticalSection(&lock_);
}

void SequenceLog::Expect(size_t count) {
    EnterCriticalSection(&lock_);
    expected_ = count;
    if (seen_.size() >= expected_) done_.Set();
    else done_.Clear();
    LeaveCriticalSection(&lock_);
}

void SequenceLog::Add(uint32_t sequence) {
    EnterCriticalSection(&lock_);
    seen_.push_back(sequence);
    if (expected_ != 0 && seen_.size() >= expected_) done_.Set();
    LeaveCriticalSection(&lock_);
}

bool SequenceLog::Wait(DWORD timeoutMs) { return WaitForSingleObject(done_.get(), timeoutMs) == WAIT_OBJECT_0; }

// Empties the log but leaves the event and the expected count alone, so a new round needs another
// Expect.
std::vector<uint32_t> SequenceLog::Take() {
    EnterCriticalSection(&lock_);
    std::vector<uint32_t> out;
    out.swap(seen_);
    LeaveCriticalSection(&lock_);
    return out;
}

size_t SequenceLog::Size() {
    EnterCriticalSection(&lock_);
    const size_t n = seen_.size();
    LeaveCriticalSection(&lock_);
    return n;
}

// A failed emission is recorded as a test failure, but the test goes on.
ULONG EmitNumbered(SimSession &sim, ULONG count, ULONG id) {
    ULONG first = 0;
    EXPECT_EQ(S_OK, sim.control()->EmitNumbered(id, count, &first));
    return first;
}

::testing::AssertionResult ExactlyOnceInOrder(const std::vector<uint32_t> &seen, ULONG first, ULONG count) {
    // The count alone would miss a swap or a duplicate that hides a loss, hence the check by
    // position: from first 7, the sequence 7, 9, 8 fails at index 1.
    if (seen.size() != count)
        return ::testing::AssertionFailure() << seen.size() << " delivered, " << count << " emitted";
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] != first + i)
            return ::testing::AssertionFailure()
                   << "delivery " << i << " carried sequence " << seen[i] << ", expected " << first + i;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace reliability
