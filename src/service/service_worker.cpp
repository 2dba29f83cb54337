#include "service/service_worker.h"

#include <new>
#include <utility>

#include "brimapi.h"
#include "common/guard.h"
#include "common/result.h"
#include "common/validate.h"

namespace brim {

CServiceWorker::~CServiceWorker() {
    // A thread left to end by itself may still write into a call's record:
    // those stay allocated rather than freed under it. On the thread itself
    // (its last keep went) the calls are over.
    if (Stop(kDestructorStopTimeout) != S_OK && !IsOwnThread()) (void)calls_.release();
}

HRESULT CServiceWorker::OnThreadStart(DWORD threadId) {
    // The table is the platform's own object: no code of the service runs.
    if (FAILED(::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGlobalInterfaceTable,
                                  reinterpret_cast<void **>(table_.ReleaseAndGetAddressOf())))) {
        table_.Detach();
        return Hr(BRIMAPI_E_SERVICE_NOT_AVAILABLE);
    }
    const HRESULT started = task_.OnWorkerStart();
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
HRESULT CServiceWorker::Register(IUnknown *object, REFIID iid, DWORD *cookie) {
    if (!IsValidPointer(table_.Get())) return kUnexpected;
    return Guarded([&] { return table_->RegisterInterfaceInGlobal(object, iid, cookie); });
}

HRESULT CServiceWorker::Revoke(DWORD *cookie) {
    const DWORD revoked = std::exchange(*cookie, 0);
    if (revoked == 0 || !IsValidPointer(table_.Get())) return S_OK;
    return Guarded([&] { return table_->RevokeInterfaceFromGlobal(revoked); });
}

HRESULT CServiceWorker::Fetch(DWORD cookie, REFIID iid, void **out) {
    if (table_ == nullptr) return kUnexpected;
    const HRESULT hr = Guarded([&] { return table_->GetInterfaceFromGlobal(cookie, iid, out); });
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
    if (SUCCEEDED(hr) && cookieOut != nullptr) *cookieOut = call->cookie;
    return hr;
}

}  // namespace brim
