// Where the trace's lines go once they are made: a buffer of the process,
// drained into the file (or OutputDebugString) by a writer thread of the
// library, by the thread whose line fills the buffer, and by every flush.
//
// The writer thread wakes at the latest flushMs after a line was buffered,
// every millisecond while the lines come faster than a sixteenth of the
// buffer at a time, and when the buffer is three quarters full; no line
// signals it otherwise (a signal costs far more than a line). With flushMs
// 0 every line is written
// by its own thread as it is made (for reading the trace live). The thread
// is started by the first line that finds none, ends when the library is
// terminated or after a while with nothing to write, and is never waited
// for: it holds a reference on the module until it has left the module's
// code, so an unload right after BRIMAPI_Terminate stays safe.
//
// A file that reaches fileLimitKb (0: no limit) is renamed to "<file>.1",
// which replaces the one kept before, and the lines go on in a new file.
// Rotation happens between lines.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace brim::trace::detail {

struct WriterSettings {
    bool enabled = false;
    char path[MAX_PATH] = {};  // "" for OutputDebugString
    uint32_t fileLimitKb = 0;
    uint32_t flushMs = 0;
};

constexpr uint32_t kDefaultFileLimitKb = 64 * 1024;
constexpr uint32_t kDefaultFlushMs = 100;

// Writes what is buffered to the old destination, then opens the new one.
void Configure(const WriterSettings &settings) noexcept;
// One whole line, ending in '\n'.
void Append(const char *line, size_t size) noexcept;
void Flush() noexcept;
// Flush that waits for nobody: false when another thread held the locks.
bool FlushWithoutWaiting() noexcept;
// Tells the writer thread to end after one last drain; does not wait.
void StopWriter() noexcept;
void CloseFile() noexcept;
// The process ends (no other thread runs any more): everything buffered,
// and what a thread cut off was writing, is written, with no lock taken.
void WriteAtExit() noexcept;
void CountDropped(uint64_t lines) noexcept;
uint64_t Dropped() noexcept;
std::string Path();

}  // namespace brim::trace::detail
