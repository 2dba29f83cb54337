#include "control/notification_base.h"

#include "common/result.h"
#include "common/validate.h"

namespace brim {

template <class T>
HRESULT CNotificationBase::Change(std::set<T> &set, uint32_t action, T value) {
    if (action != BRIMAPI_NTF_REGISTER && action != BRIMAPI_NTF_UNREGISTER)
        return Hr(BRIMAPI_E_INVALID_PARAMETER);
    if (!IsValidPointer(reinterpret_cast<const void *>(value))) return Hr(BRIMAPI_E_INVALID_PARAMETER);
    CAutoLock lock(lock_);
    if (action == BRIMAPI_NTF_REGISTER)
        set.insert(value);
    else
        set.erase(value);
    if (delivering_)
        stale_ = true;
    else
        RefreshArrays();
    return S_OK;
}

void CNotificationBase::RefreshArrays() {
    objectArray_.assign(objects_.begin(), objects_.end());
    callbackArray_.assign(callbacks_.begin(), callbacks_.end());
    stale_ = false;
}

HRESULT CNotificationBase::ChangeCallback(uint32_t action, BRIMAPI_NotifyCallback callback) {
    return Change(callbacks_, action, callback);
}

HRESULT CNotificationBase::ChangeObject(uint32_t action, IBrimNotify *object) {
    return Change(objects_, action, object);
}

}  // namespace brim
