// The one way the library starts a thread of its own.
//
// A library thread can outlive the call that ended its owner: nothing ever
// waits for one past a bound, and no thread is ever terminated. So the
// primitive makes two promises that every thread of the library relies on:
// - the thread holds a reference on the library's module from before it runs
//   until the last instruction of the library's code it executes (it leaves
//   through FreeLibraryAndExitThread), so FreeLibrary after the owner has let
//   go never unmaps code that a thread still runs;
// - a stop waits at most its bound; past it the owner lets go of the thread's
//   handle and the thread ends by itself.
// What the thread may touch after its owner let go is the body's business:
// the body owns its context (a block the thread frees, or an object kept for
// the thread, see thread_keeper.h).
#pragma once

#include <windows.h>

#include "common/owners.h"

namespace brim {

// True on a thread that the library started, for the thread's whole life.
// A close made there runs inside a receiver of the application (the only
// code of the application such a thread runs), and never waits for a
// receiver: that one may be waiting for it.
bool IsLibraryThread() noexcept;

class LibraryThread {
public:
    using Body = void (*)(void *context);

    LibraryThread() = default;
    // Lets go of the handle only: a running thread goes on and ends by itself.
    ~LibraryThread() = default;
    LibraryThread(const LibraryThread &) = delete;
    LibraryThread &operator=(const LibraryThread &) = delete;
    LibraryThread(LibraryThread &&) = default;
    LibraryThread &operator=(LibraryThread &&) = default;

    // Runs body(context) on a new thread, inside the thread's boundary guard
    // (a fault or anything raised ends the body, never the process). The
    // thread is running when this returns S_OK; BRIMAPI_E_OUT_OF_MEMORY when
    // no thread (or its start block) could be had: then nothing runs, and the
    // caller still owns context.
    HRESULT Start(Body body, void *context);

    // True when a thread was started and has not been let go.
    bool Started() const { return static_cast<bool>(thread_); }
    // True when no thread runs any more (or none was started).
    bool Ended() const;
    // Waits up to timeoutMs for the thread to end; true when it has.
    bool WaitEnded(DWORD timeoutMs) const;
    // True on the thread itself.
    bool IsCurrent() const { return thread_ && ::GetCurrentThreadId() == id_; }
    DWORD Id() const { return id_; }
    HANDLE Handle() const { return thread_.get(); }
    // Lets go of the thread: its handle is closed, the thread goes on.
    void Forget() {
        thread_.reset();
        id_ = 0;
    }

private:
    UniqueHandle thread_;
    DWORD id_ = 0;
};

}  // namespace brim
