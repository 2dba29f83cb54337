#include "api/handle_registry.h"

#include "common/guard.h"
#include "common/validate.h"

namespace brim {

namespace {
// Constructed when the module loads, before any exported function can run;
// its destruction at unload frees the set's storage only.
std::set<CHandleBase *> g_entries;
}  // namespace

std::set<CHandleBase *> &HandleRegistry::Entries() { return g_entries; }

CHandleBase::CHandleBase() { HandleRegistry::Register(this); }

CHandleBase::~CHandleBase() { HandleRegistry::Unregister(this); }

void HandleRegistry::Register(CHandleBase *object) { Entries().insert(object); }

void HandleRegistry::Unregister(CHandleBase *object) { Entries().erase(object); }

bool HandleRegistry::Contains(const void *value) {
    for (CHandleBase *entry : Entries()) {
        if (entry == value) return true;
    }
    return false;
}

size_t HandleRegistry::Count() { return Entries().size(); }

void HandleRegistry::CloseAll() noexcept {
    Guarded([] {
        auto &entries = Entries();
        size_t passes = entries.size();
        while (!entries.empty() && passes != 0) {
            CHandleBase *first = *entries.begin();
            if (first != nullptr && IsValidPointer(first)) {
                first->Destroy();  // removes the entry
            } else {
                entries.erase(entries.begin());
            }
            --passes;
        }
        entries.clear();
    });
}

}  // namespace brim
