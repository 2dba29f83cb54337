// Shared pieces of the reliability suite: bounded rounds, the process's
// footprint (heap and handles), memory that cannot be read, threads, the
// out-of-process service, and a receiver that records numbered indications.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "brimapi.h"
#include "sim_session.h"

namespace reliability {

using testing_support::AwaitCondition;
using testing_support::Event;

using integration::kDefaultDevice;
using integration::SimSession;

// Simulator method numbers (call log, FailCall, DelayCall).
using integration::kAdvise;
using integration::kCloseResource;
using integration::kConnectDevice;
using integration::kEnableResource;
using integration::kGetService;
using integration::kGetServiceObject;
using integration::kOpenResource;
using integration::kSend;
using integration::kUnadvise;
using integration::kUnbind;
constexpr ULONG kAny = 0xFFFF;

// `base` times the factor in BRIM_STRESS_ROUNDS (1 when unset or invalid).
unsigned Rounds(unsigned base);

// Heap bytes and blocks of every heap of the process (the C runtime's, COM's
// and the process heap alike), and the process's handles.
struct Footprint {
    size_t heapBytes = 0;
    size_t heapBlocks = 0;
    DWORD handles = 0;
    DWORD threads = 0;  // threads of the process
};
Footprint Measure();

// Runs `round` `warmUp` times, then twice `rounds` times, each pass between
// two measurements, and reports growth that scales with the rounds: a leak of
// even one block, byte range or handle per round shows in both passes, while
// the platform's one-off caches and what another thread allocates once at
// that moment (fixed, not per round) show in one pass at most. Returns true
// when one pass did not grow; `report` gives both.
bool FootprintStaysFlat(const std::function<void()> &round, unsigned warmUp, unsigned rounds,
                        std::string *report);

// Memory a pointer can name but not read.
class BadMemory {
public:
    BadMemory();
    ~BadMemory();
    BadMemory(const BadMemory &) = delete;
    BadMemory &operator=(const BadMemory &) = delete;

    void *Freed() const { return freed_; }        // released with VirtualFree
    void *NoAccess() const { return noAccess_; }  // committed PAGE_NOACCESS
    void *ReadOnly() const { return readOnly_; }  // committed PAGE_READONLY, zero-filled
    // Copies size bytes to the read-only page at offset and returns their
    // address there.
    void *ReadOnlyCopy(const void *data, size_t size, size_t offset);
    // The last `bytes` bytes of a writable page that is followed by a
    // PAGE_NOACCESS page.
    void *BeforeNoAccess(size_t bytes) const;

private:
    void *freed_ = nullptr;
    void *noAccess_ = nullptr;
    void *readOnly_ = nullptr;
    uint8_t *edge_ = nullptr;  // two pages: writable, then no access
};

// Runs fn(index) on `count` threads of their own (joined to the
// multithreaded apartment) and waits up to timeoutMs for all of them. True
// when all ended in time.
bool RunThreads(unsigned count, const std::function<void(unsigned)> &fn, DWORD timeoutMs);

// One background thread running fn until it returns; joined at destruction
// (up to 60 s).
class Background {
public:
    explicit Background(std::function<void()> fn);
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    bool Join(DWORD timeoutMs);

private:
    static DWORD WINAPI Proc(void *self);
    std::function<void()> fn_;
    HANDLE thread_ = nullptr;
};

// Opens the default device; the handle, or null with the result in *rc.
BRIMAPI_HANDLE OpenDefault(BRIMAPI_RESULT *rc = nullptr, uint32_t media = BRIMAPI_MEDIA_ANY);

// While it lives, the library's creation of the service locator (it asks
// in-process first) is sent to the out-of-process simulator.
class OutOfProcessService {
public:
    OutOfProcessService();
    ~OutOfProcessService();
    OutOfProcessService(const OutOfProcessService &) = delete;
    OutOfProcessService &operator=(const OutOfProcessService &) = delete;
    bool ok() const { return registered_; }

private:
    static DWORD WINAPI Keeper(void *self);
    Event ready_{Event::Manual};
    Event quit_{Event::Manual};
    HANDLE thread_ = nullptr;
    bool registered_ = false;
};

// Records the sequence numbers of numbered 0x06FF indications delivered to
// one callback, and signals once `expected` have arrived.
class SequenceLog {
public:
    SequenceLog();
    ~SequenceLog();
    SequenceLog(const SequenceLog &) = delete;
    SequenceLog &operator=(const SequenceLog &) = delete;

    void Expect(size_t count);
    void Add(uint32_t sequence);
    bool Wait(DWORD timeoutMs);
    std::vector<uint32_t> Take();
    size_t Size();

private:
    CRITICAL_SECTION lock_;
    std::vector<uint32_t> seen_;
    size_t expected_ = 0;
    Event done_{Event::Manual};
};

// Emits count numbered 0x06FF indications; the first sequence number.
ULONG EmitNumbered(SimSession &sim, ULONG count, ULONG id = 0x6FF);

// Checks that `seen` is exactly first, first + 1, ..., first + count - 1.
::testing::AssertionResult ExactlyOnceInOrder(const std::vector<uint32_t> &seen, ULONG first, ULONG count);

}  // namespace reliability
