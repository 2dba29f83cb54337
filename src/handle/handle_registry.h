// Handle objects and the process-wide registry of the published ones.
//
// The lifetime model, in one place (docs/threading.md tells it to the
// application). Every mechanism that keeps or frees an object of a handle
// is named here; each is written out where it lives.
//
// References and keeps
// - References own a handle object. Its opener holds the first; the registry
//   holds one while the handle is published; every exported call on the
//   handle holds one for the length of the call (taken by the registry's
//   lookup, which a withdrawal waits out: a withdrawal either comes first and
//   the call is refused, or comes after and the call keeps the object; the
//   lookup takes no lock, see handle_registry.cpp). The last Release tears
//   the object down (Teardown) on whichever thread releases it.
// - A library thread that works on the object (its queue thread, its service
//   worker) keeps the object's memory for itself (CThreadKeeper,
//   common/thread_keeper.h) until its last use of it, so a thread left to
//   end by itself never touches freed memory. The memory goes with the last
//   of these keeps.
// - Every library thread holds a reference on the module until it has left
//   the library's code (LibraryThread, common/library_thread.h), so
//   FreeLibrary right after the application let go is safe. A thread that is
//   started with a block of its own (the reload monitor's start block, the
//   trace writer's identity) frees that block itself.
//
// Publication
// - An object is published only when it is complete: the opener builds it
//   holding the only reference, and publishes it at the end of a successful
//   open. A period of initialisation (see api/library.h) that ended while
//   the open ran refuses the publication: the open fails and the opener's
//   release destroys the object. A failed open publishes nothing.
// - Handle values are the object's address with a generation in bits 48 to
//   63, which no user-mode address sets: a value once withdrawn is refused
//   even when a later object lands at the same address, until 65,535 more
//   objects have been made in the process and one of them lands there again.
//
// Ending
// - Ending a handle (BRIMAPI_CloseHandle, close-all) withdraws it from the
//   registry and hands the registry's reference to the ender, who calls End:
//   delivery stops at once, the close sequence (if asked) runs on the ender's
//   thread, and the ender drops the reference.
// - The library waits for what the application cannot see (its receivers),
//   never for what it can (its own calls in flight): on an application's
//   thread End returns only after the receiver call in progress has
//   returned, and none begins after it (the delivery gate,
//   control/delivery_gate.h); on a library thread (a receiver ending a
//   handle) it stops delivery and waits for nothing. End never waits for
//   another call on the handle nor for the queue thread: whatever still
//   holds a reference finishes with the object and the last of them tears
//   it down.
// - Teardown detaches the sink relay (control/sink_relay.h): the device
//   service may hold the sink past the close, and its late calls then reach
//   nothing; the relay's detach waits for an event in progress, which only
//   converts and queues. Teardown then releases the service objects: in
//   worker mode by stopping the worker, which is waited for within its bound
//   (30 s, once per close: not again when a call of this close was already
//   given up at that bound) and is otherwise left to end by itself and
//   release them then. The worker never waits for anything that holds a
//   reference, so this wait cannot close a circle.
// - A call an application thread hands to the worker is one request (the
//   abandon protocol, service/hbx_async_operation.h): the submitter waits
//   for it within the bound, and whichever of submitter and worker touches
//   the request last frees it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "common/thread_keeper.h"

namespace brim {

class CHandleBase : public CThreadKeeper {
public:
    // The creator's reference; the value (address and generation) is fixed
    // here, so traces of the open already name it.
    CHandleBase();
    // Runs when the last keep goes, after Teardown.
    virtual ~CHandleBase() = default;
    CHandleBase(const CHandleBase &) = delete;
    CHandleBase &operator=(const CHandleBase &) = delete;

    void AddRef() { ::InterlockedIncrement(&refs_); }
    // The last reference runs Teardown on the calling thread, then gives up
    // the references' keep on the object's memory.
    void Release() noexcept;

    // The value handed out for this object.
    const void *Value() const { return value_; }
    // The address part of a handle value: what the pointer check looks at.
    static const void *AddressOf(const void *value);

    // How an ender that withdrew the object ends it: with its close sequence
    // (BRIMAPI_CloseHandle), or without (library shutdown, a refused
    // publication).
    enum class Ending { CloseAndDestroy, DestroyOnly };
    // Called once by the ender, holding the registry's former reference.
    // Stops delivery, runs the close sequence when asked and returns its
    // result. On an application's thread it waits for the receiver call in
    // progress; never for other calls or threads.
    virtual HRESULT End(Ending ending) {
        (void)ending;
        return S_OK;
    }

    // CThreadKeeper: a library thread's keep on the object's memory.
    void KeepForThread() override { ::InterlockedIncrement(&keeps_); }
    void ReleaseFromThread() override { ReleaseKeep(); }

protected:
    // The last reference has gone: release what the object holds (service
    // objects, threads to stop). Runs on the releasing thread, which may be
    // one of the object's own threads.
    virtual void Teardown() noexcept {}

private:
    friend class HandleRegistry;
    void ReleaseKeep() noexcept;

    volatile LONG refs_ = 1;   // the creator's
    volatile LONG keeps_ = 1;  // the references' keep, given up after Teardown
    const void *value_;
};

// One reference on a handle object, given up when the owner goes.
class HandleRef {
public:
    HandleRef() = default;
    // Takes over a reference the caller already holds.
    explicit HandleRef(CHandleBase *adopted) : object_(adopted) {}
    ~HandleRef() { reset(); }
    HandleRef(HandleRef &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    HandleRef &operator=(HandleRef &&other) noexcept {
        if (this != &other) {
            reset();
            object_ = other.object_;
            other.object_ = nullptr;
        }
        return *this;
    }
    HandleRef(const HandleRef &) = delete;
    HandleRef &operator=(const HandleRef &) = delete;

    CHandleBase *get() const { return object_; }
    CHandleBase *operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() {
        CHandleBase *object = object_;
        object_ = nullptr;
        if (object != nullptr) object->Release();
    }

private:
    CHandleBase *object_ = nullptr;
};

class HandleRegistry {
public:
    class Snapshot;
    // The objects one period ended with, taken out with the registry's
    // references, in ascending address order. Taking them allocates nothing:
    // this owns the registry's former array. Whatever EndAll has not ended
    // when it goes loses the registry's reference without being ended.
    class Entries {
    public:
        Entries() = default;
        explicit Entries(Snapshot *taken) : taken_(taken) {}
        ~Entries();
        Entries(Entries &&other) noexcept : taken_(other.taken_), next_(other.next_) {
            other.taken_ = nullptr;
            other.next_ = 0;
        }
        Entries &operator=(Entries &&other) noexcept;
        Entries(const Entries &) = delete;
        Entries &operator=(const Entries &) = delete;

        bool empty() const;
        size_t size() const;
        // The lowest-address object still held, handed to the caller with
        // the registry's reference; empty when none is left.
        HandleRef TakeFirst();

    private:
        Snapshot *taken_ = nullptr;
        size_t next_ = 0;
    };

    // The current initialisation period, noted by an open before it starts.
    static uint64_t Period();
    // Publishes a complete object (the caller holds a reference) with a
    // reference of the registry's own; false, and nothing published, when
    // the period noted has ended since. Throws std::bad_alloc, and publishes
    // nothing, when the new array cannot be had.
    static bool Publish(CHandleBase *object, uint64_t period);
    // A reference on the published object of that value, or an empty one.
    // The value is never dereferenced; its address part is looked up and the
    // whole value compared. O(log n) in the number of live handles; no lock,
    // no allocation and no call into the platform.
    static HandleRef Lookup(const void *value);
    // True when the value names a published object; as cheap as Lookup.
    static bool Contains(const void *value);
    // Takes the object of that value out of the registry and hands the
    // registry's reference to the caller; empty when the value is not
    // published (also when another thread withdrew it first). Never fails:
    // without memory for a smaller array the entry is marked withdrawn in
    // place.
    static HandleRef Withdraw(const void *value);
    // Ends the current period: every published object is taken out at once,
    // with the registry's references, and later opens of the ended period
    // fail to publish.
    static Entries TakeAll();
    // Ends every taken object (without its close sequence) in ascending
    // address order and drops the references; silent on any failure.
    static void EndAll(Entries &taken) noexcept;
    // TakeAll and EndAll.
    static void CloseAll() noexcept;
    static size_t Count();
};

// Points where the registry lets a test hold or watch it, to force the races
// its lookup must survive instead of hoping for them. All null in the
// library; each is read with one load where it sits. A hook must not call the
// registry's writers (Publish, Withdraw, TakeAll).
struct HandleRegistryHooks {
    // A lookup (or Contains) that has found the published entry of `value`,
    // before it takes its reference: it is still announced as a reader.
    void (*lookupFound)(const void *value);
    // A writer that waits for readers still on the array it replaced, about
    // to yield the processor (once per turn of its wait).
    void (*writerWaits)();
    // An array of published objects made, and given back.
    void (*arrayMade)(const void *array);
    void (*arrayFreed)(const void *array);
    // True to have the next array of `count` entries fail as memory that
    // cannot be had.
    bool (*arrayRefused)(size_t count);
};
// Set by tests only, while no registry call runs.
void SetHandleRegistryHooks(const HandleRegistryHooks &hooks);

}  // namespace brim
