// Critical sections: an owner that initialises and deletes one, and the
// scoped lock used around every queue and registration set.
#pragma once

#include <windows.h>

#include "common/validate.h"

namespace brim {

// Initialises a critical section; E_OUTOFMEMORY when the platform raises its
// out-of-memory status while doing so.
HRESULT InitCriticalSection(CRITICAL_SECTION *section) noexcept;

class CriticalSection {
public:
    CriticalSection() { InitCriticalSection(&section_); }
    ~CriticalSection() { ::DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

    CRITICAL_SECTION *get() { return &section_; }

private:
    CRITICAL_SECTION section_;
};

// Scoped lock: enters the section when the pointer is valid, leaves it on
// destruction under the same condition. A null or unreadable section locks
// nothing.
class CAutoLock {
public:
    explicit CAutoLock(CRITICAL_SECTION *section) : section_(IsValidPointer(section) ? section : nullptr) {
        if (section_ != nullptr) ::EnterCriticalSection(section_);
    }
    // An owned section always exists: no probe on the way in or out (these
    // locks sit on every hand-off and delivery).
    explicit CAutoLock(CriticalSection &section) : section_(section.get()) { ::EnterCriticalSection(section_); }
    virtual ~CAutoLock() {
        if (section_ != nullptr) ::LeaveCriticalSection(section_);
    }
    CAutoLock(const CAutoLock &) = delete;
    CAutoLock &operator=(const CAutoLock &) = delete;

private:
    CRITICAL_SECTION *section_;
};

}  // namespace brim
