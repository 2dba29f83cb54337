#include "api/library.h"

#include <objbase.h>

#include "handle/handle_registry.h"
#include "brimapi.h"
#include "common/result.h"
#include "common/sync.h"
#include "common/apartment_join.h"

namespace brim {

namespace {

volatile LONG g_initCount = 0;

// Serialises the count's changes with the end of a period. Never held while
// a handle is ended: the handles are only taken out under it. Built at load,
// not at first use: the C++ runtime would make a semaphore for the first use
// of a function-local static and keep it after the module is freed.
CriticalSection g_countLock;

}  // namespace

HRESULT InitializeLibrary(uint32_t version) {
    if (version != BRIMAPI_VERSION) return Hr(BRIMAPI_E_VERSION_NOT_SUPPORTED);
    CAutoLock lock(g_countLock);
    ::InterlockedIncrement(&g_initCount);
    return S_OK;
}

HRESULT TerminateLibrary() {
    HandleRegistry::Entries taken;
    {
        CAutoLock lock(g_countLock);
        if (::InterlockedCompareExchange(&g_initCount, 0, 0) != 0 && ::InterlockedDecrement(&g_initCount) != 0)
            return S_OK;
        taken = HandleRegistry::TakeAll();
    }
    // The handles taken are this period's alone; ending them needs no lock.
    // The COM join is made only when there is something to end.
    if (taken.empty()) return S_OK;
    CallerApartment com;
    HandleRegistry::EndAll(taken);
    return S_OK;
}

uint32_t InitCount() { return static_cast<uint32_t>(::InterlockedCompareExchange(&g_initCount, 0, 0)); }

void ResetInitCount() {
    CAutoLock lock(g_countLock);
    ::InterlockedExchange(&g_initCount, 0);
}

}  // namespace brim
