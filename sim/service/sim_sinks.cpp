// Event sinks of the sessions: advise, unadvise, and what a session's end
// takes with it.
#include "simulator.h"

namespace brimsim {

using brim::CAutoLock;

HRESULT Simulator::Advise(const std::shared_ptr<Session> &session, IUnknown *sink, DWORD *cookie) {
    if (!sink || !cookie) return E_POINTER;
    *cookie = 0;
    brim::ComPtr<IBrimServiceEvents> events;
    if (FAILED(sink->QueryInterface(IID_IBrimServiceEvents, reinterpret_cast<void **>(events.GetAddressOf()))))
        return CONNECT_E_CANNOTCONNECT;
    auto record = std::make_shared<Sink>();
    record->session = session;
    APTTYPE type = APTTYPE_MTA;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    if (SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MTA) {
        // The event thread lives in this apartment too and may call the
        // pointer as it is (a proxy already, when the sink is elsewhere).
        record->direct = events;
    } else {
        // The sink is valid in the caller's single-threaded apartment only;
        // the table hands the event thread a proxy to it.
        brim::ComPtr<IGlobalInterfaceTable> table;
        HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IGlobalInterfaceTable, reinterpret_cast<void **>(table.GetAddressOf()));
        if (FAILED(hr)) return hr;
        hr = table->RegisterInterfaceInGlobal(events.Get(), IID_IBrimServiceEvents, &record->table);
        if (FAILED(hr)) return hr;
    }
    {
        CAutoLock hold(lock_);
        record->cookie = nextCookie_++;
        sinks_.push_back(record);
    }
    EnsureThread();
    *cookie = record->cookie;
    return S_OK;
}

void Simulator::RemoveSinks(std::vector<std::shared_ptr<Sink>> sinks) {
    // A call to the sink that is under way ends first, so that nothing calls
    // the sink once Unadvise has returned (the event thread itself, calling
    // Unadvise from inside the sink, does not wait for itself).
    bool self = GetCurrentThreadId() == threadId_;
    for (const auto &sink : sinks) {
        for (ULONG waited = 0; !self && waited < 30000; waited += 20) {
            {
                CAutoLock hold(lock_);
                if (!sink->inCall) break;
            }
            PumpingWait(callDone_.get(), 20);
        }
    }
    // Every reference to the sink is gone when this returns: its owner may
    // destroy it right after Unadvise.
    brim::ComPtr<IGlobalInterfaceTable> table;
    CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                     reinterpret_cast<void **>(table.GetAddressOf()));
    for (const auto &sink : sinks) {
        brim::ComPtr<IBrimServiceEvents> direct;
        {
            CAutoLock hold(lock_);
            direct.Swap(sink->direct);
        }
        direct.Reset();
        if (sink->table != 0 && table) table->RevokeInterfaceFromGlobal(sink->table);
    }
    CAutoLock hold(lock_);
    for (const auto &sink : sinks) {
        sink->session.reset();
        retired_.push_back(sink);
    }
}

HRESULT Simulator::Unadvise(const std::shared_ptr<Session> &session, DWORD cookie) {
    std::shared_ptr<Sink> found;
    {
        CAutoLock hold(lock_);
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
            if ((*it)->cookie == cookie && (*it)->session == session) {
                found = *it;
                found->removed = true;
                sinks_.erase(it);
                break;
            }
        }
    }
    if (!found) return CONNECT_E_NOCONNECTION;
    RemoveSinks({found});
    return S_OK;
}

void Simulator::DropSession(const std::shared_ptr<Session> &session) {
    std::vector<std::shared_ptr<Sink>> dropped;
    {
        CAutoLock hold(lock_);
        for (auto it = sinks_.begin(); it != sinks_.end();) {
            if ((*it)->session == session) {
                (*it)->removed = true;
                dropped.push_back(*it);
                it = sinks_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!dropped.empty()) RemoveSinks(std::move(dropped));
}

}  // namespace brimsim
