// The apartment-safe pointer to the device service.
//
// Direct mode: the opening thread can join the multithreaded apartment; the
// service objects are created there and used as they are from every thread.
// Worker mode: the opening thread is in a single-threaded apartment; a worker
// thread of our own creates the objects in the multithreaded apartment, owns
// them and registers them in the global interface table, and every use on an
// application thread fetches a pointer valid there and lets it go after one
// call.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "brim_service.h"
#include "brimapi.h"
#include "common/guard.h"
#include "common/owners.h"
#include "common/result.h"
#include "common/trace.h"
#include "common/validate.h"
#include "service/apartment_join.h"
#include "service/hbx_async_operation.h"

namespace brim {

// One operation on the global interface table.
struct CSmartPtrOperData {
    static constexpr uint32_t kRegister = 1;
    static constexpr uint32_t kRevoke = 2;
    // Run on the worker for the event sink: advise pointer (cookie out),
    // unadvise cookie.
    static constexpr uint32_t kAdvise = 3;
    static constexpr uint32_t kUnadvise = 4;

    uint32_t kind = 0;
    GUID iid = GUID_NULL;
    DWORD cookie = 0;
    IUnknown *pointer = nullptr;
};

using OperationRequest = OperationRequestT<CSmartPtrOperData>;

// In-process, local and remote server.
constexpr DWORD kServiceClassContext = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// The device connection's media index and flags for a media code.
struct MediaSelection {
    ULONG index;
    ULONG flags;
};

inline MediaSelection MapMediaCode(uint32_t media) {
    switch (media) {
        case 1: return {0, 0x101};
        case 2: return {0, 1};
        case 4: return {1, 1};
        case 8: return {2, 1};
        case 16: return {3, 1};
        default: return {0, 1};
    }
}

// Releases p when it still points at readable memory; an unreadable one is
// only dropped.
template <class T>
void ReleaseIfValid(ComPtr<T> &p) {
    if (IsValidPointer(p.Get()))
        p.Reset();
    else
        p.Detach();
}

// The pointer for one service call on the calling thread. A fetched proxy is
// released when the holder goes; a null holder (the fetch failed) makes the
// call through operator-> fail with BRIMAPI_E_UNEXPECTED.
template <class I>
class CServiceRefT {
public:
    CServiceRefT(I *pointer, bool release) : pointer_(pointer), release_(release) {}
    ~CServiceRefT() { reset(); }
    CServiceRefT(CServiceRefT &&other) noexcept
        : pointer_(std::exchange(other.pointer_, nullptr)), release_(other.release_) {}
    CServiceRefT &operator=(CServiceRefT &&) = delete;
    CServiceRefT(const CServiceRefT &) = delete;
    CServiceRefT &operator=(const CServiceRefT &) = delete;

    I *get() const { return pointer_; }
    I *operator->() const {
        THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !IsValidPointer(pointer_));
        return pointer_;
    }
    explicit operator bool() const { return pointer_ != nullptr; }
    bool ReleasesOnExit() const { return release_; }

    void reset() {
        I *p = std::exchange(pointer_, nullptr);
        if (p != nullptr && release_) p->Release();
    }

private:
    I *pointer_;
    bool release_;
};

using CServiceRef = CServiceRefT<IBrimService>;

template <class I, const CLSID &clsid, const IID &iid>
class CSmartIFPtr : public CHbxAsyncOperation<CSmartPtrOperData> {
public:
    CSmartIFPtr() = default;
    ~CSmartIFPtr() override { Destroy(); }

    // Chooses the mode from the calling thread's apartment and creates the
    // service objects (on this thread, or on the worker). The COM join it
    // makes here is undone before it returns; the multithreaded apartment
    // that holds the objects is kept alive for the process instead, so the
    // calling thread leaves as it came, and every thread may use the
    // objects later (direct mode) without a join of its own.
    HRESULT Create() {
        return Guarded([&]() -> HRESULT {
            CallerApartment com;
            BRIM_TRACE_STEP(com.SingleThreaded() ? "service.CoInitializeEx(STA)" : "service.CoInitializeEx(MTA)",
                            com.Result());
            if (FAILED(com.Result())) return com.Result();
            workerMode_ = com.SingleThreaded();
            KeepMultithreadedApartment();
            if (!workerMode_) return CreateInterface();
            const HRESULT started = Start();
            BRIM_TRACE_STEP("service.start_worker", started);
            WaitThreadReady();
            if (iface_ == nullptr) return Hr(BRIMAPI_E_SERVICE_NOT_AVAILABLE);
            return started;
        });
    }

    // Worker mode: stops the worker (its bound: StopTimeout), which releases
    // everything on its own thread; past the bound the worker is left to end
    // by itself and releases them when it does. Direct mode: releases here.
    HRESULT Destroy() {
        return Guarded([&]() -> HRESULT {
            const HRESULT hr = workerMode_ ? Stop(StopTimeout()) : ReleaseInterface();
            // A worker left to end by itself still uses all of this.
            if (hr != S_OK) return hr;
            workerOps_.clear();
            workerMode_ = false;
            iface_.Detach();  // already released by ReleaseInterface
            return hr;
        });
    }

    // The service pointer for one call on the calling thread. Raises
    // BRIMAPI_E_UNEXPECTED when no service pointer is held.
    CServiceRefT<I> Acquire() {
        I *held = iface_.Get();
        THROW_HR_IF(BRIMAPI_E_UNEXPECTED, !IsValidPointer(held));
        if (!workerMode_) return CServiceRefT<I>(held, false);
        I *fetched = nullptr;
        if (table_ != nullptr &&
            FAILED(table_->GetInterfaceFromGlobal(tableCookie_, iid, reinterpret_cast<void **>(&fetched))))
            fetched = nullptr;
        return CServiceRefT<I>(fetched, true);
    }

    // Connects sink to the service's connection point for its events. In
    // worker mode this runs on the worker thread (the multithreaded
    // apartment): advised from an application's single-threaded apartment,
    // the service's calls into the sink would wait for that thread to pump
    // messages, and would be lost once it blocks or ends.
    HRESULT Advise(IUnknown *sink) {
        return Guarded([&]() -> HRESULT {
            if (!workerMode_) return AdviseHere(sink, &adviseCookie_);
            const HRESULT ready = WorkerReady();
            if (FAILED(ready)) return ready;
            return OnWorker(CSmartPtrOperData::kAdvise, sink, 0, &adviseCookie_);
        });
    }

    HRESULT Unadvise() {
        const HRESULT result = Guarded([&]() -> HRESULT {
            if (!workerMode_) return UnadviseHere(adviseCookie_);
            const HRESULT ready = WorkerReady();
            if (FAILED(ready)) return ready;
            return OnWorker(CSmartPtrOperData::kUnadvise, nullptr, adviseCookie_, nullptr);
        });
        adviseCookie_ = 0;
        return result;
    }

    // The stored pointer, in the apartment where it was created.
    I *InterfacePointer() const { return iface_.Get(); }
    bool IsWorkerMode() const { return workerMode_; }

    HRESULT OnThreadStart(DWORD) override {
        return Guarded([&]() -> HRESULT {
            if (FAILED(::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IGlobalInterfaceTable,
                                          reinterpret_cast<void **>(table_.ReleaseAndGetAddressOf())))) {
                table_.Detach();
                return Hr(BRIMAPI_E_SERVICE_NOT_AVAILABLE);
            }
            const HRESULT hr = CreateInterface();
            if (FAILED(hr)) return hr;
            return table_->RegisterInterfaceInGlobal(iface_.Get(), iid, &tableCookie_);
        });
    }

    HRESULT OnThreadExit(DWORD) override {
        return Guarded([&]() -> HRESULT {
            if (IsValidPointer(table_.Get()) && tableCookie_ != 0)
                table_->RevokeInterfaceFromGlobal(tableCookie_);
            DisconnectSink();
            const HRESULT hr = ReleaseInterface();
            ReleaseIfValid(table_);
            tableCookie_ = 0;
            return hr;
        });
    }

    HRESULT ExecuteOperation(CSmartPtrOperData *data) override {
        return Guarded([&]() -> HRESULT {
            if (!IsValidPointer(data)) return Hr(BRIMAPI_E_INVALID_POINTER);
            if (!IsValidPointer(table_.Get())) return kUnexpected;
            switch (data->kind) {
                case CSmartPtrOperData::kRegister:
                    return table_->RegisterInterfaceInGlobal(data->pointer, data->iid, &data->cookie);
                case CSmartPtrOperData::kRevoke:
                    return table_->RevokeInterfaceFromGlobal(data->cookie);
                case CSmartPtrOperData::kAdvise: {
                    const HRESULT hr = AdviseHere(data->pointer, &data->cookie);
                    if (SUCCEEDED(hr)) advisedSink_ = data->pointer;
                    return hr;
                }
                case CSmartPtrOperData::kUnadvise: {
                    const HRESULT hr = UnadviseHere(data->cookie);
                    DisconnectSink();  // withdrawn: nobody calls it any more
                    return hr;
                }
                default:
                    return Hr(BRIMAPI_E_INVALID_PARAMETER);
            }
        });
    }

    virtual HRESULT CreateInterface() {
        return Guarded([&] {
            return ::CoCreateInstance(clsid, nullptr, kServiceClassContext, iid,
                                      reinterpret_cast<void **>(iface_.ReleaseAndGetAddressOf()));
        });
    }

    virtual HRESULT ReleaseInterface() {
        ReleaseIfValid(iface_);
        return S_OK;
    }

protected:
    // Runs one table operation on this thread; kind 1 writes the cookie.
    HRESULT RunTableOperation(uint32_t kind, REFIID id, IUnknown *pointer, DWORD *cookie) {
        auto data = std::make_unique<CSmartPtrOperData>();
        data->kind = kind;
        data->iid = id;
        data->cookie = *cookie;
        data->pointer = pointer;
        const HRESULT hr = ExecuteOperation(data.get());
        if (kind == CSmartPtrOperData::kRegister) *cookie = data->cookie;
        return hr;
    }

    // A pointer registered in the table, valid on the calling thread.
    template <class T>
    HRESULT FetchFromTable(DWORD cookie, REFIID id, ComPtr<T> &out) {
        const HRESULT hr = table_->GetInterfaceFromGlobal(
            cookie, id, reinterpret_cast<void **>(out.ReleaseAndGetAddressOf()));
        if (FAILED(hr)) out.Detach();
        return hr;
    }

    ComPtr<I> iface_;
    bool workerMode_ = false;
    DWORD tableCookie_ = 0;
    DWORD adviseCookie_ = 0;
    ComPtr<IGlobalInterfaceTable> table_;

private:
    // How long an application thread waits for the worker to advise or
    // unadvise the sink: the worker's own stop time-out.
    DWORD WorkerCallTimeout() const { return StopTimeout(); }

    HRESULT WorkerReady() const {
        if (!IsValidPointer(iface_.Get())) return Hr(BRIMAPI_E_INVALID_POINTER);
        if (table_ == nullptr) return Hr(BRIMAPI_E_NO_SERVICE_INTERFACE);
        return S_OK;
    }

    // Runs one sink operation on the worker and waits for it. The data stays
    // with this object until the worker is stopped: after a time-out the
    // worker may still write into it.
    HRESULT OnWorker(uint32_t kind, IUnknown *pointer, DWORD cookie, DWORD *cookieOut) {
        workerOps_.push_back(std::make_unique<CSmartPtrOperData>());
        CSmartPtrOperData *data = workerOps_.back().get();
        data->kind = kind;
        data->iid = IID_IBrimServiceEvents;
        data->cookie = cookie;
        data->pointer = pointer;
        const HRESULT hr = this->SubmitOperation(data, WorkerCallTimeout());
        if (SUCCEEDED(hr) && cookieOut != nullptr) *cookieOut = data->cookie;
        return hr;
    }

    // Advise and unadvise on the calling thread: the opening or closing
    // thread in direct mode, the worker in worker mode. Either way the
    // service object is used as it is, in the apartment it was created in.
    HRESULT AdviseHere(IUnknown *sink, DWORD *cookie) {
        ComPtr<IConnectionPointContainer> container;
        const HRESULT hr = EventsContainer(container);
        if (FAILED(hr)) return hr;
        ComPtr<IConnectionPoint> point;
        HRESULT result = Guarded([&] { return container->FindConnectionPoint(IID_IBrimServiceEvents, &point); });
        BRIM_TRACE_STEP("service.FindConnectionPoint", result);
        if (SUCCEEDED(result) && !IsValidPointer(point.Get())) {
            point.Detach();
            return Hr(BRIMAPI_E_NO_SERVICE_INTERFACE);
        }
        if (SUCCEEDED(result)) {
            result = Guarded([&] { return point->Advise(sink, cookie); });
            BRIM_TRACE_STEP("service.Advise", result);
        }
        return result;
    }

    HRESULT UnadviseHere(DWORD cookie) {
        ComPtr<IConnectionPointContainer> container;
        const HRESULT hr = EventsContainer(container);
        if (FAILED(hr)) return hr;
        ComPtr<IConnectionPoint> point;
        HRESULT last = Guarded([&] { return container->FindConnectionPoint(IID_IBrimServiceEvents, &point); });
        if (SUCCEEDED(last) && !IsValidPointer(point.Get())) {
            point.Detach();
            return Hr(BRIMAPI_E_NO_SERVICE_INTERFACE);
        }
        if (SUCCEEDED(last)) last = Guarded([&] { return point->Unadvise(cookie); });
        return last;
    }

    // The connection point container of the service object, in the
    // apartment where the object was created.
    HRESULT EventsContainer(ComPtr<IConnectionPointContainer> &container) {
        if (!IsValidPointer(iface_.Get())) return Hr(BRIMAPI_E_INVALID_POINTER);
        const HRESULT hr = Guarded([&] { return iface_->QueryInterface(IID_PPV_ARGS(&container)); });
        if (!IsValidPointer(container.Get())) {
            container.Detach();
            return Hr(BRIMAPI_E_NO_SERVICE_INTERFACE);
        }
        return FAILED(hr) ? hr : S_OK;
    }

    // An out-of-process service holds the sink through a stub in this
    // apartment. A handle ended without Unadvise (library shutdown) would
    // leave the service calling a stub whose apartment may be gone once the
    // last worker leaves it, so the worker cuts those connections as it ends.
    void DisconnectSink() {
        if (!advisedSink_) return;
        Guarded([&] { return ::CoDisconnectObject(advisedSink_.Get(), 0); });
        advisedSink_.Reset();
    }

    std::vector<std::unique_ptr<CSmartPtrOperData>> workerOps_;
    ComPtr<IUnknown> advisedSink_;  // worker mode, touched on the worker only
};

// The service pointer of one device connection: the locator's service
// object number N, its binding and device connection, and the service
// interface I.
template <class I, const IID &iid, unsigned N>
class CSLSrvPtr : public CSmartIFPtr<I, GUID_NULL, iid> {
    using Base = CSmartIFPtr<I, GUID_NULL, iid>;

public:
    CSLSrvPtr() = default;
    ~CSLSrvPtr() override {
        // Destroyed here, while the worker's exit still reaches this class's
        // ReleaseInterface; what a terminated worker left is released after.
        this->Destroy();
        Guarded([&] {
            ReleaseIfValid(binding_);
            ReleaseIfValid(connection_);
        });
    }

    HRESULT Connect(const wchar_t *deviceId, uint32_t media) {
        return Guarded([&]() -> HRESULT {
            const MediaSelection selection = MapMediaCode(media);
            UniqueBstr id;
            if (deviceId != nullptr) {
                id.reset(::SysAllocString(deviceId));
                if (!id) return kUnexpected;
            }
            ComPtr<IDeviceConnection> fetched;
            IDeviceConnection *connection = connection_.Get();
            if (this->workerMode_ && this->table_ != nullptr) {
                const HRESULT hr = this->FetchFromTable(connectionCookie_, IID_IDeviceConnection, fetched);
                if (FAILED(hr)) return hr;
                connection = fetched.Get();
            }
            if (!IsValidPointer(connection)) return kUnexpected;
            const HRESULT connected = Guarded([&] {
                return connection->ConnectDevice(id.get(), selection.index, selection.flags, 0, 0);
            });
            BRIM_TRACE_STEP("service.ConnectDevice", connected, trace::Wide("device", deviceId),
                            trace::Number("media_index", selection.index), trace::Hex("flags", selection.flags));
            return connected;
        });
    }

    HRESULT Disconnect() {
        return Guarded([&]() -> HRESULT {
            ComPtr<IServiceBinding> fetched;
            IServiceBinding *binding = binding_.Get();
            if (this->workerMode_ && this->table_ != nullptr) {
                const HRESULT hr = this->FetchFromTable(bindingCookie_, IID_IServiceBinding, fetched);
                if (FAILED(hr)) return hr;
                binding = fetched.Get();
            }
            if (!IsValidPointer(binding)) return kUnexpected;
            return Guarded([&] { return binding->Unbind(); });
        });
    }

    HRESULT CreateInterface() override {
        return Guarded([&]() -> HRESULT {
            ComPtr<IServiceLocator> locator;
            ComPtr<IUnknown> object;
            HRESULT hr = ::CoCreateInstance(CLSID_ServiceLocator, nullptr, kServiceClassContext,
                                            IID_IServiceLocator,
                                            reinterpret_cast<void **>(locator.GetAddressOf()));
            BRIM_TRACE_STEP("service.CoCreateInstance(ServiceLocator)", hr);
            if (SUCCEEDED(hr)) {
                hr = Guarded([&] { return locator->GetServiceObject(N, &object); });
                BRIM_TRACE_STEP("service.GetServiceObject", hr);
            }
            ReleaseIfValid(locator);
            if (SUCCEEDED(hr) && !IsValidPointer(object.Get())) {
                object.Detach();
                hr = kUnexpected;
            }
            if (SUCCEEDED(hr)) {
                hr = Guarded([&] { return object->QueryInterface(IID_PPV_ARGS(&binding_)); });
                BRIM_TRACE_STEP("service.QueryInterface(IServiceBinding)", hr);
                if (SUCCEEDED(hr) && this->workerMode_)
                    hr = this->RunTableOperation(CSmartPtrOperData::kRegister, IID_IServiceBinding,
                                                 binding_.Get(), &bindingCookie_);
                if (SUCCEEDED(hr)) {
                    hr = Guarded([&] { return object->QueryInterface(IID_PPV_ARGS(&connection_)); });
                    BRIM_TRACE_STEP("service.QueryInterface(IDeviceConnection)", hr);
                    if (SUCCEEDED(hr) && this->workerMode_)
                        hr = this->RunTableOperation(CSmartPtrOperData::kRegister, IID_IDeviceConnection,
                                                     connection_.Get(), &connectionCookie_);
                }
            }
            ReleaseIfValid(object);
            if (FAILED(hr)) return hr;

            ComPtr<IUnknown> service;
            hr = Guarded([&] { return binding_->GetService(&service); });
            BRIM_TRACE_STEP("service.GetService", hr);
            if (FAILED(hr)) return hr;
            if (!IsValidPointer(service.Get())) {
                service.Detach();
                return kUnexpected;
            }
            hr = Guarded([&] {
                return service->QueryInterface(iid, reinterpret_cast<void **>(this->iface_.ReleaseAndGetAddressOf()));
            });
            BRIM_TRACE_STEP("service.QueryInterface(IBrimService)", hr);
            ReleaseIfValid(service);
            return hr;
        });
    }

    HRESULT ReleaseInterface() override {
        return Guarded([&]() -> HRESULT {
            HRESULT hr = S_OK;
            if (this->workerMode_) {
                this->RunTableOperation(CSmartPtrOperData::kRevoke, IID_IDeviceConnection, nullptr,
                                        &connectionCookie_);
                hr = this->RunTableOperation(CSmartPtrOperData::kRevoke, IID_IServiceBinding, nullptr,
                                             &bindingCookie_);
                connectionCookie_ = 0;
                bindingCookie_ = 0;
            }
            if (IsValidPointer(binding_.Get())) {
                Guarded([&] { return binding_->Unbind(); });
                binding_.Reset();
            }
            ReleaseIfValid(binding_);
            ReleaseIfValid(connection_);
            ReleaseIfValid(this->iface_);
            return hr;
        });
    }

private:
    ComPtr<IServiceBinding> binding_;
    DWORD bindingCookie_ = 0;
    ComPtr<IDeviceConnection> connection_;
    DWORD connectionCookie_ = 0;
};

}  // namespace brim
