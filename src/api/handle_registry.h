// The process-wide set of live handle objects. A handle given to an
// application is the address of a CHandleBase-derived object; exported
// functions accept it only while it is registered here.
#pragma once

#include <cstddef>
#include <set>

namespace brim {

class CHandleBase {
public:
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
};

class HandleRegistry {
public:
    static void Register(CHandleBase *object);
    static void Unregister(CHandleBase *object);
    // True when the value equals a registered address; never dereferences it.
    static bool Contains(const void *value);
    // Destroys every registered object, lowest address first, with at most as
    // many passes as entries found at the start; silent on any failure.
    static void CloseAll() noexcept;
    static size_t Count();

private:
    static std::set<CHandleBase *> &Entries();
};

}  // namespace brim
