// A library thread's keep on the object it works for. The thread takes one
// keep when it starts and gives it back at its last use of the object, so the
// object's owner may drop its last reference on any thread, that one included,
// without ever waiting for the thread to end. Shared by the threads' floor
// (service/) and the handle objects' floor (handle/), which sit side by side.
#pragma once

namespace brim {

class CThreadKeeper {
public:
    virtual void KeepForThread() = 0;
    virtual void ReleaseFromThread() = 0;

protected:
    ~CThreadKeeper() = default;
};

}  // namespace brim
