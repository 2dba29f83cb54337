// The notification queue thread of a handle: producers on the service's
// threads queue items and return at once; this thread hands them, one at a
// time and in arrival order, to ProcessNotification.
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
        for (CNtfData *item : batch_) delete item;
        batch_.clear();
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

    // Takes every item queued so far in one go and delivers them one by one,
    // in arrival order, each in its own ProcessNotification: a burst costs
    // one lock and one wake-up instead of one of each per item. A stop asked
    // for during the batch wins over the rest of it, which goes back to the
    // front of the queue undelivered.
    HRESULT OnWorkEvent(DWORD) override {
        HRESULT result = S_OK;
        {
            CAutoLock lock(queueLock_);
            batch_.swap(queue_);
        }
        while (!batch_.empty() && !StopPending()) {
            CNtfData *item = batch_.front();
            batch_.pop_front();
            // A failed delivery does not hold back the rest of the batch.
            const HRESULT r = Guarded([&]() -> HRESULT {
                return IsValidPointer(item) ? ProcessNotification(item) : S_OK;
            });
            if (FAILED(r)) result = r;
        }
        if (!batch_.empty()) {
            CAutoLock lock(queueLock_);
            queue_.insert(queue_.begin(), batch_.begin(), batch_.end());
            batch_.clear();
        }
        // Items queued during the batch are taken at once.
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
    // Touched only on the notification thread: the items being delivered.
    std::deque<CNtfData *> batch_;
    CriticalSection queueLock_;
};

}  // namespace brim
