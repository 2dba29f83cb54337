// The process-wide set of live handle objects. A handle given to an
// application is the address of a CHandleBase-derived object; exported
// functions accept it only while it is registered here.
//
// Applications call the library from many threads at once, so the set has
// a lock (a slim reader/writer lock: lookups share it) and every exported
// call holds the object behind its handle for the whole call (HandleHold).
// Closing takes the object out of the set first, so new calls fail with
// BRIMAPI_E_INVALID_HANDLE, then waits for the calls in progress before the
// object is closed and destroyed.
#pragma once

#include <windows.h>

#include <cstddef>
#include <set>

namespace brim {

class CHandleBase {
public:
    // How a closer on another thread waits for calls still in progress on
    // the handle; after that the last of them ends the object instead.
    static constexpr DWORD kDrainTimeoutMs = 30000;

    CHandleBase();
    // First entry of the table of virtual functions; every handle object is
    // destroyed through it, by BRIMAPI_CloseHandle and by close-all alike.
    virtual ~CHandleBase();

    // Destroys the object through its virtual destructor and frees it. An
    // object that cannot be destroyed on the calling thread right now may
    // defer that, but it leaves the registry before returning.
    virtual void Destroy() { delete this; }

    CHandleBase(const CHandleBase &) = delete;
    CHandleBase &operator=(const CHandleBase &) = delete;

    // How an object taken out of the registry ends: through its close
    // sequence and then destruction (BRIMAPI_CloseHandle), or destruction
    // alone (library shutdown).
    enum class Ending { CloseAndDestroy, DestroyOnly };

    // For an object already taken out of the registry (Withdraw): waits for
    // the calls in progress, up to kDrainTimeoutMs, then ends the object as
    // asked and returns the close sequence's result (S_OK for DestroyOnly).
    // When the calls do not end in time (or waiting could never succeed, see
    // CallsMayWaitForThisThread), the last call to finish ends the object on
    // its own thread and this returns S_OK at once.
    HRESULT Retire(Ending ending);

protected:
    // The close sequence, run before destruction when the handle is closed.
    virtual HRESULT CloseConnection() { return S_OK; }
    // True when a call in progress on this object may be waiting for the
    // calling thread (a receiver closing its handle on the handle's own
    // delivery thread, while an application thread waits for the delivery
    // lock): the closer must not wait for such calls.
    virtual bool CallsMayWaitForThisThread() const { return false; }
    // The closer's bound on that wait.
    virtual DWORD DrainTimeoutMs() const { return kDrainTimeoutMs; }

private:
    friend class HandleHold;
    friend class HandleRegistry;

    void AddHold() { ::InterlockedExchangeAdd(&holds_, kOneHold); }
    void ReleaseHold();
    HRESULT Finish(Ending ending);

    // Calls in progress, counted in steps of kOneHold; bit 0 is set once the
    // object has been withdrawn and a closer waits for the count to drain.
    static constexpr LONG kOneHold = 2;
    static constexpr LONG kRetiring = 1;
    volatile LONG holds_ = 0;
    // Who ends the object when the last call leaves: the waiting closer
    // (kCloserWaits), or that last call (kCallerEnds, the closer gave up).
    volatile LONG handover_ = 0;
    HANDLE drained_ = nullptr;  // exists while a closer waits
    Ending ending_ = Ending::DestroyOnly;
};

// Holds a registered object for the length of one exported call: the object
// is not closed or destroyed while a hold on it exists.
class HandleHold {
public:
    HandleHold() = default;
    ~HandleHold() { reset(); }
    HandleHold(HandleHold &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    HandleHold &operator=(HandleHold &&other) noexcept {
        if (this != &other) {
            reset();
            object_ = other.object_;
            other.object_ = nullptr;
        }
        return *this;
    }
    HandleHold(const HandleHold &) = delete;
    HandleHold &operator=(const HandleHold &) = delete;

    CHandleBase *get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset();

private:
    friend class HandleRegistry;
    explicit HandleHold(CHandleBase *object) : object_(object) {}
    CHandleBase *object_ = nullptr;
};

class HandleRegistry {
public:
    static void Register(CHandleBase *object);
    static void Unregister(CHandleBase *object);
    // True when the value equals a registered address; never dereferences it.
    static bool Contains(const void *value);
    // A hold on the registered object at that address, or an empty hold when
    // the value is not registered. The value is dereferenced only when it is
    // registered. O(log n) in the number of live handles.
    static HandleHold Hold(const void *value);
    // Takes the object at that address out of the registry and hands it to
    // the caller, who ends it (CHandleBase::Retire); null when the value is
    // not registered (also when another thread withdrew it first).
    static CHandleBase *Withdraw(const void *value);
    // Destroys every registered object, lowest address first, with at most as
    // many passes as entries found at the start; silent on any failure.
    static void CloseAll() noexcept;
    static size_t Count();
};

}  // namespace brim
