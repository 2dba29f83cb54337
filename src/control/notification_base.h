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
    std::vector<IBrimNotify *> ObjectsSnapshot() const { return {objects_.begin(), objects_.end()}; }
    std::vector<BRIMAPI_NotifyCallback> CallbacksSnapshot() const {
        return {callbacks_.begin(), callbacks_.end()};
    }
    CriticalSection &NotificationLock() { return lock_; }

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
        explicit DeliveryScope(CNotificationBase &base) : base_(base) { base_.delivering_ = true; }
        ~DeliveryScope() {
            base_.delivering_ = false;
            if (base_.pending_) base_.TakePendingArrays();
        }
        DeliveryScope(const DeliveryScope &) = delete;
        DeliveryScope &operator=(const DeliveryScope &) = delete;
        const std::vector<IBrimNotify *> &Objects() const { return base_.objectArray_; }
        const std::vector<BRIMAPI_NotifyCallback> &Callbacks() const { return base_.callbackArray_; }

    private:
        CNotificationBase &base_;
    };

private:
    template <class T>
    HRESULT Change(std::set<T> &set, uint32_t action, T value);
    // The arrays for the sets as they stand: RefreshArrays when no delivery
    // runs, else BuildPendingArrays.
    void RebuildArrays();
    // Rebuilds the arrays walked by deliveries (no delivery running).
    void RefreshArrays();
    // During a delivery: builds the arrays the next deliveries will walk.
    void BuildPendingArrays();
    // At the end of a delivery: the pending arrays become the walked ones.
    // Swaps only; allocates nothing and cannot fail.
    void TakePendingArrays() noexcept;

    std::set<BRIMAPI_NotifyCallback> callbacks_;
    std::set<IBrimNotify *> objects_;
    CriticalSection lock_;  // recursive: a receiver may register on its own handle
    std::vector<IBrimNotify *> objectArray_;
    std::vector<BRIMAPI_NotifyCallback> callbackArray_;
    std::vector<IBrimNotify *> pendingObjects_;
    std::vector<BRIMAPI_NotifyCallback> pendingCallbacks_;
    bool delivering_ = false;
    bool pending_ = false;
};

}  // namespace brim
