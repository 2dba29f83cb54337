#include "service/service_worker.h"

#include <new>
#include <utility>

#include "brimapi.h"
#include "common/guard.h"
#include "common/result.h"
#include "common/sync.h"
#include "common/validate.h"

namespace brim {

namespace {
// The one lock around every call into the process's interface table (see
// the header). Built when the module is loaded, before any thread of the
// library exists, so its construction races with nothing.
CriticalSection g_tableLock;
}  // namespace

CServiceWorker::CServiceWorker(CWorkerTask &task) : task_(task), startResult_(Hr(BRIMAPI_E_SERVICE_NOT_AVAILABLE)) {}

CServiceWorker::~CServiceWorker() {
    // A thread left to end by itself may still write into a call's record:
    // those stay allocated rather than freed under it. On the thread itself
    // (its last keep went) the calls are over.
    if (Stop(kDestructorStopTimeout) != S_OK && !IsOwnThread()) (void)calls_.release();
}

HRESULT CServiceWorker::OnThreadStart(DWORD threadId) {
    // The table is the platform's own object: no code of the service runs.
    HRESULT started = Hr(BRIMAPI_E_SERVICE_NOT_AVAILABLE);
    if (FAILED(::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGlobalInterfaceTable,
                                  reinterpret_cast<void **>(table_.ReleaseAndGetAddressOf())))) {
        table_.Detach();
    } else {
        started = task_.OnWorkerStart();
    }
    // Written before the wait loop can answer the ready request.
    startResult_ = started;
    CHbxAsyncOperation::OnThreadStart(threadId);
    return started;
}

HRESULT CServiceWorker::OnThreadExit(DWORD) {
    const HRESULT hr = task_.OnWorkerExit();
    table_.Reset();
    return hr;
}

HRESULT CServiceWorker::ExecuteOperation(CWorkerCall *call) {
    if (!IsValidPointer(call)) return Hr(BRIMAPI_E_INVALID_POINTER);
    if (!IsValidPointer(table_.Get())) return kUnexpected;
    return task_.OnWorkerCall(*call);
}

// Registering, revoking and fetching reach the object's own marshalling and
// reference counting: each is guarded on its own.
// Each under the table's lock, taken outside the guard: a fault unwinds no
// further than the guard, and the lock is still left.
HRESULT CServiceWorker::Register(IUnknown *object, REFIID iid, DWORD *cookie) {
    IGlobalInterfaceTable *table = table_.Get();
    if (!IsValidPointer(table)) return kUnexpected;
    CAutoLock lock(g_tableLock);
    return Guarded([&] { return table->RegisterInterfaceInGlobal(object, iid, cookie); });
}

HRESULT CServiceWorker::Revoke(DWORD *cookie) {
    const DWORD revoked = std::exchange(*cookie, 0);
    IGlobalInterfaceTable *table = table_.Get();
    if (revoked == 0 || !IsValidPointer(table)) return S_OK;
    CAutoLock lock(g_tableLock);
    return Guarded([&] { return table->RevokeInterfaceFromGlobal(revoked); });
}

HRESULT CServiceWorker::Fetch(DWORD cookie, REFIID iid, void **out) {
    IGlobalInterfaceTable *table = table_.Get();
    if (table == nullptr) return kUnexpected;
    HRESULT hr;
    {
        CAutoLock lock(g_tableLock);
        hr = Guarded([&] { return table->GetInterfaceFromGlobal(cookie, iid, out); });
    }
    if (FAILED(hr)) *out = nullptr;  // whatever a failed fetch left there is not ours
    return hr;
}

HRESULT CServiceWorker::Call(CWorkerCall::Kind kind, IUnknown *sink, DWORD cookie, DWORD *cookieOut) {
    // The record stays with this object until the thread has ended: after a
    // time-out the worker may still run the call and write into it. A failed
    // allocation leaves calls_ as it was.
    auto *call = new (std::nothrow) CWorkerCall{kind, sink, cookie, std::move(calls_)};
    if (call == nullptr) return kUnexpected;
    calls_.reset(call);
    const HRESULT hr = SubmitOperation(call, StopTimeout());
    if (hr == HRESULT_FROM_WIN32(WAIT_TIMEOUT)) callAbandoned_ = true;
    if (SUCCEEDED(hr) && cookieOut != nullptr) *cookieOut = call->cookie;
    return hr;
}

}  // namespace brim
