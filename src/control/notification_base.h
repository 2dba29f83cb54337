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
    // Copies taken under the notification lock, so a receiver may change the
    // registrations of its own handle while it is being called.
    std::vector<IBrimNotify *> ObjectsSnapshot() const { return {objects_.begin(), objects_.end()}; }
    std::vector<BRIMAPI_NotifyCallback> CallbacksSnapshot() const {
        return {callbacks_.begin(), callbacks_.end()};
    }
    CriticalSection &NotificationLock() { return lock_; }

private:
    template <class T>
    HRESULT Change(std::set<T> &set, uint32_t action, T value);

    std::set<BRIMAPI_NotifyCallback> callbacks_;
    std::set<IBrimNotify *> objects_;
    CriticalSection lock_;  // recursive: a receiver may register on its own handle
};

}  // namespace brim
