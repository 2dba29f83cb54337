// Waiting with a bound, the one way the tests and the benchmarks wait: on an
// event where one exists (pumping COM where the thread needs it), on a
// condition re-checked when an event says the state changed, and on a call
// run on a thread of its own ("did it return, or does it hang?").
#pragma once

#include <windows.h>

#include <functional>
#include <set>

namespace testing_support {

// An event owned for the scope: auto-reset unless asked otherwise.
class Event {
public:
    enum Reset { Auto, Manual };
    explicit Event(Reset reset = Auto, bool signalled = false)
        : h_(::CreateEventW(nullptr, reset == Manual, signalled, nullptr)) {}
    ~Event() {
        if (h_) ::CloseHandle(h_);
    }
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void Set() { ::SetEvent(h_); }
    void Clear() { ::ResetEvent(h_); }
    bool IsSet() const { return ::WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }
    // AwaitEvent on this event.
    bool Wait(DWORD timeoutMs = 10000) const;

private:
    HANDLE h_;
};

// Waits until `event` is signalled, pumping COM where the thread is in an
// apartment that needs it; false after timeoutMs.
bool AwaitEvent(HANDLE event, DWORD timeoutMs);

// Waits until condition() holds, checking it again each time `changed` is
// signalled (an event the code under observation sets when the state
// moves); where no such event exists (changed null: the state of another
// component, such as a thread's end seen from outside), it looks again every
// few milliseconds. False when it still does not hold after timeoutMs.
bool AwaitCondition(const std::function<bool()> &condition, DWORD timeoutMs, HANDLE changed = nullptr);

// Ids of the running threads of this process that started in module (their
// start address lies in its image): a library's own threads.
std::set<DWORD> ThreadsStartedIn(HMODULE module);

// Runs call on a thread of its own (joined to the multithreaded apartment);
// true when it returned within the bound. A call that hangs keeps its
// thread and what it holds: the caller reports the hang and goes on.
bool ReturnsWithin(DWORD timeoutMs, std::function<void()> call);

}  // namespace testing_support
