// The apartment-safe pointer to the device service.
//
// Direct mode: the opening thread can join the multithreaded apartment; the
// service objects are created there and used as they are from every thread.
// Worker mode: the opening thread is in a single-threaded apartment; the
// worker (service_worker.h) creates the objects in the multithreaded
// apartment, owns them and registers them in the global interface table, and
// every use on an application thread fetches a pointer valid there and lets
// it go after one call.
//
// Each call into the service's objects is guarded on its own, with the
// owners of what it gives back outside the guard; the callers' own guards
// are the boundary for anything raised on the way (Acquire raises).
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <utility>

#include "brim_service.h"
#include "common/apartment_join.h"
#include "common/owners.h"
#include "common/result.h"
#include "service/service_worker.h"

namespace brim {

// The pointer for one service call on the calling thread. A fetched proxy is
// released when the holder goes; a null holder (the fetch failed) makes the
// call through operator-> fail with BRIMAPI_E_UNEXPECTED. A caller that
// passes on the service's codes asks the holder first: FetchResult is the
// fetch's own answer, which then stands for the call's (in direct mode the
// same call on the held pointer answers for itself).
template <class I>
class CServiceRefT {
public:
    CServiceRefT(I *pointer, bool release, HRESULT fetched = S_OK)
        : pointer_(pointer), release_(release), fetched_(fetched) {}
    ~CServiceRefT() { reset(); }
    CServiceRefT(CServiceRefT &&other) noexcept
        : pointer_(std::exchange(other.pointer_, nullptr)), release_(other.release_), fetched_(other.fetched_) {}
    CServiceRefT &operator=(CServiceRefT &&) = delete;
    CServiceRefT(const CServiceRefT &) = delete;
    CServiceRefT &operator=(const CServiceRefT &) = delete;

    I *get() const { return pointer_; }
    // Raises BRIMAPI_E_UNEXPECTED when the holder has no usable pointer.
    I *operator->() const;
    explicit operator bool() const { return pointer_ != nullptr; }
    bool ReleasesOnExit() const { return release_; }
    // S_OK, or why there is no pointer: the table's answer to the fetch
    // (BRIMAPI_E_UNEXPECTED when the fetch gave no pointer without saying
    // why).
    HRESULT FetchResult() const { return pointer_ != nullptr ? S_OK : FAILED(fetched_) ? fetched_ : kUnexpected; }

    void reset();

private:
    I *pointer_;
    bool release_;
    HRESULT fetched_;
};

using CServiceRef = CServiceRefT<IBrimService>;

class CServicePtr final : private CWorkerTask {
public:
    CServicePtr();
    ~CServicePtr();
    CServicePtr(const CServicePtr &) = delete;
    CServicePtr &operator=(const CServicePtr &) = delete;

    // Chooses the mode from the calling thread's apartment and creates the
    // service objects (on this thread, or on the worker). A failure releases
    // whatever was obtained before it returns; a worker that cannot be
    // started gives the start's code, one whose start failed (or did not
    // answer within its ready bound) BRIMAPI_E_SERVICE_NOT_AVAILABLE. The COM join it
    // makes here is undone before it returns; the multithreaded apartment
    // that holds the objects is kept alive for the process instead, so the
    // calling thread leaves as it came, and every thread may use the
    // objects later (direct mode) without a join of its own.
    HRESULT Create();
    // The same within a join the caller holds on this thread already (the
    // open's): its result chooses the mode, and no second join is made.
    HRESULT Create(const CallerApartment &joined);
    // Worker mode: stops the worker (its bound: its stop time-out, or none
    // left when a call to it was abandoned past that bound already), which
    // releases everything on its own thread; past the bound the worker is
    // left to end by itself and releases them when it does (S_FALSE).
    // Direct mode: releases here.
    HRESULT Destroy();

    // The service pointer for one call on the calling thread. Raises
    // BRIMAPI_E_UNEXPECTED when no service pointer is held.
    CServiceRef Acquire();

    // Connects the device for a media code (BRIMAPI_MEDIA_*).
    HRESULT Connect(const wchar_t *deviceId, uint32_t media);
    HRESULT Disconnect();

    // Connects sink to the service's connection point for its events. In
    // worker mode this runs on the worker thread (the multithreaded
    // apartment): advised from an application's single-threaded apartment,
    // the service's calls into the sink would wait for that thread to pump
    // messages, and would be lost once it blocks or ends.
    HRESULT Advise(IUnknown *sink);
    HRESULT Unadvise();

    // The stored pointer, in the apartment where it was created; null unless
    // Create succeeded (and until Destroy).
    IBrimService *InterfacePointer() const { return usable_ ? service_.Get() : nullptr; }
    bool IsWorkerMode() const { return workerMode_; }
    const CServiceWorker &Worker() const { return worker_; }

    // The worker keeps the owner of this object for its life (CHbxThread).
    void SetKeeper(CThreadKeeper *keeper) { worker_.SetKeeper(keeper); }

private:
    HRESULT OnWorkerStart() override;
    HRESULT OnWorkerExit() override;
    HRESULT OnWorkerCall(CWorkerCall &call) override;

    // The locator's service object, its binding and device connection, and
    // the service interface, on the calling thread. In worker mode (the
    // worker's thread) binding and connection are registered as they come.
    HRESULT CreateObjects();
    // Unbinds and releases every object held, on the calling thread.
    void ReleaseObjects();
    // Worker mode, on the worker: revokes every registration, cuts the
    // sink's connections and releases every object; the binding's
    // revocation's result.
    HRESULT ReleaseEverything();
    // The object for one call on this thread: the held one in direct mode,
    // one fetched with cookie in worker mode (*fetched: the fetch's answer).
    template <class I>
    CServiceRefT<I> Here(const ComPtr<I> &held, DWORD cookie, HRESULT *fetched);

    // Advise and unadvise on the calling thread: the opening or closing
    // thread in direct mode, the worker in worker mode. Either way the
    // service object is used as it is, in the apartment it was created in.
    HRESULT AdviseHere(IUnknown *sink, DWORD *cookie);
    HRESULT UnadviseHere(DWORD cookie);
    // The service object's connection point for its events.
    HRESULT FindEventsPoint(ComPtr<IConnectionPoint> &point);
    // Worker mode: the service object and the worker's table are there.
    HRESULT WorkerReady() const;
    // Worker mode, on the worker: cuts the service's connection to the sink.
    void DisconnectSink();

    ComPtr<IServiceBinding> binding_;
    ComPtr<IDeviceConnection> connection_;
    ComPtr<IBrimService> service_;
    // Worker mode: the three objects' registrations in the table.
    DWORD bindingCookie_ = 0;
    DWORD connectionCookie_ = 0;
    DWORD serviceCookie_ = 0;
    DWORD adviseCookie_ = 0;
    // An out-of-process service holds the sink through a stub in the
    // worker's apartment. A handle ended without Unadvise (library shutdown)
    // would leave the service calling a stub whose apartment may be gone
    // once the last worker leaves it, so the worker cuts those connections as
    // it ends. Touched on the worker only.
    ComPtr<IUnknown> advisedSink_;
    bool workerMode_ = false;
    // Create succeeded: the objects are there and, in worker mode, the
    // worker has answered. Until then (and from Destroy on) nothing of the
    // connection is used from an application thread.
    bool usable_ = false;
    // Last: destroyed first, so its thread has ended before the objects above
    // go.
    CServiceWorker worker_;
};

}  // namespace brim
