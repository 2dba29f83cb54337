#include "control/notification_base.h"

#include "common/result.h"
#include "common/validate.h"

namespace brim {

template <class T>
HRESULT CNotificationBase::Change(std::set<T> &set, uint32_t action, T value) {
    // Every step that may run out of memory comes before the one change that
    // cannot fail, so a failure leaves the sets and the arrays as they were.
    if (action == BRIMAPI_NTF_REGISTER) {
        if (!set.insert(value).second) return S_OK;
        try {
            RebuildArrays();
        } catch (...) {
            set.erase(value);
            throw;
        }
        return S_OK;
    }
    auto it = set.find(value);
    if (it == set.end()) return S_OK;
    auto node = set.extract(it);  // keeps its memory, so putting it back cannot fail
    try {
        RebuildArrays();
    } catch (...) {
        set.insert(std::move(node));
        throw;
    }
    return S_OK;
}

void CNotificationBase::RebuildArrays() {
    if (delivering_)
        BuildPendingArrays();
    else
        RefreshArrays();
}

void CNotificationBase::RefreshArrays() {
    // Both copies are complete before the first swap, so running out of memory leaves the old pair
    // intact.
    std::vector<IBrimNotify *> objects(objects_.begin(), objects_.end());
    std::vector<BRIMAPI_NotifyCallback> callbacks(callbacks_.begin(), callbacks_.end());
    objectArray_.swap(objects);
    callbackArray_.swap(callbacks);
}

// Copies the whole sets each time, so after several changes in one delivery the last build
// reflects them all.
void CNotificationBase::BuildPendingArrays() {
    std::vector<IBrimNotify *> objects(objects_.begin(), objects_.end());
    std::vector<BRIMAPI_NotifyCallback> callbacks(callbacks_.begin(), callbacks_.end());
    pendingObjects_.swap(objects);
    pendingCallbacks_.swap(callbacks);
    pending_ = true;
}

void CNotificationBase::TakePendingArrays() noexcept {
    objectArray_.swap(pendingObjects_);
    callbackArray_.swap(pendingCallbacks_);
    // Keeps the replaced arrays, now in the pending pair, from being swapped back after the next
    // delivery.
    pending_ = false;
}

void CNotificationBase::LetChangesIn() {
    if (!ChangeWaiting()) return;
    const LONG admitted = __atomic_load_n(&changesAdmitted_, __ATOMIC_ACQUIRE);
    lock_.Leave();
    // Until one waiting registration has had the lock (or none waits any
    // more): taken back at once, the lock could go to this thread again
    // first. A registration holds the lock only for its change, and never
    // waits for this thread while it holds it.
    YieldUntil([&] { return !ChangeWaiting() || __atomic_load_n(&changesAdmitted_, __ATOMIC_ACQUIRE) != admitted; });
    lock_.Enter();
}

namespace {
// A registration's own checks, made before the lock is taken.
HRESULT CheckChange(uint32_t action, const void *receiver) {
    if (action != BRIMAPI_NTF_REGISTER && action != BRIMAPI_NTF_UNREGISTER) return Hr(BRIMAPI_E_INVALID_PARAMETER);
    if (!IsValidPointer(receiver)) return Hr(BRIMAPI_E_INVALID_PARAMETER);
    return S_OK;
}
}  // namespace

HRESULT CNotificationBase::ChangeCallback(uint32_t action, BRIMAPI_NotifyCallback callback) {
    const HRESULT checked = CheckChange(action, reinterpret_cast<const void *>(callback));
    if (FAILED(checked)) return checked;
    ChangeScope lock(*this);
    return Change(callbacks_, action, callback);
}

HRESULT CNotificationBase::ChangeObject(uint32_t action, IBrimNotify *object) {
    const HRESULT checked = CheckChange(action, object);
    if (FAILED(checked)) return checked;
    // Delivery calls through the object's table: one that cannot be read
    // would fault on every indication, so it is refused here, once.
    if (action == BRIMAPI_NTF_REGISTER &&
        (!IsReadable(object, sizeof object->lpVtbl) || !IsReadable(object->lpVtbl, sizeof *object->lpVtbl)))
        return Hr(BRIMAPI_E_INVALID_PARAMETER);
    ChangeScope lock(*this);
    return Change(objects_, action, object);
}

}  // namespace brim
