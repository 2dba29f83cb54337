// A background thread that runs operations for other threads: a submitter
// queues a request and waits for its done event, up to its bound; the thread
// runs the requests through ExecuteOperation, by the queue thread's one drain
// rule.
//
// Who frees a request (the abandon protocol). A request is one heap object:
// its done event, its result field and the operation's data (borrowed from
// the submitter, or owned by the request, SubmitOwned). The submitter makes
// it and holds its owner; the queue only points at it. The result field
// starts as kRequestPending and leaves that state exactly once, by one of two
// compare-exchanges, and the side whose exchange comes second frees the
// request:
// - the thread, having run the operation (or the queue dropping a request it
//   never ran), stores the code and then signals the done event; from then
//   on the request is the submitter's alone, which waits for the signal (it
//   follows the store at once), reads the code and frees the request with its
//   owner;
// - a submitter whose wait ran out stores kRequestAbandoned and lets go of
//   its owner: the request, and the data it owns, are the thread's, which
//   frees them when it comes to the request, without running the operation
//   if it has not begun, or in place of storing the code if it has.
// So nobody frees a request the other side may still touch, and nothing is
// left behind: an abandoned call's data goes with its request, whenever the
// service lets the thread finish it.
#pragma once

#include <windows.h>

#include <memory>

#include "brimapi.h"
#include "common/owners.h"
#include "common/result.h"
#include "service/hbx_queue_thread.h"

namespace brim {

constexpr LONG kRequestAbandoned = static_cast<LONG>(0xFFFFFFFFu);
constexpr LONG kRequestPending = static_cast<LONG>(0xFFFFFFFEu);

// One queued request; its result field is the protocol above.
template <class TData>
struct OperationRequestT {
    UniqueHandle done;
    volatile LONG result = kRequestPending;
    TData *data = nullptr;
    // The data, when the request owns it (SubmitOwned): an abandoned
    // request's data is freed with it.
    std::unique_ptr<TData> owned;
};

template <class TData>
class CHbxAsyncOperation : public CHbxQueueThread<OperationRequestT<TData>> {
public:
    using Request = OperationRequestT<TData>;
    static constexpr DWORD kStopTimeout = 30000;

    CHbxAsyncOperation() = default;
    // Requests that never ran are answered (DropItem), so no submitter waits
    // for a thread that is gone, and abandoned ones are freed. A thread that
    // a derived destructor has stopped already (or that never ran: direct
    // mode) is not stopped again, and an empty queue has nothing to drop.
    // (Once the thread has ended its batch is empty: every take puts back
    // what it did not process.)
    ~CHbxAsyncOperation() override {
        if (this->ThreadHandle() != nullptr) this->Stop(CHbxThread::kDestructorStopTimeout);
        this->DropAll();
    }

    // Time-out that the owner gives Stop when it destroys its objects.
    DWORD StopTimeout() const { return kStopTimeout; }

    // Runs one operation on the thread on data the caller keeps alive until
    // the thread is done with it (past a time-out too). Waits up to timeoutMs
    // for it; on time-out the request is abandoned (the thread frees it) and
    // the result is HRESULT_FROM_WIN32(WAIT_TIMEOUT). Null data:
    // BRIMAPI_E_INVALID_POINTER; no thread: BRIMAPI_E_UNEXPECTED. Raises when
    // the request cannot be allocated.
    HRESULT SubmitOperation(TData *data, DWORD timeoutMs) {
        if (data == nullptr) return Hr(BRIMAPI_E_INVALID_POINTER);
        auto request = std::make_unique<Request>();
        request->data = data;
        return Submit(request, timeoutMs);
    }

    // As SubmitOperation, with data the request owns while the thread may
    // use it: when the call is answered (or never queued) data is the
    // caller's again; when it is abandoned, data is left empty and goes with
    // the request.
    HRESULT SubmitOwned(std::unique_ptr<TData> &data, DWORD timeoutMs) {
        if (!data) return Hr(BRIMAPI_E_INVALID_POINTER);
        auto request = std::make_unique<Request>();
        request->data = data.get();
        request->owned = std::move(data);
        const HRESULT hr = Submit(request, timeoutMs);
        if (request) data = std::move(request->owned);
        return hr;
    }

    virtual HRESULT ExecuteOperation(TData *data) = 0;

    HRESULT ProcessItem(Request *request) override {
        if (::InterlockedCompareExchange(&request->result, 0, 0) == kRequestAbandoned) {
            std::unique_ptr<Request> abandoned(request);
            return S_OK;
        }
        // The submitter waits for a code: whatever the operation raises is
        // its answer, not a failure that passes the request by.
        Complete(request, ResultOf([&] { return ExecuteOperation(request->data); }));
        return S_OK;
    }

    void DropItem(Request *request) override { Complete(request, kUnexpected); }

private:
    // Queues request and waits for it. request stays the caller's unless the
    // call is abandoned, which empties it.
    HRESULT Submit(std::unique_ptr<Request> &request, DWORD timeoutMs) {
        if (this->ThreadHandle() == nullptr) return kUnexpected;
        request->done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!request->done) return kUnexpected;
        const HRESULT queued = this->QueueItem(request.get());
        if (FAILED(queued)) return queued;  // not queued: still ours alone
        if (::WaitForSingleObject(request->done.get(), timeoutMs) != WAIT_OBJECT_0 &&
            ::InterlockedCompareExchange(&request->result, kRequestAbandoned, kRequestPending) ==
                kRequestPending) {
            (void)request.release();  // the thread's now
            return HRESULT_FROM_WIN32(WAIT_TIMEOUT);
        }
        // The thread has stored the result; its signal follows at once.
        ::WaitForSingleObject(request->done.get(), INFINITE);
        return static_cast<HRESULT>(request->result);
    }

    static void Complete(Request *request, HRESULT code) {
        if (code == kRequestPending || code == kRequestAbandoned) code = kUnexpected;
        if (::InterlockedCompareExchange(&request->result, code, kRequestPending) == kRequestAbandoned) {
            std::unique_ptr<Request> abandoned(request);
            return;
        }
        ::SetEvent(request->done.get());
    }
};

}  // namespace brim
