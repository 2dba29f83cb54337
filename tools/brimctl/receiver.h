// The receiver brimctl registers on its handle: a BRIMAPI_NotifyCallback that
// prints each indication and service event as it arrives on the library's
// notification thread, and signals the main thread once enough have come.
#pragma once

#include <windows.h>

#include <cstdint>
#include <set>

#include "session.h"

namespace brimctl {

class Receiver {
public:
    // One receiver per process: the callback has no context of its own.
    Receiver(Context &context, long limit);
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    // Only these indication ids are printed and counted (0 stands for service
    // events); an empty set shows everything.
    void Show(std::set<uint32_t> ids) { shown_ = std::move(ids); }

    BRIMAPI_RESULT Register(BRIMAPI_HANDLE handle);
    BRIMAPI_RESULT Unregister(BRIMAPI_HANDLE handle);
    // Waits until `limit` notifications arrived (limit 0: never), Ctrl+C, or
    // the time-out; true when the limit was reached.
    bool Wait(DWORD milliseconds);
    // A new limit; reached already, it ends the wait at once.
    void Limit(long limit);
    long received() const { return received_; }
    // Resource numbers (bits 8 to 15 of the ids) seen so far, as a bit set;
    // bit 0 stands for service events.
    uint32_t resourcesSeen(uint32_t resource) const;

private:
    static void BRIMAPI_CALL OnNotification(BRIMAPI_HANDLE handle, uint32_t kind, RecordHeader *record);
    static BOOL WINAPI OnConsoleControl(DWORD type);
    void Deliver(uint32_t kind, RecordHeader *record);

    Context &context_;
    volatile long limit_;
    volatile long received_ = 0;
    volatile long seen_[256] = {};
    std::set<uint32_t> shown_;
    HANDLE done_;
    HANDLE stop_;
};

}  // namespace brimctl
