// A background thread that runs operations for other threads: a submitter
// queues a request and waits for its done event; the thread runs the requests
// through ExecuteOperation, by the queue thread's one drain rule.
#pragma once

#include <windows.h>

#include <memory>

#include "common/guard.h"
#include "common/owners.h"
#include "common/result.h"
#include "common/validate.h"
#include "service/hbx_queue_thread.h"

namespace brim {

// One queued request. result holds kRequestPending until the thread stores
// the operation's code, or kRequestAbandoned once the submitter stopped
// waiting; whoever changes it last frees the request.
template <class TData>
struct OperationRequestT {
    UniqueHandle done;
    volatile LONG result;
    TData *data;
};

constexpr LONG kRequestAbandoned = static_cast<LONG>(0xFFFFFFFFu);
constexpr LONG kRequestPending = static_cast<LONG>(0xFFFFFFFEu);

template <class TData>
class CHbxAsyncOperation : public CHbxQueueThread<OperationRequestT<TData>> {
public:
    using Request = OperationRequestT<TData>;
    static constexpr DWORD kStopTimeout = 30000;

    CHbxAsyncOperation() = default;
    // Requests that never ran are answered (DropItem), so no submitter waits
    // for a thread that is gone, and abandoned ones are freed.
    ~CHbxAsyncOperation() override {
        this->Stop(CHbxThread::kDestructorStopTimeout);
        this->DropAll();
    }

    // Time-out that the owner gives Stop when it destroys its objects.
    DWORD StopTimeout() const { return kStopTimeout; }

    // Runs one operation on the thread. Waits up to timeoutMs for it; on
    // time-out the request is abandoned (the thread frees it) and the result
    // is HRESULT_FROM_WIN32(WAIT_TIMEOUT).
    HRESULT SubmitOperation(TData *data, DWORD timeoutMs) {
        return Guarded([&]() -> HRESULT {
            if (!IsValidPointer(data)) return Hr(BRIMAPI_E_INVALID_POINTER);
            if (this->ThreadHandle() == nullptr) return kUnexpected;
            auto owned = std::make_unique<Request>();
            owned->done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!owned->done) return kUnexpected;
            owned->result = kRequestPending;
            owned->data = data;
            Request *request = owned.release();
            this->QueueItem(request);
            if (::WaitForSingleObject(request->done.get(), timeoutMs) != WAIT_OBJECT_0 &&
                ::InterlockedCompareExchange(&request->result, kRequestAbandoned, kRequestPending) ==
                    kRequestPending)
                return HRESULT_FROM_WIN32(WAIT_TIMEOUT);
            // The thread has stored the result; its signal follows at once.
            ::WaitForSingleObject(request->done.get(), INFINITE);
            owned.reset(request);
            return static_cast<HRESULT>(owned->result);
        });
    }

    virtual HRESULT ExecuteOperation(TData *data) = 0;

    HRESULT ProcessItem(Request *request) override {
        if (::InterlockedCompareExchange(&request->result, 0, 0) == kRequestAbandoned) {
            delete request;
            return S_OK;
        }
        Complete(request, Guarded([&] { return ExecuteOperation(request->data); }));
        return S_OK;
    }

    void DropItem(Request *request) override { Complete(request, kUnexpected); }

private:
    static void Complete(Request *request, HRESULT code) {
        if (code == kRequestPending || code == kRequestAbandoned) code = kUnexpected;
        if (::InterlockedCompareExchange(&request->result, code, kRequestPending) == kRequestAbandoned) {
            delete request;
            return;
        }
        ::SetEvent(request->done.get());
    }
};

}  // namespace brim
