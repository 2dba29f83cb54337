// The receivers registered on one handle and the lock that guards them.
#pragma once

#include <set>
#include <vector>

#include "brimapi.h"
#include <windows.h>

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

    // The notification lock as a registration takes it: announced first, so
    // that a run of deliveries (below) lets it go for the registration at
    // the end of the notification in progress.
    class BRIM_SCOPED_CAPABILITY ChangeScope {
    public:
        explicit ChangeScope(const CNotificationBase &base) BRIM_ACQUIRE(base.lock_) : base_(base) {
            ::InterlockedIncrement(&base_.changesWaiting_);
            base_.lock_.Enter();
            ::InterlockedDecrement(&base_.changesWaiting_);
            ::InterlockedIncrement(&base_.changesAdmitted_);
        }
        ~ChangeScope() BRIM_RELEASE() { base_.lock_.Leave(); }
        ChangeScope(const ChangeScope &) = delete;
        ChangeScope &operator=(const ChangeScope &) = delete;

    private:
        const CNotificationBase &base_;
    };

    // A run of deliveries (the notifications one take of the queue brought)
    // holds the notification lock from its first notification to its last:
    // one lock round trip per run rather than per notification. Between two
    // notifications it lets a waiting registration in, so a registration
    // made during a delivery waits for that notification only, as it would
    // for a lock taken per notification.
    void BeginDeliveryRun() BRIM_ACQUIRE(lock_) { lock_.Enter(); }
    void EndDeliveryRun() BRIM_RELEASE(lock_) { lock_.Leave(); }
    // Between two notifications of a run: if a registration waits for the
    // lock, gives the lock up until one has had it. Costs one load when
    // none waits.
    void LetChangesIn() BRIM_REQUIRES(lock_);
    // A registration has announced itself and does not hold the lock yet.
    bool ChangeWaiting() const { return __atomic_load_n(&changesWaiting_, __ATOMIC_ACQUIRE) != 0; }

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
    // Registrations announced and not yet holding the lock, and those that
    // have had it: what a run of deliveries looks at between notifications.
    mutable volatile LONG changesWaiting_ = 0;
    mutable volatile LONG changesAdmitted_ = 0;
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
