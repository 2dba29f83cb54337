// The notification queue thread of a handle: producers on the service's
// threads queue items and return at once; this thread hands them, one per
// wake-up and in arrival order, to ProcessNotification.
#pragma once

#include <deque>

#include "common/guard.h"
#include "common/sync.h"
#include "common/validate.h"
#include "service/hbx_thread.h"

namespace brim {

// CNtfData must be a complete type with an accessible destructor that frees
// its record: items never delivered are released with delete.
template <class CNtfData>
class CHbxNotification : public CHbxThread {
public:
    static constexpr DWORD kStopTimeout = 30000;

    CHbxNotification() = default;
    ~CHbxNotification() override {
        // The thread must be gone before the queue it reads is emptied.
        Stop(kDestructorStopTimeout);
        CAutoLock lock(queueLock_);
        for (CNtfData *item : queue_) delete item;
        queue_.clear();
    }

    // Takes ownership of item and wakes the thread. A null or unreadable item
    // is ignored. S_OK unless an error was raised on the way.
    HRESULT QueueNotification(CNtfData *item) {
        return Guarded([&]() -> HRESULT {
            if (!IsValidPointer(item)) return S_OK;
            CAutoLock lock(queueLock_);
            queue_.push_back(item);
            SignalWork();
            return S_OK;
        });
    }

    // The time-out the owner gives Stop when the handle closes.
    DWORD StopTimeout() const { return stopTimeout_; }

    // Delivers one item and frees it; runs on the notification thread.
    virtual HRESULT ProcessNotification(CNtfData *item) = 0;

    HRESULT OnThreadStart(DWORD threadId) override {
        // Items queued before the thread existed had no event to signal.
        if (!QueueEmpty()) SignalWork();
        return CHbxThread::OnThreadStart(threadId);
    }

    HRESULT OnWorkEvent(DWORD) override {
        const HRESULT result = Guarded([&]() -> HRESULT {
            CNtfData *item = nullptr;
            {
                CAutoLock lock(queueLock_);
                if (queue_.empty()) return S_OK;
                item = queue_.front();
                queue_.pop_front();
            }
            if (IsValidPointer(item)) return ProcessNotification(item);
            return S_OK;
        });
        // Re-armed also after a failed delivery, so the rest of a burst does
        // not wait for the next item to arrive.
        if (!QueueEmpty()) SignalWork();
        return result;
    }

protected:
    bool QueueEmpty() {
        CAutoLock lock(queueLock_);
        return queue_.empty();
    }

private:
    DWORD stopTimeout_ = kStopTimeout;
    std::deque<CNtfData *> queue_;
    CriticalSection queueLock_;
};

}  // namespace brim
