// The event thread: queued indications and service events delivered to the
// sinks that want them, each sink called from the global interface table.
#include "simulator.h"

#include "server_module.h"

namespace brimsim {

using brim::CAutoLock;

void Simulator::EnsureThread() {
    CAutoLock hold(lock_);
    if (thread_) return;
    thread_.reset(CreateThread(nullptr, 0, ThreadProc, this, 0, &threadId_));
    if (thread_) PinServerModule();
}

DWORD WINAPI Simulator::ThreadProc(void *self) {
    static_cast<Simulator *>(self)->RunEvents();
    return 0;
}

void Simulator::RunEvents() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        brim::ComPtr<IGlobalInterfaceTable> table;
        CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                         reinterpret_cast<void **>(table.GetAddressOf()));
        HANDLE handles[2] = {stop_.get(), work_.get()};
        for (;;) {
            Event event;
            bool have = false;
            {
                CAutoLock hold(lock_);
                if (!events_.empty()) {
                    event = std::move(events_.front());
                    events_.pop_front();
                    delivering_ = true;
                    have = true;
                } else {
                    delivering_ = false;
                    SetEvent(idle_.get());
                }
            }
            if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) break;
            if (have) {
                Deliver(event, table.Get());
                continue;
            }
            if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) break;
        }
    }
    CoUninitialize();
}

bool Simulator::Wants(const Sink &sink, const Event &event) const {
    if (sink.removed) return false;
    if (!event.numbered) return true;
    const Session &s = *sink.session;
    if (!s.enabled.count(event.resource)) return false;
    if (event.resource == 0x0B && !s.registeredTypes.count(static_cast<uint8_t>(event.messageType))) return false;
    return true;
}

void Simulator::Deliver(const Event &event, IGlobalInterfaceTable *table) {
    std::vector<std::shared_ptr<Sink>> targets;
    {
        CAutoLock hold(lock_);
        targets = sinks_;
    }
    brim::UniqueVariant body;
    if (!event.serviceEvent && FAILED(BytesVariant(event.body, body.get()))) return;
    for (const auto &sink : targets) {
        {
            CAutoLock hold(lock_);
            if (!Wants(*sink, event)) continue;
            sink->inCall = true;
        }
        HRESULT hr = E_NOINTERFACE;
        brim::ComPtr<IBrimServiceEvents> events;
        {
            CAutoLock hold(lock_);
            events = sink->direct;
        }
        if (!events && table && sink->table != 0)
            table->GetInterfaceFromGlobal(sink->table, IID_IBrimServiceEvents,
                                          reinterpret_cast<void **>(events.GetAddressOf()));
        if (events) {
            hr = event.serviceEvent ? events->OnServiceEvent()
                                    : events->OnMessage(0, event.resource, event.messageType, body.get());
        }
        events.Reset();
        InterlockedExchange(&lastActivity_, static_cast<LONG>(GetTickCount()));
        CAutoLock hold(lock_);
        sink->inCall = false;
        if (event.serviceEvent) {
            ++sink->serviceEvents;
            ++serviceEvents_;
        } else {
            ++sink->indications;
            ++indications_;
        }
        if (FAILED(hr)) ++failedCalls_;
        SetEvent(callDone_.get());
    }
}

void Simulator::Queue(Event event) {
    {
        CAutoLock hold(lock_);
        events_.push_back(std::move(event));
        ResetEvent(idle_.get());
    }
    EnsureThread();
    SetEvent(work_.get());
}

}  // namespace brimsim
