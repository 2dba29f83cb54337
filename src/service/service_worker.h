// The worker of the service pointer's worker mode: a thread of the library in
// the multithreaded apartment that creates the service objects, owns them,
// registers in the global interface table the ones other threads use, and
// releases everything again, all on itself. What it creates and releases is
// its owner's business (CWorkerTask); the worker gives the thread, the table
// and the hand-over of a call from an application thread.
//
// The table lock. The table is the process's one object, and every call into
// it (register, fetch, revoke) is made under one lock of the process. The
// platform's marshalling behind the table is not safe when those calls run
// at the same time for different objects: under Wine, several workers
// registering and revoking while application threads fetch free the same
// blocks twice and fault inside the registration, with the service's objects
// and with plain objects alike (tests/integration/child/git_control_child.cpp
// makes the same calls without the library); with every call serialised,
// none of that happens. Serialising only registrations, or only fetches, is
// not enough. The lock is held around the one table call and nothing else (a
// fault inside it may still write its trace line under it, which takes only
// the trace's own locks); it is never held while a method of the service is
// called: a table call reaches only the platform's marshalling, and the
// service's reference counting through it.
//
// The call records. A call an application thread hands to the worker
// (Advise, Unadvise: CWorkerCall) is one record that the request owns
// (hbx_async_operation.h, SubmitOwned). Answered in time, it comes back to
// the caller, who reads the cookie and frees it. Abandoned past the bound
// (the service holds the worker inside the call), it goes with the request
// to the worker, which frees it once the call has returned and the worker
// has written into it, or unrun when the worker ends first. Nothing of a
// call stays with this object, so neither a close nor a worker that
// outlives its bound leaves a record behind.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <memory>

#include "common/owners.h"
#include "service/hbx_async_operation.h"

namespace brim {

// One call an application thread hands to the worker and waits for.
struct CWorkerCall {
    enum Kind : uint32_t { kAdvise = 1, kUnadvise = 2 };

    uint32_t kind;
    IUnknown *sink;  // kAdvise: the sink to connect
    DWORD cookie;    // kAdvise: the connection's cookie out; kUnadvise: the one to cut
};

// What the worker runs for its owner, on the worker's thread.
class CWorkerTask {
public:
    // First, once the table exists: create the objects and register them.
    virtual HRESULT OnWorkerStart() = 0;
    // Last, after the wait loop: revoke and release everything.
    virtual HRESULT OnWorkerExit() = 0;
    // One call handed over by an application thread.
    virtual HRESULT OnWorkerCall(CWorkerCall &call) = 0;

protected:
    ~CWorkerTask() = default;
};

class CServiceWorker : public CHbxAsyncOperation<CWorkerCall> {
public:
    explicit CServiceWorker(CWorkerTask &task);
    // Stops the thread first: it uses the table below.
    ~CServiceWorker() override;

    // On the worker: registers object under iid; the cookie is written on
    // success. A fault inside the table's marshalling comes back as
    // BRIMAPI_E_UNEXPECTED, which the table itself never answers.
    HRESULT Register(IUnknown *object, REFIID iid, DWORD *cookie);
    // On the worker: revokes *cookie (when there is one) and clears it.
    HRESULT Revoke(DWORD *cookie);

    // Any thread: the object registered under cookie, valid on this thread.
    // On failure out stays empty and the table's answer is returned
    // (BRIMAPI_E_UNEXPECTED when there is no table).
    template <class T>
    HRESULT Fetch(DWORD cookie, ComPtr<T> &out) {
        out.Reset();
        return Fetch(cookie, __uuidof(T), reinterpret_cast<void **>(out.GetAddressOf()));
    }

    // The table exists: set by the worker's start, before it answers the
    // ready request.
    bool HasTable() const { return table_ != nullptr; }
    // What the worker's start made of the connection: S_OK when its objects
    // are there to use; read only once the worker has answered the ready
    // request (before that it is BRIMAPI_E_SERVICE_NOT_AVAILABLE).
    HRESULT StartResult() const { return startResult_; }

    // Runs one call on the worker and waits for it, up to the worker's stop
    // time-out. cookieOut, when given, receives the call's cookie on success.
    // Past the bound the call is abandoned to the worker (its record with it)
    // and the result is HRESULT_FROM_WIN32(WAIT_TIMEOUT). BRIMAPI_E_UNEXPECTED
    // when the record or its request cannot be allocated.
    HRESULT Call(CWorkerCall::Kind kind, IUnknown *sink, DWORD cookie, DWORD *cookieOut);
    // A call was abandoned past its bound: the service holds the worker, and
    // the bound has been spent on it already.
    bool CallAbandoned() const { return callAbandoned_; }
    // The worker has ended: a later start spends its bound anew.
    void ClearCallAbandoned() { callAbandoned_ = false; }

    HRESULT OnThreadStart(DWORD threadId) override;
    HRESULT OnThreadExit(DWORD threadId) override;
    HRESULT ExecuteOperation(CWorkerCall *call) override;

private:
    HRESULT Fetch(DWORD cookie, REFIID iid, void **out);

    CWorkerTask &task_;
    ComPtr<IGlobalInterfaceTable> table_;
    HRESULT startResult_;
    bool callAbandoned_ = false;
};

}  // namespace brim
