#include "common/trace_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/library_thread.h"
#include "common/sync.h"
#include "common/trace_events.h"

namespace brim::trace::detail {

namespace {

// Room for some 5,000 lines at the calls level: a writer that is slow to be
// scheduled does not cost lines to a busy process.
constexpr size_t kBufferSize = 1024 * 1024;
// Waking the writer costs the line that does it a call into the system
// (some 40 us under Wine, the cost of a hundred lines), so lines do not
// wake it while it keeps up: a writer whose last batch was this large comes
// back after kBusyWaitMs instead of its interval, and is woken only when
// the buffer is three quarters full all the same.
constexpr size_t kBusyBatch = kBufferSize / 16;
constexpr DWORD kBusyWaitMs = 1;
constexpr size_t kWakeAt = kBufferSize / 4 * 3;
// A writer with nothing to write for this long ends; the next line starts
// another. A process that keeps the library loaded and idle keeps no thread.
constexpr DWORD kIdleExitMs = 2000;

// Two buffers: the active one takes lines; the other is empty, or being
// written by the holder of g_writeLock, which empties it before letting go.
//
// The state is kept so that the process's exit can finish what a thread cut
// off in the middle was doing, without any lock (see WriteAtExit): a line
// counts in its buffer only once it is copied in whole (size is stored
// after the copy), and the bytes being written out are published (g_outNext,
// g_outEnd) in the same hold of the buffer lock that takes them out of the
// active buffer, then advanced as each write lands.
struct Buffer {
    char data[kBufferSize];
    std::atomic<size_t> size;
    bool Holds(const char *p) const { return p >= data && p <= data + kBufferSize; }
};
Buffer g_buffers[2];
std::atomic<Buffer *> g_active{&g_buffers[0]};
// The bytes being written out, by the holder of g_writeLock: the next one
// not known to be in the file, and the end; both null when none.
std::atomic<const char *> g_outNext{nullptr};
std::atomic<const char *> g_outEnd{nullptr};

// Lock order: g_writeLock, then g_bufferLock. The buffer lock is held only to
// copy a line in or to swap the buffers, the write lock only to write out and
// to change the destination: neither holder ever waits for another thread,
// nor signals one (the writer is woken after the buffer lock is let go).
SlimLock g_writeLock;

// The buffer lock is taken by every line: a critical section, whose round
// trip costs a third of a slim reader/writer lock's under Wine (some 11 ns
// against 34). It is held for a copy of a line at most, so a thread that
// finds it held spins rather than waits: without the spin, the writer's
// drains met a busy thread's lines some hundred times a second, and each
// meeting cost both threads a wait and a wake through the Wine server
// (tens of microseconds each, a line costs a fraction of one). Constructed
// before the module's other statics, so that a line made by one of them
// finds it ready.
constexpr DWORD kBufferLockSpins = 4000;
__attribute__((init_priority(200))) CriticalSection g_bufferLock BRIM_ACQUIRED_AFTER(g_writeLock){kBufferLockSpins};

// What wakes the writer thread: one event for every writer of the module's
// life (made by the first, closed at unload), so that a line can signal it
// after letting the buffer lock go while the writer it meant may be ending.
std::atomic<HANDLE> g_wake{nullptr};

// The writer thread (a library thread): told to end by taking it out of
// g_writer (under the buffer lock) and waking it; it frees this block, its
// identity, itself.
struct WriterThread {};

bool g_haveDestination BRIM_GUARDED_BY(g_bufferLock) = false;  // a file is open, or the lines go to the debugger
uint32_t g_flushMs BRIM_GUARDED_BY(g_bufferLock) = 0;
uint64_t g_reported BRIM_GUARDED_BY(g_bufferLock) = 0;  // drops already told in a line
WriterThread *g_writer BRIM_GUARDED_BY(g_bufferLock) = nullptr;
bool g_writerStarting BRIM_GUARDED_BY(g_bufferLock) = false;
bool g_wakeSent BRIM_GUARDED_BY(g_bufferLock) = false;  // the writer was woken for the present fill

HANDLE g_file BRIM_GUARDED_BY(g_writeLock) = INVALID_HANDLE_VALUE;
bool g_toDebugger BRIM_GUARDED_BY(g_writeLock) = true;
char g_path[MAX_PATH] BRIM_GUARDED_BY(g_writeLock) = {};
uint64_t g_fileSize BRIM_GUARDED_BY(g_writeLock) = 0;
uint64_t g_fileLimit BRIM_GUARDED_BY(g_writeLock) = 0;

std::atomic<uint64_t> g_dropped{0};
std::atomic<uint32_t> g_writerWaitMs{kDefaultFlushMs};

size_t CountLines(const char *data, size_t size) {
    return static_cast<size_t>(std::count(data, data + size, '\n'));
}

void CloseFileHandle() BRIM_REQUIRES(g_writeLock) {
    const HANDLE file = std::exchange(g_file, INVALID_HANDLE_VALUE);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
}

void OpenFile() BRIM_REQUIRES(g_writeLock) {
    g_file = ::CreateFileA(g_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size = {};
    g_fileSize = g_file != INVALID_HANDLE_VALUE && ::GetFileSizeEx(g_file, &size) ? static_cast<uint64_t>(size.QuadPart)
                                                                                   : 0;
}

// The full file becomes "<file>.1" and a new one is begun. A file that cannot
// be renamed (another program holds it without sharing deletion) is written
// on, counted as new, so the limit is tried again a limit later.
void Rotate() BRIM_REQUIRES(g_writeLock) {
    CloseFileHandle();
    char kept[MAX_PATH + 2];
    std::snprintf(kept, sizeof kept, "%s.1", g_path);
    ::MoveFileExA(g_path, kept, MOVEFILE_REPLACE_EXISTING);
    OpenFile();
    g_fileSize = 0;
}

// The largest run of whole lines at the start of data that is at most room.
size_t WholeLinesWithin(const char *data, size_t size, uint64_t room) {
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(room, size));
    for (size_t n = limit; n > 0; --n)
        if (data[n - 1] == '\n') return n;
    return 0;
}

void WriteToDebugger(const char *data, size_t size) {
    // OutputDebugString takes a terminated string: line by line, long ones
    // in pieces.
    char piece[1024];
    while (size > 0) {
        const char *end = static_cast<const char *>(std::memchr(data, '\n', size));
        size_t n = end ? static_cast<size_t>(end - data) + 1 : size;
        n = std::min(n, sizeof piece - 1);
        std::memcpy(piece, data, n);
        piece[n] = '\0';
        ::OutputDebugStringA(piece);
        data += n;
        size -= n;
    }
}

void WriteOut(const char *data, size_t size) BRIM_REQUIRES(g_writeLock) {
    if (g_toDebugger) {
        WriteToDebugger(data, size);
        return;
    }
    while (size > 0) {
        if (g_file == INVALID_HANDLE_VALUE) {
            g_dropped.fetch_add(CountLines(data, size));
            return;
        }
        size_t n = size;
        if (g_fileLimit != 0 && g_fileSize + n > g_fileLimit) {
            n = WholeLinesWithin(data, size, g_fileLimit > g_fileSize ? g_fileLimit - g_fileSize : 0);
            if (n == 0 && g_fileSize > 0) {
                Rotate();
                continue;
            }
            // A line longer than the limit fills a file of its own.
            if (n == 0) n = WholeLinesWithin(data, size, size);
            if (n == 0) n = size;
        }
        // g_fileSize is the file's size before this write and g_outNext its
        // first byte: what an exit that cuts the write off compares with
        // the file to know how much of it landed.
        g_outNext.store(data, std::memory_order_release);
        DWORD written = 0;
        if (::WriteFile(g_file, data, static_cast<DWORD>(n), &written, nullptr) && written == n)
            g_fileSize += n;
        else
            g_dropped.fetch_add(CountLines(data, n));
        data += n;
        size -= n;
    }
    g_outNext.store(data, std::memory_order_release);
}

// Writes a run of whole lines, published as being written out (a run taken
// from a buffer was published with the swap already).
void WriteRun(const char *data, size_t size) BRIM_REQUIRES(g_writeLock) {
    g_outEnd.store(data + size, std::memory_order_relaxed);
    g_outNext.store(data, std::memory_order_release);
    WriteOut(data, size);
    g_outNext.store(nullptr, std::memory_order_relaxed);
}

// Swaps the buffers and writes the full one; the bytes written (0 when
// nothing was buffered, or (wait false) the buffer lock was taken).
size_t DrainLocked(bool wait) BRIM_REQUIRES(g_writeLock) {
    if (wait)
        g_bufferLock.Enter();
    else if (!g_bufferLock.TryEnter())
        return 0;
    Buffer *full = g_active.load(std::memory_order_relaxed);
    const size_t size = full->size.load(std::memory_order_relaxed);
    // Published before the buffer stops being the active one: an exit in
    // between sees the run inside the active buffer and writes that once.
    g_outEnd.store(full->data + size, std::memory_order_relaxed);
    g_outNext.store(full->data, std::memory_order_release);
    g_active.store(full == &g_buffers[0] ? &g_buffers[1] : &g_buffers[0], std::memory_order_release);
    g_wakeSent = false;
    g_bufferLock.Leave();
    if (size != 0) WriteOut(full->data, size);
    g_outNext.store(nullptr, std::memory_order_release);
    full->size.store(0, std::memory_order_relaxed);
    return size;
}

size_t Drain() {
    ExclusiveScope write(g_writeLock);
    return DrainLocked(true);
}

// Whether the writer goes on: not once it was told to end, nor after a long
// idle spell with nothing buffered (it then takes itself out).
bool StillServing(WriterThread *self, bool idle) {
    CAutoLock buffer(g_bufferLock);
    if (g_writer != self) return false;
    if (idle && g_active.load(std::memory_order_relaxed)->size.load(std::memory_order_relaxed) == 0) {
        g_writer = nullptr;
        return false;
    }
    return true;
}

void WriterMain(void *param) {
    std::unique_ptr<WriterThread> self(static_cast<WriterThread *>(param));
    DWORD idleMs = 0;
    bool busy = false;
    for (;;) {
        const DWORD waitMs = busy ? kBusyWaitMs : std::max<DWORD>(1, g_writerWaitMs.load(std::memory_order_relaxed));
        ::WaitForSingleObject(g_wake.load(std::memory_order_relaxed), waitMs);
        const size_t wrote = Drain();
        busy = wrote >= kBusyBatch;
        idleMs = wrote != 0 ? 0 : idleMs + waitMs;
        // Out of g_writer: nobody else touches the block any more.
        if (!StillServing(self.get(), idleMs >= kIdleExitMs)) return;
    }
}

// Called by the line that found no writer (g_writerStarting set for it). The
// thread is published before it runs, so that it can take itself out.
// Without a thread the lines are written by the thread that made them.
void StartWriter() {
    // Only one thread at a time is here (g_writerStarting).
    if (g_wake.load(std::memory_order_relaxed) == nullptr)
        g_wake.store(::CreateEventW(nullptr, FALSE, FALSE, nullptr), std::memory_order_relaxed);
    std::unique_ptr<WriterThread> writer(new (std::nothrow) WriterThread);
    bool wanted = false;
    {
        CAutoLock buffer(g_bufferLock);
        g_writerStarting = false;
        // Not wanted any more (the trace was switched off or to writing every
        // line meanwhile): no thread is started.
        wanted = writer && g_wake.load(std::memory_order_relaxed) != nullptr && g_flushMs != 0 && g_haveDestination;
        if (wanted) g_writer = writer.get();
    }
    if (wanted) {
        LibraryThread thread;
        if (SUCCEEDED(thread.Start(&WriterMain, writer.get()))) {
            writer.release();  // the thread's now
            return;
        }
        CAutoLock buffer(g_bufferLock);
        if (g_writer == writer.get()) g_writer = nullptr;
    }
    Drain();
}

enum class Buffered { Yes, Full, NoDestination };

// The line, after the note of lines lost before it. *startWriter: no writer
// runs and this thread starts one; *wake: the writer is to be woken (once the
// lock is let go).
Buffered BufferLocked(const char *line, size_t size, bool *startWriter, bool *wake) BRIM_REQUIRES(g_bufferLock) {
    if (!g_haveDestination) return Buffered::NoDestination;
    char note[96];
    size_t noteSize = 0;
    const uint64_t dropped = g_dropped.load();
    if (dropped != g_reported) {
        const int n = std::snprintf(note, sizeof note, "{\"event\":\"%s\",\"count\":%llu}\n", event::kTraceDropped,
                                    static_cast<unsigned long long>(dropped - g_reported));
        noteSize = n > 0 ? static_cast<size_t>(n) : 0;
    }
    Buffer *active = g_active.load(std::memory_order_relaxed);
    const size_t used = active->size.load(std::memory_order_relaxed);
    if (noteSize + size > kBufferSize - used) return Buffered::Full;
    if (noteSize != 0) std::memcpy(active->data + used, note, noteSize);
    std::memcpy(active->data + used + noteSize, line, size);
    // After the copy: a line cut off half copied by the process's exit is
    // not counted in (its call had not returned).
    active->size.store(used + noteSize + size, std::memory_order_release);
    g_reported = dropped;
    if (g_flushMs == 0) return Buffered::Yes;
    if (g_writer == nullptr && !g_writerStarting) {
        g_writerStarting = true;
        *startWriter = true;
    } else if (g_writer != nullptr && !g_wakeSent && used + noteSize + size >= kWakeAt) {
        g_wakeSent = true;
        *wake = true;
    }
    return Buffered::Yes;
}

}  // namespace

void Configure(const WriterSettings &settings) noexcept {
    bool startWriter = false;
    {
        ExclusiveScope write(g_writeLock);
        DrainLocked(true);
        CloseFileHandle();
        lstrcpynA(g_path, settings.path, sizeof g_path);
        g_toDebugger = g_path[0] == '\0';
        g_fileLimit = static_cast<uint64_t>(settings.fileLimitKb) * 1024u;
        if (settings.enabled && !g_toDebugger) OpenFile();
        const bool haveDestination = settings.enabled && (g_toDebugger || g_file != INVALID_HANDLE_VALUE);
        CAutoLock buffer(g_bufferLock);
        g_haveDestination = haveDestination;
        g_flushMs = settings.flushMs;
        g_writerWaitMs.store(settings.flushMs != 0 ? settings.flushMs : kDefaultFlushMs, std::memory_order_relaxed);
        // Started here when the trace is on, so that the first traced call
        // does not pay for the thread.
        if (g_haveDestination && g_flushMs != 0 && g_writer == nullptr && !g_writerStarting) {
            g_writerStarting = true;
            startWriter = true;
        }
    }
    // A writer no longer needed (the trace switched off, or to writing every
    // line) is left to end by itself when idle: a process that switches the
    // trace at each initialisation does not start a thread each time.
    if (startWriter) StartWriter();
}

void Append(const char *line, size_t size) noexcept {
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool startWriter = false, wake = false, direct = false;
        Buffered buffered;
        {
            CAutoLock buffer(g_bufferLock);
            buffered = BufferLocked(line, size, &startWriter, &wake);
            direct = g_flushMs == 0;
        }
        if (buffered == Buffered::NoDestination) break;
        if (buffered == Buffered::Yes) {
            if (wake) ::SetEvent(g_wake.load(std::memory_order_relaxed));
            if (direct) Drain();
            if (startWriter) StartWriter();
            return;
        }
        if (size > kBufferSize / 2) {
            // Too long to share a buffer: written at once, after what waits.
            ExclusiveScope write(g_writeLock);
            DrainLocked(true);
            WriteRun(line, size);
            return;
        }
        // Full: this thread drains it, unless a drain is under way already,
        // which is what a full buffer means; then the line is lost.
        if (!g_writeLock.TryLock()) break;
        DrainLocked(true);
        g_writeLock.Unlock();
    }
    g_dropped.fetch_add(1);
}

void Flush() noexcept { Drain(); }

bool FlushWithoutWaiting() noexcept {
    if (!g_writeLock.TryLock()) return false;
    DrainLocked(false);
    g_writeLock.Unlock();
    return true;
}

void StopWriter() noexcept {
    bool running;
    {
        CAutoLock buffer(g_bufferLock);
        running = std::exchange(g_writer, nullptr) != nullptr;
    }
    if (running) ::SetEvent(g_wake.load(std::memory_order_relaxed));
}

// At exit no other thread runs, and whatever lock one of them held stays
// held: the state is read and written here without them.
void WriteAtExit() noexcept BRIM_NO_THREAD_SAFETY_ANALYSIS {
    // Every other thread is gone; whatever one of them held stays held, and
    // nothing here asks for it. What the writer had taken out and not yet
    // written goes first, then the active buffer.
    Buffer *active = g_active.load(std::memory_order_acquire);
    const char *next = g_outNext.load(std::memory_order_acquire);
    const char *end = g_outEnd.load(std::memory_order_relaxed);
    // A writer cut off while it turned to a new file: the new one is opened.
    if (!g_toDebugger && g_file == INVALID_HANDLE_VALUE && g_path[0] != '\0' && g_haveDestination) OpenFile();
    if (next != nullptr && next < end && !active->Holds(next)) {
        // A write cut off may have landed: the file's size says how much of
        // the run it holds beyond what was counted.
        LARGE_INTEGER size = {};
        if (!g_toDebugger && g_file != INVALID_HANDLE_VALUE && ::GetFileSizeEx(g_file, &size) &&
            static_cast<uint64_t>(size.QuadPart) > g_fileSize) {
            const uint64_t landed =
                std::min<uint64_t>(static_cast<uint64_t>(size.QuadPart) - g_fileSize, static_cast<uint64_t>(end - next));
            next += landed;
            g_fileSize += landed;
        }
        if (next < end) WriteOut(next, static_cast<size_t>(end - next));
    }
    g_outNext.store(nullptr, std::memory_order_relaxed);
    const size_t size = active->size.load(std::memory_order_acquire);
    if (size != 0) WriteOut(active->data, size);
    active->size.store(0, std::memory_order_relaxed);
}

void CloseFile() noexcept {
    // No writer thread is left: each holds a reference on the module.
    UniqueHandle wake(g_wake.exchange(nullptr));
    if (!g_writeLock.TryLock()) return;
    DrainLocked(false);
    CloseFileHandle();
    g_writeLock.Unlock();
}

void CountDropped(uint64_t lines) noexcept { g_dropped.fetch_add(lines); }

uint64_t Dropped() noexcept { return g_dropped.load(); }

std::string Path() {
    char path[MAX_PATH];
    {
        SharedScope write(g_writeLock);
        lstrcpynA(path, g_path, sizeof path);
    }
    return path;
}

}  // namespace brim::trace::detail
