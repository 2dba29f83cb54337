#include "handle/handle_registry.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "common/guard.h"
#include "common/sync.h"
#include "common/validate.h"

// How a lookup finds an object without a lock.
//
// Every exported call on a handle looks it up, and opens and closes are rare,
// so the lookup path takes nothing from the platform: no lock, no allocation.
// The published objects sit in an array sorted by address, which is never
// changed once readers can see it (but for one mark, below). A reader
// announces itself on one of two counters, loads the current array through
// an atomic pointer, binary-searches it, takes its reference on the object it
// found and leaves its counter. A writer (Publish, Withdraw, TakeAll, one at a
// time under g_writers) builds the next array, swaps the pointer, and then
// waits for every reader that may still be on the old array before it frees
// that array or hands the registry's reference on a withdrawn object to its
// ender. That wait is what keeps the lifetime rule: a lookup that found the
// object in the old array has taken its reference before the withdrawal
// returns, and one that comes after the swap does not find it.
//
// The two counters, chosen by an epoch, keep the wait from being starved by
// a steady stream of readers: the writer flips the epoch, so new readers
// count themselves on the other counter and the old one can only fall; it
// waits for that one to drain, flips again and waits for the other. After
// both, every reader that announced itself before the swap has left. A reader
// holds its counter for a search and an AddRef only (no call, no wait, no
// allocation, nothing that can fault on a live registry), so the wait is
// short and bounded; it yields the processor and never blocks on a platform
// object, so it cannot close a circle with anything. A reader never waits.
//
// Ordering. Reader: announce (increment), then load the array pointer.
// Writer: swap the pointer, then read the counters. This is Dekker's pattern
// (each side stores, then loads what the other stores), which release and
// acquire alone do not order: a reader could load the old pointer while its
// increment is not yet visible to the writer, which would then free the array
// under it. So both sides use sequentially consistent operations (locked
// instructions, full fences on x86-64): in their single total order, a reader
// that loaded the old pointer announced itself before the swap, and the
// writer's later read of that counter sees it. The same holds for the mark a
// withdrawal writes into a slot when it cannot have a new array.
//
// Memory: 8 bytes per published handle in the current array, plus the array
// being built while a writer runs; an empty registry holds no array at all.
// A writer copies the array (O(n), 80 KB at 10,000 handles), which is small
// beside the open or close it belongs to.

namespace brim {

// An immutable sorted array of published objects. A slot holds the object's
// address; the low bit set marks an entry withdrawn in place (objects are at
// least 8-byte aligned, so no address sets it). Writers drop marked slots
// when they next build an array.
class HandleRegistry::Snapshot {
public:
    static constexpr uintptr_t kWithdrawn = 1;

    // Throws std::bad_alloc.
    static Snapshot *Make(size_t count) {
        if (Refused(count)) throw std::bad_alloc();
        return Placed(::operator new(Bytes(count)), count);
    }
    // Null when the memory cannot be had.
    static Snapshot *TryMake(size_t count) noexcept {
        if (Refused(count)) return nullptr;
        return Placed(::operator new(Bytes(count), std::nothrow), count);
    }
    static void Free(Snapshot *snapshot) noexcept;

    size_t Size() const { return size_; }
    std::atomic<uintptr_t> &Slot(size_t i) { return reinterpret_cast<std::atomic<uintptr_t> *>(this + 1)[i]; }
    static CHandleBase *Object(uintptr_t slot) { return reinterpret_cast<CHandleBase *>(slot & ~kWithdrawn); }

    // The index of the slot of that address, or Size(). Seq-cst loads: see
    // the ordering note above (a mark written in place).
    size_t Find(uintptr_t address) {
        size_t low = 0, high = size_;
        while (low < high) {
            const size_t mid = low + (high - low) / 2;
            const uintptr_t at = Slot(mid).load(std::memory_order_seq_cst) & ~kWithdrawn;
            if (at < address)
                low = mid + 1;
            else
                high = mid;
        }
        if (low < size_ && (Slot(low).load(std::memory_order_seq_cst) & ~kWithdrawn) == address) return low;
        return size_;
    }

private:
    explicit Snapshot(size_t size) : size_(size) {}
    static size_t Bytes(size_t count) { return sizeof(Snapshot) + count * sizeof(std::atomic<uintptr_t>); }
    static Snapshot *Placed(void *memory, size_t count) noexcept;
    static bool Refused(size_t count) noexcept;

    size_t size_;
};

static_assert(sizeof(HandleRegistry::Snapshot) % alignof(std::atomic<uintptr_t>) == 0, "slots follow the header");
static_assert(std::atomic<uintptr_t>::is_always_lock_free, "a reader never waits");

namespace {

constexpr unsigned kGenerationShift = 48;
constexpr uintptr_t kAddressMask = (uintptr_t(1) << kGenerationShift) - 1;
constexpr LONG kGenerations = 0xFFFF;  // 1 to 65,535: a bare address is never a value

using Snapshot = HandleRegistry::Snapshot;

std::atomic<void (*)(const void *)> g_lookupFound{nullptr};
std::atomic<void (*)()> g_writerWaits{nullptr};
std::atomic<void (*)(const void *)> g_arrayMade{nullptr};
std::atomic<void (*)(const void *)> g_arrayFreed{nullptr};
std::atomic<bool (*)(size_t)> g_arrayRefused{nullptr};

// Constructed when the module loads (constant-initialised), before any
// exported function can run.
SlimLock g_writers;
uint64_t g_period BRIM_GUARDED_BY(g_writers) = 0;
size_t g_count BRIM_GUARDED_BY(g_writers) = 0;  // live entries of the current array
volatile LONG g_generation = 0;

// The current array. Changed by writers only, under g_writers; read by
// readers without it, announced on g_readers (ReaderScope).
struct Current {
    std::atomic<Snapshot *> array{nullptr};
    // At unload: the array's storage only; objects still registered are not
    // touched.
    ~Current() { Snapshot::Free(array.load()); }
};
Current g_current BRIM_GUARDED_BY(g_writers);

// The epoch picks the counter a new reader announces itself on. On lines of
// their own: every lookup writes a counter, while the pointer and the epoch
// are read by all and written by writers only.
alignas(64) std::atomic<LONG> g_epoch{0};
struct alignas(64) ReaderCount {
    std::atomic<LONG> n{0};
};
ReaderCount g_readers[2];

// A reader's announcement, for a search and an AddRef. Nothing in its scope
// can raise or fault while the registry is sound (published objects are
// alive, the array is the writers'), so no unwinding skips its destructor.
class ReaderScope {
public:
    ReaderScope() : counter_(g_readers[g_epoch.load(std::memory_order_seq_cst)].n) {
        counter_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~ReaderScope() { counter_.fetch_sub(1, std::memory_order_seq_cst); }
    ReaderScope(const ReaderScope &) = delete;
    ReaderScope &operator=(const ReaderScope &) = delete;

    // The array as of now; valid until the scope ends. Readers do not hold
    // g_writers: the announcement protects the array instead, which the
    // analysis cannot see.
    Snapshot *Array() BRIM_NO_THREAD_SAFETY_ANALYSIS { return g_current.array.load(std::memory_order_seq_cst); }

private:
    std::atomic<LONG> &counter_;
};

// The published object of a value, found by a reader: its address part in
// the array, not marked withdrawn, its whole value equal. The object is
// dereferenced only once its address is found in the array, that is, once it
// is known to be published and so alive.
CHandleBase *FindPublished(ReaderScope &reader, const void *value) {
    Snapshot *array = reader.Array();
    if (array == nullptr) return nullptr;
    const auto address = reinterpret_cast<uintptr_t>(CHandleBase::AddressOf(value));
    const size_t i = array->Find(address);
    if (i == array->Size()) return nullptr;
    const uintptr_t slot = array->Slot(i).load(std::memory_order_seq_cst);
    if ((slot & Snapshot::kWithdrawn) != 0) return nullptr;
    CHandleBase *object = Snapshot::Object(slot);
    if (object->Value() != value) return nullptr;
    if (auto hook = g_lookupFound.load(std::memory_order_relaxed)) hook(value);
    return object;
}

// Waits until every reader that announced itself before now has left (see
// the note at the top), with the short wait of common/sync.h: a reader
// waits for nothing, least of all for a writer.
void WaitForReaders() BRIM_REQUIRES(g_writers) {
    for (int pass = 0; pass < 2; ++pass) {
        const LONG old = g_epoch.load(std::memory_order_seq_cst);
        g_epoch.store(old ^ 1, std::memory_order_seq_cst);
        YieldUntil([&] {
            if (g_readers[old].n.load(std::memory_order_seq_cst) == 0) return true;
            if (auto hook = g_writerWaits.load(std::memory_order_relaxed)) hook();
            return false;
        });
    }
}

// Makes `next` the current array, waits out the readers of the old one and
// frees it.
void Replace(Snapshot *next) BRIM_REQUIRES(g_writers) {
    Snapshot *old = g_current.array.exchange(next, std::memory_order_seq_cst);
    if (old == nullptr) return;  // a reader that loaded null holds nothing
    WaitForReaders();
    Snapshot::Free(old);
}

// The array's live entries less `skip` (or all of them) and plus `insert` at
// its place, into `next`, which has room for exactly that many.
void CopyInto(Snapshot *next, Snapshot *from, CHandleBase *skip, CHandleBase *insert) {
    size_t out = 0;
    auto put = [&](CHandleBase *object) {
        next->Slot(out++).store(reinterpret_cast<uintptr_t>(object), std::memory_order_relaxed);
    };
    const size_t size = from != nullptr ? from->Size() : 0;
    for (size_t i = 0; i < size; ++i) {
        const uintptr_t slot = from->Slot(i).load(std::memory_order_relaxed);
        if ((slot & Snapshot::kWithdrawn) != 0) continue;
        CHandleBase *object = Snapshot::Object(slot);
        if (object == skip) continue;
        if (insert != nullptr && reinterpret_cast<uintptr_t>(insert) < slot) {
            put(insert);
            insert = nullptr;
        }
        put(object);
    }
    if (insert != nullptr) put(insert);
}

const void *NewValue(const void *address) {
    const LONG n = ::InterlockedIncrement(&g_generation);
    const auto generation = static_cast<uintptr_t>((static_cast<unsigned long>(n) - 1) % kGenerations + 1);
    return reinterpret_cast<const void *>((reinterpret_cast<uintptr_t>(address) & kAddressMask) |
                                          (generation << kGenerationShift));
}

}  // namespace

HandleRegistry::Snapshot *HandleRegistry::Snapshot::Placed(void *memory, size_t count) noexcept {
    if (memory == nullptr) return nullptr;
    auto *snapshot = new (memory) Snapshot(count);
    for (size_t i = 0; i < count; ++i) new (&snapshot->Slot(i)) std::atomic<uintptr_t>(0);
    if (auto hook = g_arrayMade.load(std::memory_order_relaxed)) hook(snapshot);
    return snapshot;
}

bool HandleRegistry::Snapshot::Refused(size_t count) noexcept {
    auto hook = g_arrayRefused.load(std::memory_order_relaxed);
    return hook != nullptr && hook(count);
}

void HandleRegistry::Snapshot::Free(Snapshot *snapshot) noexcept {
    if (snapshot == nullptr) return;
    if (auto hook = g_arrayFreed.load(std::memory_order_relaxed)) hook(snapshot);
    snapshot->~Snapshot();
    ::operator delete(snapshot);
}

void SetHandleRegistryHooks(const HandleRegistryHooks &hooks) {
    g_lookupFound.store(hooks.lookupFound);
    g_writerWaits.store(hooks.writerWaits);
    g_arrayMade.store(hooks.arrayMade);
    g_arrayFreed.store(hooks.arrayFreed);
    g_arrayRefused.store(hooks.arrayRefused);
}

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
    SharedScope lock(g_writers);
    return g_period;
}

bool HandleRegistry::Publish(CHandleBase *object, uint64_t period) {
    ExclusiveScope lock(g_writers);
    if (period != g_period) return false;
    Snapshot *current = g_current.array.load();
    if (current != nullptr) {
        const size_t at = current->Find(reinterpret_cast<uintptr_t>(object));
        if (at != current->Size() && current->Slot(at).load() == reinterpret_cast<uintptr_t>(object))
            return true;  // published already, with the registry's reference
    }
    Snapshot *next = Snapshot::Make(g_count + 1);  // may throw: then nothing is published
    CopyInto(next, current, nullptr, object);
    // The registry's reference exists before any reader can find the object.
    object->AddRef();
    Replace(next);
    ++g_count;
    return true;
}

HandleRef HandleRegistry::Lookup(const void *value) {
    ReaderScope reader;
    CHandleBase *object = FindPublished(reader, value);
    if (object == nullptr) return HandleRef();
    object->AddRef();
    return HandleRef(object);
}

bool HandleRegistry::Contains(const void *value) {
    ReaderScope reader;
    return FindPublished(reader, value) != nullptr;
}

HandleRef HandleRegistry::Withdraw(const void *value) {
    ExclusiveScope lock(g_writers);
    Snapshot *current = g_current.array.load();
    if (current == nullptr) return HandleRef();
    const size_t at = current->Find(reinterpret_cast<uintptr_t>(CHandleBase::AddressOf(value)));
    if (at == current->Size()) return HandleRef();
    const uintptr_t slot = current->Slot(at).load();
    if ((slot & Snapshot::kWithdrawn) != 0) return HandleRef();
    CHandleBase *object = Snapshot::Object(slot);
    // Alive: the registry holds its reference.
    if (object->Value() != value) return HandleRef();
    if (g_count == 1) {
        Replace(nullptr);
    } else if (Snapshot *next = Snapshot::TryMake(g_count - 1)) {
        CopyInto(next, current, object, nullptr);
        Replace(next);
    } else {
        // No memory for a smaller array: the entry is marked in place, which
        // readers see as not published; the next writer's array drops it.
        current->Slot(at).store(slot | Snapshot::kWithdrawn, std::memory_order_seq_cst);
        WaitForReaders();
    }
    --g_count;
    // Every reader that could still find it has taken its reference and
    // left: the registry's reference is now the caller's.
    return HandleRef(object);
}

HandleRegistry::Entries HandleRegistry::TakeAll() {
    ExclusiveScope lock(g_writers);
    ++g_period;
    Snapshot *taken = g_current.array.exchange(nullptr, std::memory_order_seq_cst);
    g_count = 0;
    // The taken array is freed by its new owner, after the readers still on
    // it have left.
    if (taken != nullptr) WaitForReaders();
    return Entries(taken);
}

void HandleRegistry::EndAll(Entries &taken) noexcept {
    for (HandleRef object = taken.TakeFirst(); object; object = taken.TakeFirst()) {
        Guarded([&] { return object->End(CHandleBase::Ending::DestroyOnly); });
        object.reset();
    }
}

void HandleRegistry::CloseAll() noexcept {
    Entries taken = TakeAll();
    EndAll(taken);
}

size_t HandleRegistry::Count() {
    SharedScope lock(g_writers);
    return g_count;
}

HandleRegistry::Entries::~Entries() {
    for (HandleRef left = TakeFirst(); left; left = TakeFirst()) left.reset();
    Snapshot::Free(taken_);
}

HandleRegistry::Entries &HandleRegistry::Entries::operator=(Entries &&other) noexcept {
    if (this != &other) {
        Entries gone(std::move(*this));
        taken_ = other.taken_;
        next_ = other.next_;
        other.taken_ = nullptr;
        other.next_ = 0;
    }
    return *this;
}

bool HandleRegistry::Entries::empty() const { return size() == 0; }

size_t HandleRegistry::Entries::size() const {
    if (taken_ == nullptr) return 0;
    size_t left = 0;
    for (size_t i = next_; i < taken_->Size(); ++i)
        left += (taken_->Slot(i).load(std::memory_order_relaxed) & Snapshot::kWithdrawn) == 0;
    return left;
}

HandleRef HandleRegistry::Entries::TakeFirst() {
    if (taken_ == nullptr) return HandleRef();
    while (next_ < taken_->Size()) {
        const uintptr_t slot = taken_->Slot(next_++).load(std::memory_order_relaxed);
        if ((slot & Snapshot::kWithdrawn) == 0) return HandleRef(Snapshot::Object(slot));
    }
    return HandleRef();
}

}  // namespace brim
