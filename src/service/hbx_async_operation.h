// A background thread that runs operations for other threads: a submitter
// queues a request and waits for its done event; the thread runs one request
// per wake-up through ExecuteOperation.
#pragma once

#include <windows.h>

#include <deque>
#include <memory>

#include "common/guard.h"
#include "common/owners.h"
#include "common/sync.h"
#include "common/validate.h"
#include "service/hbx_thread.h"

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
class CHbxAsyncOperation : public CHbxThread {
public:
    using Request = OperationRequestT<TData>;
    static constexpr DWORD kStopTimeout = 30000;

    CHbxAsyncOperation() = default;
    ~CHbxAsyncOperation() override {
        Stop(kDestructorStopTimeout);
        // Requests that never ran are answered, so no submitter waits for a
        // thread that is gone, and abandoned ones are freed.
        std::deque<Request *> left;
        {
            CAutoLock lock(queueLock_);
            left.swap(queue_);
        }
        for (Request *request : left) Complete(request, kUnexpected);
    }

    // Time-out that the owner gives Stop when it destroys its objects.
    DWORD StopTimeout() const { return stopTimeout_; }

    // Runs one operation on the thread. Waits up to timeoutMs for it; on
    // time-out the request is abandoned (the thread frees it) and the result
    // is HRESULT_FROM_WIN32(WAIT_TIMEOUT).
    HRESULT SubmitOperation(TData *data, DWORD timeoutMs) {
        return Guarded([&]() -> HRESULT {
            if (!IsValidPointer(data)) return Hr(BRIMAPI_E_INVALID_POINTER);
            if (ThreadHandle() == nullptr) return kUnexpected;
            auto owned = std::make_unique<Request>();
            owned->done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!owned->done) return kUnexpected;
            owned->result = kRequestPending;
            owned->data = data;
            {
                CAutoLock lock(queueLock_);
                queue_.push_back(owned.get());
            }
            Request *request = owned.release();
            SignalWork();
            if (::WaitForSingleObject(request->done.get(), timeoutMs) != WAIT_OBJECT_0 &&
                ::InterlockedCompareExchange(&request->result, kRequestAbandoned,
                                             kRequestPending) == kRequestPending)
                return HRESULT_FROM_WIN32(WAIT_TIMEOUT);
            // The thread has stored the result; its signal follows at once.
            ::WaitForSingleObject(request->done.get(), INFINITE);
            owned.reset(request);
            return static_cast<HRESULT>(owned->result);
        });
    }

    virtual HRESULT ExecuteOperation(TData *data) = 0;

    HRESULT OnWorkEvent(DWORD) override {
        Guarded([&]() -> HRESULT {
            Request *request = nullptr;
            {
                CAutoLock lock(queueLock_);
                if (queue_.empty()) return S_OK;
                request = queue_.front();
                queue_.pop_front();
            }
            if (!IsValidPointer(request)) return S_OK;
            if (::InterlockedCompareExchange(&request->result, 0, 0) == kRequestAbandoned) {
                delete request;
                return S_OK;
            }
            Complete(request, Guarded([&] { return ExecuteOperation(request->data); }));
            return S_OK;
        });
        if (!QueueEmpty()) SignalWork();
        return S_OK;
    }

protected:
    bool QueueEmpty() {
        CAutoLock lock(queueLock_);
        return queue_.empty();
    }

private:
    static void Complete(Request *request, HRESULT code) {
        if (code == kRequestPending || code == kRequestAbandoned) code = kUnexpected;
        if (::InterlockedCompareExchange(&request->result, code, kRequestPending) ==
            kRequestAbandoned) {
            delete request;
            return;
        }
        ::SetEvent(request->done.get());
    }

    DWORD stopTimeout_ = kStopTimeout;
    std::deque<Request *> queue_;
    CriticalSection queueLock_;
};

}  // namespace brim
