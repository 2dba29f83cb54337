#include "service/service_worker.h"

#include <memory>
#include <utility>

#include "brimapi.h"
#include "common/guard.h"
#include "common/result.h"
#include "common/sync.h"

namespace brim {

namespace {

// The one lock around every call into the process's interface table (see
// the header). Constant-initialised: usable before any constructor has run,
// so its construction races with nothing.
SlimLock g_tableLock;

// The three table calls, each with the lock held. Registering, revoking and
// fetching reach the platform's marshalling and, through it, the object's
// own reference counting: each is guarded on its own, inside the lock's
// scope, so a fault unwinds no further than the guard and the lock is still
// left by its scope.
HRESULT RegisterLocked(IGlobalInterfaceTable *table, IUnknown *object, REFIID iid, DWORD *cookie)
    BRIM_REQUIRES(g_tableLock) {
    return Guarded([&] { return table->RegisterInterfaceInGlobal(object, iid, cookie); });
}

HRESULT RevokeLocked(IGlobalInterfaceTable *table, DWORD cookie) BRIM_REQUIRES(g_tableLock) {
    return Guarded([&] { return table->RevokeInterfaceFromGlobal(cookie); });
}

HRESULT FetchLocked(IGlobalInterfaceTable *table, DWORD cookie, REFIID iid, void **out) BRIM_REQUIRES(g_tableLock) {
    return Guarded([&] { return table->GetInterfaceFromGlobal(cookie, iid, out); });
}

}  // namespace

CServiceWorker::CServiceWorker(CWorkerTask &task) : task_(task), startResult_(Hr(BRIMAPI_E_SERVICE_NOT_AVAILABLE)) {}

// The calls' records went with their requests (see the header): nothing of
// them is left here, whether the thread ends within the bound or not.
// A worker that never ran (direct mode) or that Destroy has stopped has no
// thread to stop.
CServiceWorker::~CServiceWorker() {
    if (ThreadHandle() != nullptr) Stop(kDestructorStopTimeout);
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
    if (call == nullptr) return Hr(BRIMAPI_E_INVALID_POINTER);
    if (!table_) return kUnexpected;
    return task_.OnWorkerCall(*call);
}

HRESULT CServiceWorker::Register(IUnknown *object, REFIID iid, DWORD *cookie) {
    IGlobalInterfaceTable *table = table_.Get();
    if (table == nullptr) return kUnexpected;
    ExclusiveScope lock(g_tableLock);
    return RegisterLocked(table, object, iid, cookie);
}

HRESULT CServiceWorker::Revoke(DWORD *cookie) {
    const DWORD revoked = std::exchange(*cookie, 0);
    IGlobalInterfaceTable *table = table_.Get();
    if (revoked == 0 || table == nullptr) return S_OK;
    ExclusiveScope lock(g_tableLock);
    return RevokeLocked(table, revoked);
}

HRESULT CServiceWorker::Fetch(DWORD cookie, REFIID iid, void **out) {
    IGlobalInterfaceTable *table = table_.Get();
    if (table == nullptr) return kUnexpected;
    HRESULT hr;
    {
        ExclusiveScope lock(g_tableLock);
        hr = FetchLocked(table, cookie, iid, out);
    }
    if (FAILED(hr)) *out = nullptr;  // whatever a failed fetch left there is not ours
    return hr;
}

HRESULT CServiceWorker::Call(CWorkerCall::Kind kind, IUnknown *sink, DWORD cookie, DWORD *cookieOut) {
    // A record or request that cannot be allocated is this call's failure
    // (BRIMAPI_E_UNEXPECTED), not the caller's: a close goes on with its
    // other steps.
    return ResultOf([&]() -> HRESULT {
        auto call = std::make_unique<CWorkerCall>(CWorkerCall{kind, sink, cookie});
        const HRESULT hr = SubmitOwned(call, StopTimeout());
        // Abandoned: the record is the worker's now, which frees it when the
        // call returns.
        if (!call) {
            callAbandoned_ = true;
            return hr;
        }
        if (SUCCEEDED(hr) && cookieOut != nullptr) *cookieOut = call->cookie;
        return hr;
    });
}

}  // namespace brim
