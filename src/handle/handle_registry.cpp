#include "handle/handle_registry.h"

#include "common/guard.h"
#include "common/sync.h"
#include "common/validate.h"

namespace brim {

namespace {

constexpr unsigned kGenerationShift = 48;
constexpr uintptr_t kAddressMask = (uintptr_t(1) << kGenerationShift) - 1;
constexpr LONG kGenerations = 0xFFFF;  // 1 to 65,535: a bare address is never a value

// Constructed when the module loads, before any exported function can run;
// its destruction at unload frees the set's storage only.
SlimLock g_lock;
HandleRegistry::Entries g_entries BRIM_GUARDED_BY(g_lock);
uint64_t g_period BRIM_GUARDED_BY(g_lock) = 0;  // changed under the exclusive lock
volatile LONG g_generation = 0;

const void *NewValue(const void *address) {
    const LONG n = ::InterlockedIncrement(&g_generation);
    const auto generation = static_cast<uintptr_t>((static_cast<unsigned long>(n) - 1) % kGenerations + 1);
    return reinterpret_cast<const void *>((reinterpret_cast<uintptr_t>(address) & kAddressMask) |
                                          (generation << kGenerationShift));
}

// The published entry of a value: its address part found, its whole value
// equal. Under the lock.
HandleRegistry::Entries::iterator Find(const void *value) BRIM_REQUIRES_SHARED(g_lock) {
    auto *address = static_cast<CHandleBase *>(const_cast<void *>(CHandleBase::AddressOf(value)));
    auto found = g_entries.find(address);
    if (found == g_entries.end() || (*found)->Value() != value) return g_entries.end();
    return found;
}

}  // namespace

CHandleBase::CHandleBase() : value_(NewValue(this)) {}

const void *CHandleBase::AddressOf(const void *value) {
    return reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(value) & kAddressMask);
}

void CHandleBase::Release() noexcept {
    if (::InterlockedDecrement(&refs_) != 0) return;
    Teardown();
    ReleaseKeep();
}

void CHandleBase::ReleaseKeep() noexcept {
    if (::InterlockedDecrement(&keeps_) == 0) delete this;
}

uint64_t HandleRegistry::Period() {
    SharedScope lock(g_lock);
    return g_period;
}

bool HandleRegistry::Publish(CHandleBase *object, uint64_t period) {
    ExclusiveScope lock(g_lock);
    if (period != g_period) return false;
    g_entries.insert(object);  // may throw: then nothing is published
    object->AddRef();
    return true;
}

HandleRef HandleRegistry::Lookup(const void *value) {
    SharedScope lock(g_lock);
    auto found = Find(value);
    if (found == g_entries.end()) return HandleRef();
    (*found)->AddRef();
    return HandleRef(*found);
}

bool HandleRegistry::Contains(const void *value) {
    SharedScope lock(g_lock);
    return Find(value) != g_entries.end();
}

HandleRef HandleRegistry::Withdraw(const void *value) {
    ExclusiveScope lock(g_lock);
    auto found = Find(value);
    if (found == g_entries.end()) return HandleRef();
    CHandleBase *object = *found;
    g_entries.erase(found);
    return HandleRef(object);  // the registry's reference, now the caller's
}

HandleRegistry::Entries HandleRegistry::TakeAll() {
    Entries taken;
    ExclusiveScope lock(g_lock);
    ++g_period;
    taken.swap(g_entries);
    return taken;
}

void HandleRegistry::EndAll(Entries &taken) noexcept {
    while (!taken.empty()) {
        HandleRef object(*taken.begin());
        taken.erase(taken.begin());
        Guarded([&] { return object->End(CHandleBase::Ending::DestroyOnly); });
        object.reset();
    }
}

void HandleRegistry::CloseAll() noexcept {
    Entries taken = TakeAll();
    EndAll(taken);
}

size_t HandleRegistry::Count() {
    SharedScope lock(g_lock);
    return g_entries.size();
}

}  // namespace brim
