// The emulated thread-local storage of the statically linked C++ runtime
// (see runtime_tls.h). Linked into the DLL as an object of its own, so the
// linker takes this __emutls_get_address and never pulls libgcc's.
#include "api/dll/runtime_tls.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/sync.h"

namespace {

// What the compiler emits for each emulated variable (libgcc's
// __emutls_object): its size and alignment, the index the emulation gives
// it on first use (0: none yet), and its initial bytes (null: zeros).
struct EmulatedVariable {
    size_t size;
    size_t align;
    union {
        uintptr_t offset;
        void *ptr;
    } loc;
    const void *initial;
};

// One thread's variables: slot i holds the block of the variable with
// offset i + 1 (null until the thread first uses it).
struct ThreadBlocks {
    ThreadBlocks *next;
    ThreadBlocks *previous;
    size_t count;
    void **slots;
};

// The process heap: taken and given back the same way whatever state the
// C runtime is in while the module is being unloaded.
void *Allocate(size_t size) { return ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size); }
void Release(void *p) {
    if (p != nullptr) ::HeapFree(::GetProcessHeap(), 0, p);
}

// A block aligned as the variable wants, inside a larger one from the heap
// whose start is kept just before the variable.
void *NewBlock(const EmulatedVariable &variable) {
    const size_t align = variable.align > alignof(void *) ? variable.align : alignof(void *);
    void *raw = Allocate(variable.size + align + sizeof(void *));
    if (raw == nullptr) return nullptr;
    uintptr_t at = reinterpret_cast<uintptr_t>(raw) + sizeof(void *);
    at = (at + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
    void *block = reinterpret_cast<void *>(at);
    static_cast<void **>(block)[-1] = raw;
    if (variable.initial != nullptr) std::memcpy(block, variable.initial, variable.size);
    return block;
}

void FreeBlock(void *block) {
    if (block != nullptr) Release(static_cast<void **>(block)[-1]);
}

// The offsets given out so far and the threads that have blocks.
brim::SlimLock g_lock;
uintptr_t g_lastOffset BRIM_GUARDED_BY(g_lock) = 0;
ThreadBlocks *g_threads BRIM_GUARDED_BY(g_lock) = nullptr;

// Native thread-local storage: a slot of the loader's, per module.
thread_local ThreadBlocks *t_blocks = nullptr;

[[noreturn]] void OutOfMemory() {
    // What the runtime's own emulation does: a variable that cannot be had
    // has no value to give.
    std::abort();
}

uintptr_t OffsetOf(EmulatedVariable *variable) {
    uintptr_t offset = __atomic_load_n(&variable->loc.offset, __ATOMIC_ACQUIRE);
    if (offset != 0) return offset;
    brim::ExclusiveScope lock(g_lock);
    offset = variable->loc.offset;
    if (offset == 0) {
        offset = ++g_lastOffset;
        __atomic_store_n(&variable->loc.offset, offset, __ATOMIC_RELEASE);
    }
    return offset;
}

// The calling thread's blocks with room for offset; listed on first use.
ThreadBlocks *BlocksFor(uintptr_t offset) {
    ThreadBlocks *blocks = t_blocks;
    if (blocks == nullptr) {
        blocks = static_cast<ThreadBlocks *>(Allocate(sizeof(ThreadBlocks)));
        if (blocks == nullptr) OutOfMemory();
        {
            brim::ExclusiveScope lock(g_lock);
            blocks->next = g_threads;
            if (g_threads != nullptr) g_threads->previous = blocks;
            g_threads = blocks;
        }
        t_blocks = blocks;
    }
    if (offset > blocks->count) {
        // Only this thread touches its slots while it runs in the module.
        size_t count = blocks->count ? blocks->count : 4;
        while (count < offset) count *= 2;
        auto *slots = static_cast<void **>(Allocate(count * sizeof(void *)));
        if (slots == nullptr) OutOfMemory();
        if (blocks->slots != nullptr) std::memcpy(slots, blocks->slots, blocks->count * sizeof(void *));
        Release(blocks->slots);
        blocks->slots = slots;
        blocks->count = count;
    }
    return blocks;
}

// Blocks already out of the list.
void FreeThreadBlocks(ThreadBlocks *blocks) {
    for (size_t i = 0; i < blocks->count; ++i) FreeBlock(blocks->slots[i]);
    Release(blocks->slots);
    Release(blocks);
}

}  // namespace

// The runtime's one way to its thread-local variables: the calling thread's
// block of the variable, made on first use from its initial bytes.
extern "C" void *__emutls_get_address(EmulatedVariable *variable) {
    const uintptr_t offset = OffsetOf(variable);
    ThreadBlocks *blocks = BlocksFor(offset);
    void *&slot = blocks->slots[offset - 1];
    if (slot == nullptr) {
        slot = NewBlock(*variable);
        if (slot == nullptr) OutOfMemory();
    }
    return slot;
}

namespace brim::runtime_tls {

void ThreadDetach() noexcept {
    ThreadBlocks *blocks = t_blocks;
    if (blocks == nullptr) return;
    t_blocks = nullptr;
    {
        brim::ExclusiveScope lock(g_lock);
        if (blocks->previous != nullptr) blocks->previous->next = blocks->next;
        if (blocks->next != nullptr) blocks->next->previous = blocks->previous;
        if (g_threads == blocks) g_threads = blocks->next;
    }
    FreeThreadBlocks(blocks);
}

void Unload() noexcept {
    brim::ExclusiveScope lock(g_lock);
    while (ThreadBlocks *blocks = g_threads) {
        g_threads = blocks->next;
        FreeThreadBlocks(blocks);
    }
    // The variables keep their offsets: were the runtime to use one again on
    // this thread after this (in a destructor of the module's statics that
    // throws, which none does), it would get a fresh block, correct but not
    // given back.
    t_blocks = nullptr;
}

}  // namespace brim::runtime_tls
