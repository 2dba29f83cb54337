// The receivers registered on one handle and the lock that guards them.
#pragma once

#include <set>
#include <vector>

#include "brimapi.h"
#include "common/sync.h"

namespace brim {

class CNotificationBase {
public:
    CNotificationBase() = default;
    virtual ~CNotificationBase() = default;

    // Add or remove a receiver (action 0x10 / 0x20); the address must pass
    // pointer validation. Taken under the notification lock.
    HRESULT ChangeCallback(uint32_t action, BRIMAPI_NotifyCallback callback);
    HRESULT ChangeObject(uint32_t action, IBrimNotify *object);

protected:
    // Copies of the sets, in ascending address order.
    std::vector<IBrimNotify *> ObjectsSnapshot() const BRIM_REQUIRES(lock_) {
        return {objects_.begin(), objects_.end()};
    }
    std::vector<BRIMAPI_NotifyCallback> CallbacksSnapshot() const BRIM_REQUIRES(lock_) {
        return {callbacks_.begin(), callbacks_.end()};
    }
    CriticalSection &NotificationLock() const BRIM_RETURN_CAPABILITY(lock_) { return lock_; }

    // The receivers as a delivery walks them, held under the notification
    // lock. Arrays kept in step with the sets (rebuilt only when they
    // change): a change made during a delivery — a receiver registering on
    // its own handle, which the recursive lock lets through — is built into
    // a second pair of arrays by the change itself (where a lack of memory
    // can still be reported), and swapped in when that delivery ends. So the
    // walk is never disturbed, and neither a delivery nor the end of one
    // allocates.
    class DeliveryScope {
    public:
        explicit DeliveryScope(CNotificationBase &base) BRIM_REQUIRES(base.lock_) : base_(base) {
            base_.delivering_ = true;
        }
        // Lives inside the scope of the lock its constructor required.
        ~DeliveryScope() BRIM_NO_THREAD_SAFETY_ANALYSIS {
            base_.delivering_ = false;
            if (base_.pending_) base_.TakePendingArrays();
        }
        DeliveryScope(const DeliveryScope &) = delete;
        DeliveryScope &operator=(const DeliveryScope &) = delete;
        const std::vector<IBrimNotify *> &Objects() const BRIM_NO_THREAD_SAFETY_ANALYSIS {
            return base_.objectArray_;
        }
        const std::vector<BRIMAPI_NotifyCallback> &Callbacks() const BRIM_NO_THREAD_SAFETY_ANALYSIS {
            return base_.callbackArray_;
        }

    private:
        CNotificationBase &base_;
    };

private:
    template <class T>
    HRESULT Change(std::set<T> &set, uint32_t action, T value) BRIM_REQUIRES(lock_);
    // The arrays for the sets as they stand: RefreshArrays when no delivery
    // runs, else BuildPendingArrays.
    void RebuildArrays() BRIM_REQUIRES(lock_);
    // Rebuilds the arrays walked by deliveries (no delivery running).
    void RefreshArrays() BRIM_REQUIRES(lock_);
    // During a delivery: builds the arrays the next deliveries will walk.
    void BuildPendingArrays() BRIM_REQUIRES(lock_);
    // At the end of a delivery: the pending arrays become the walked ones.
    // Swaps only; allocates nothing and cannot fail.
    void TakePendingArrays() noexcept BRIM_REQUIRES(lock_);

    // The notification lock: recursive, since a receiver may register on its
    // own handle during the delivery that holds it.
    mutable CriticalSection lock_;
    std::set<BRIMAPI_NotifyCallback> callbacks_ BRIM_GUARDED_BY(lock_);
    std::set<IBrimNotify *> objects_ BRIM_GUARDED_BY(lock_);
    std::vector<IBrimNotify *> objectArray_ BRIM_GUARDED_BY(lock_);
    std::vector<BRIMAPI_NotifyCallback> callbackArray_ BRIM_GUARDED_BY(lock_);
    std::vector<IBrimNotify *> pendingObjects_ BRIM_GUARDED_BY(lock_);
    std::vector<BRIMAPI_NotifyCallback> pendingCallbacks_ BRIM_GUARDED_BY(lock_);
    bool delivering_ BRIM_GUARDED_BY(lock_) = false;
    bool pending_ BRIM_GUARDED_BY(lock_) = false;
};

}  // namespace brim
