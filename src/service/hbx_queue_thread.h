// A background thread fed through a queue: producers on any thread append an
// item and return at once; the thread hands the items, in arrival order and
// one at a time, to ProcessItem. The one drain rule: each wake-up takes every
// item queued so far in one go; a stop asked for during the batch wins over
// the rest of it, which goes back to the front of the queue unprocessed.
// Items never processed are handed to DropItem when the queue goes.
#pragma once

#include <deque>

#include "common/guard.h"
#include "common/sync.h"
#include "common/validate.h"
#include "service/hbx_thread.h"

namespace brim {

template <class TItem>
class CHbxQueueThread : public CHbxThread {
public:
    CHbxQueueThread() = default;
    // A derived class stops its thread (or has a keeper) before this runs:
    // the thread must be gone before the queue it reads is emptied.
    ~CHbxQueueThread() override { DropAll(); }

    // Takes ownership of item and wakes the thread. A null or unreadable item
    // is ignored. S_OK unless an error was raised on the way.
    HRESULT QueueItem(TItem *item) {
        return Guarded([&]() -> HRESULT {
            if (!IsValidPointer(item)) return S_OK;
            CAutoLock lock(queueLock_);
            queue_.push_back(item);
            SignalWork();
            return S_OK;
        });
    }

    // Runs on the thread; owns item from here on.
    virtual HRESULT ProcessItem(TItem *item) = 0;
    // An item that is never processed; by default it is deleted.
    virtual void DropItem(TItem *item) { delete item; }

    HRESULT OnThreadStart(DWORD threadId) override {
        // Items queued before the thread existed had no event to signal.
        if (!QueueEmpty()) SignalWork();
        return CHbxThread::OnThreadStart(threadId);
    }

    HRESULT OnWorkEvent(DWORD) override {
        HRESULT result = S_OK;
        std::deque<TItem *> &batch = batch_;
        {
            CAutoLock lock(queueLock_);
            batch.swap(queue_);
        }
        while (!batch.empty() && !StopPending()) {
            TItem *item = batch.front();
            batch.pop_front();
            // A failed item does not hold back the rest of the batch.
            const HRESULT r = Guarded([&] { return ProcessItem(item); });
            if (FAILED(r)) result = r;
        }
        if (!batch.empty()) {
            CAutoLock lock(queueLock_);
            queue_.insert(queue_.begin(), batch.begin(), batch.end());
            batch.clear();
        }
        // Items queued during the batch are taken at once.
        if (!QueueEmpty()) SignalWork();
        return result;
    }

protected:
    // Hands every item left to DropItem. A derived class whose DropItem does
    // more than delete calls it from its own destructor, once the thread is
    // gone.
    void DropAll() {
        std::deque<TItem *> left;
        {
            CAutoLock lock(queueLock_);
            left.swap(queue_);
        }
        for (TItem *item : left) DropItem(item);
        for (TItem *item : batch_) DropItem(item);
        batch_.clear();
    }

    bool QueueEmpty() {
        CAutoLock lock(queueLock_);
        return queue_.empty();
    }

private:
    std::deque<TItem *> queue_;
    // Touched only on the thread: the batch being processed (kept, so a
    // wake-up allocates nothing).
    std::deque<TItem *> batch_;
    CriticalSection queueLock_;
};

}  // namespace brim
