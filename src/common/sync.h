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
    explicit CAutoLock(CRITICAL_SECTION *section) : section_(section) {
        if (IsValidPointer(section_)) ::EnterCriticalSection(section_);
    }
    explicit CAutoLock(CriticalSection &section) : CAutoLock(section.get()) {}
    virtual ~CAutoLock() {
        if (IsValidPointer(section_)) ::LeaveCriticalSection(section_);
    }
    CAutoLock(const CAutoLock &) = delete;
    CAutoLock &operator=(const CAutoLock &) = delete;

private:
    CRITICAL_SECTION *section_;
};

}  // namespace brim
