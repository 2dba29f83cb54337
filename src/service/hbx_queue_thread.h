// A background thread fed through a queue: producers on any thread append an
// item and return at once; the thread hands the items, in arrival order and
// one at a time, to ProcessItem. The one drain rule: each take removes every
// item queued so far in one lock round trip; a stop asked for during the
// batch wins over the rest of it, which goes back to the front of the queue
// unprocessed. Items never processed are handed to DropItem when the queue
// goes.
//
// Wake-ups: setting an event is a call into the platform that costs far more
// than the rest of a queued item (tens of microseconds under some
// emulations), so a producer sets the work event only when no wake-up is
// outstanding: when the thread has taken the queue since the last signal
// (wakePending_ false), it may be about to sleep, and the push signals.
// Pushes and takes change wakePending_ under the queue lock (the thread's
// signal lock, which also guards the work event), so every item
// is either in a take that follows the signal that it or an earlier item
// gave, or it gives one itself: none waits without a signal.
#pragma once

#include <cstddef>
#include <vector>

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
    ~CHbxQueueThread() override {
        if (!dropped_) DropAll();
    }

    // Takes ownership of item and wakes the thread unless a wake-up is
    // outstanding. A null or unreadable item is ignored. S_OK unless an
    // error was raised on the way.
    HRESULT QueueItem(TItem *item) {
        return Guarded([&]() -> HRESULT {
            if (!IsValidPointer(item)) return S_OK;
            CAutoLock lock(signalLock_);
            queue_.push_back(item);
            if (!wakePending_) {
                __atomic_store_n(&wakePending_, true, __ATOMIC_RELEASE);
                SignalWorkLocked();
            }
            return S_OK;
        });
    }

    // Runs on the thread; owns item from here on.
    virtual HRESULT ProcessItem(TItem *item) = 0;
    // An item that is never processed; by default it is deleted.
    virtual void DropItem(TItem *item) { delete item; }
    // Around each run of items taken off the queue together, on the thread:
    // what a derived class holds for a whole run rather than per item. Never
    // skipped: a fault in an item ends only that item's guarded run.
    virtual void OnBatchBegin() {}
    virtual void OnBatchEnd() {}

    HRESULT OnThreadStart(DWORD threadId) override {
        {
            // Items queued before the thread existed had no event to signal.
            CAutoLock lock(signalLock_);
            __atomic_store_n(&wakePending_, !queue_.empty(), __ATOMIC_RELEASE);
            if (wakePending_) SignalWorkLocked();
        }
        return CHbxThread::OnThreadStart(threadId);
    }

    HRESULT OnWorkEvent(DWORD) override {
        HRESULT result = S_OK;
        // Items queued while a batch runs are taken at once, without a way
        // round the event; a bounded number of takes per wake-up, so the
        // thread's other events are still answered under a steady stream.
        // A further take is made only when an item was queued since the
        // last one (wakePending_ set again), looked at without the lock: one
        // queued after the look signals the event itself.
        for (int take = 0; take < kTakesPerWakeUp && !StopPending(); ++take) {
            if (take > 0 && !QueuedSinceTake()) break;
            if (!TakeQueue()) break;
            const HRESULT r = ProcessBatch();
            if (FAILED(r)) result = r;
        }
        if (next_ < batch_.size()) {
            // A stop won over the rest of the batch: it goes back to the
            // front of the queue, in order.
            CAutoLock lock(signalLock_);
            queue_.insert(queue_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(next_), batch_.end());
            EndBatch();
        }
        // Nothing to signal here: whatever was queued after the last take
        // found no wake-up outstanding and signalled itself.
        return result;
    }

protected:
    // Hands every item left to DropItem, as the object goes: once the thread
    // is gone, when nothing more is queued. A derived class whose DropItem
    // does more than delete calls it from its own destructor, and the
    // queue's own destructor then has nothing left to do.
    void DropAll() {
        dropped_ = true;
        bool any;
        {
            CAutoLock lock(signalLock_);
            __atomic_store_n(&wakePending_, false, __ATOMIC_RELEASE);
            any = !queue_.empty();
        }
        if (any) {
            std::vector<TItem *> left;
            {
                CAutoLock lock(signalLock_);
                left.swap(queue_);
            }
            for (TItem *item : left) DropItem(item);
        }
        for (size_t i = next_; i < batch_.size(); ++i) DropItem(batch_[i]);
        batch_.clear();
        next_ = 0;
    }

    bool QueueEmpty() {
        CAutoLock lock(signalLock_);
        return queue_.empty();
    }

private:
    static constexpr int kTakesPerWakeUp = 16;
    static constexpr size_t kKeptRoom = 64;

    // The thread's look, without the lock, at whether anything was queued
    // since its last take: a hint, since a push right after it signals.
    bool QueuedSinceTake() const BRIM_NO_THREAD_SAFETY_ANALYSIS {
        return __atomic_load_n(&wakePending_, __ATOMIC_ACQUIRE);
    }

    // Moves the whole queue into the batch; false when it was empty. From
    // here on a push finds no wake-up outstanding and signals.
    bool TakeQueue() {
        CAutoLock lock(signalLock_);
        __atomic_store_n(&wakePending_, false, __ATOMIC_RELEASE);
        if (queue_.empty()) return false;
        batch_.swap(queue_);
        next_ = 0;
        return true;
    }

    // The batch is done with: emptied, with room for kKeptRoom items, the
    // room it keeps for the queue's next pushes (the two swap it at every
    // take). A burst's larger room is given back, a smaller one made up
    // once: a handle that has delivered holds the same two rooms whatever
    // its traffic was.
    void EndBatch() noexcept {
        next_ = 0;
        if (batch_.capacity() == kKeptRoom) {
            batch_.clear();
            return;
        }
        std::vector<TItem *> room;
        try {
            room.reserve(kKeptRoom);
        } catch (...) {
            // No memory for the room: none is kept, the next push makes it.
        }
        batch_.swap(room);
    }

    // Processes the batch in order until it is empty or a stop is asked for.
    // One guard for the run: an item that raises or faults ends the guarded
    // run (it was taken off first), and the rest of the batch goes on in a
    // new one, so a failed item does not hold back the others.
    HRESULT ProcessBatch() {
        HRESULT result = S_OK;
        OnBatchBegin();
        while (next_ < batch_.size() && !StopPending()) {
            const HRESULT r = Guarded([&]() -> HRESULT {
                HRESULT failed = S_OK;
                while (next_ < batch_.size() && !StopPending()) {
                    TItem *item = batch_[next_++];
                    const HRESULT one = ProcessItem(item);
                    if (FAILED(one)) failed = one;
                }
                return failed;
            });
            if (FAILED(r)) result = r;
        }
        if (next_ == batch_.size()) EndBatch();
        OnBatchEnd();
        return result;
    }

    // The queue's lock is the thread's signal lock: a push and the signal it
    // may give are one hold, one lock round trip per item.
    // Vectors, not deques: an empty one takes no memory (every handle has
    // two queues), and a batch is walked by index.
    std::vector<TItem *> queue_ BRIM_GUARDED_BY(signalLock_);
    // A wake-up has been signalled that no take has answered yet. Written
    // under the lock; read without it only by QueuedSinceTake.
    bool wakePending_ BRIM_GUARDED_BY(signalLock_) = false;
    // DropAll has run: the object is going.
    bool dropped_ = false;
    // Touched only on the thread (and by DropAll once it is gone): the batch
    // being processed and the index of its next item. The queue and the
    // batch swap their rooms at every take, so a take allocates nothing.
    std::vector<TItem *> batch_;
    size_t next_ = 0;
};

}  // namespace brim
