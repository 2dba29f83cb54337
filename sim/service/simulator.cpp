/*
 * Keeps the state of the simulated service in one process-wide instance: profile, call log,
 * injected failures and delays, scripted replies, replay and sinks. Begin logs a call and returns
 * the index that Injected, AmendLog and End take. Indications and service events go into events_,
 * from where a single event thread, started on first need, takes them one at a time and calls each
 * sink that wants them. lock_ guards the shared state and is released before a sink is called or a
 * delay is slept through, so a sink may call back into the simulator. Removing a sink waits for a
 * call in progress.
 */
#include "simulator.h"

#include <algorithm>

#include "server_module.h"

namespace brimsim {

using brim::CAutoLock;

// Accepts only a one-dimensional byte array held by value. The lower bound need not be 0: bounds 5
// to 7 give three bytes. An upper bound below the lower one is an empty array, which succeeds with
// no bytes.
bool VariantBytes(const VARIANT *v, Bytes *out) {
    out->clear();
    if (!v || V_VT(v) != (VT_ARRAY | VT_UI1) || !V_ARRAY(v)) return false;
    SAFEARRAY *array = V_ARRAY(v);
    if (SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1) return false;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    if (upper < lower) return true;
    void *data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return false;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    out->assign(p, p + (upper - lower + 1));
    SafeArrayUnaccessData(array);
    return true;
}

// The array is attached to *out only in the last step, so on failure *out stays VT_EMPTY and owns
// nothing. On success the caller must clear it.
HRESULT BytesVariant(const Bytes &bytes, VARIANT *out) {
    VariantInit(out);
    SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (!array) return E_OUTOFMEMORY;
    if (!bytes.empty()) {
        void *data = nullptr;
        HRESULT hr = SafeArrayAccessData(array, &data);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            return hr;
        }
        memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(array);
    }
    V_VT(out) = VT_ARRAY | VT_UI1;
    V_ARRAY(out) = array;
    return S_OK;
}

// In a single-threaded apartment this wait still dispatches incoming COM calls. A plain wait there
// would block the very sink call that the event thread needs to finish before the handle is set.
DWORD PumpingWait(HANDLE handle, DWORD timeoutMs) {
    DWORD index = 0;
    HRESULT hr = CoWaitForMultipleHandles(0, timeoutMs, 1, &handle, &index);
    if (hr == S_OK) return WAIT_OBJECT_0;
    if (hr == RPC_S_CALLPENDING) return WAIT_TIMEOUT;
    return WaitForSingleObject(handle, timeoutMs);  // no apartment on this thread
}

Simulator &Simulator::Get() {
    // Never destroyed: sinks and the event thread may still be alive when the
    // process ends, and releasing COM pointers at that point is unsafe.
    static Simulator *instance = new Simulator();
    return *instance;
}

// idle_ starts signalled because nothing is queued yet; like stop_, it is a manual-reset event and
// stays set for every waiter. work_ and callDone_ reset themselves and release one waiter per
// signal.
Simulator::Simulator()
    : lastActivity_(static_cast<LONG>(GetTickCount())),
      profile_(LoadConfiguredProfile()),
      work_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      idle_(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      callDone_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    listEntries_ = profile_.devices.empty() ? 0 : profile_.devices[0].service.listEntries;
    replay_ = LoadConfiguredReplay();
}

// ---- calls ---------------------------------------------------------------

ULONG Simulator::IdleMs() const {
    // The exchange of 0 for 0 is an atomic read. The unsigned subtraction survives the wrap of the
    // tick count: from 0xFFFFFF00 to 0x00000100 it gives 0x200, or 512 ms.
    return GetTickCount() - static_cast<ULONG>(InterlockedCompareExchange(const_cast<LONG *>(&lastActivity_), 0, 0));
}

size_t Simulator::Begin(CallRecord record) {
    InterlockedExchange(&lastActivity_, static_cast<LONG>(GetTickCount()));
    CAutoLock hold(lock_);
    log_.push_back(std::move(record));
    return log_.size() - 1;
}

// Sleeps through the method's delay without the lock, then lets the first matching rule, in the
// order they were added, decide the result. Rules are read after the delay, so one added or
// cleared meanwhile counts.
HRESULT Simulator::Injected(size_t index) {
    ULONG method, resource, type, delay;
    LONG generation;
    {
        CAutoLock hold(lock_);
        const CallRecord &r = log_[index];
        method = r.method;
        resource = r.resource;
        type = r.a1;
        delay = method < kMethodCount ? delays_[method] : 0;
        generation = generation_;
    }
    // The delay is cut short by a Reset, so a test never leaves a call hanging.
    for (ULONG waited = 0; waited < delay;) {
        // Sleeping in slices of at most 20 ms bounds how late a Reset is noticed; a delay of 50 ms
        // is slept as 20, 20 and 10.
        ULONG slice = std::min<ULONG>(delay - waited, 20);
        Sleep(slice);
        waited += slice;
        if (InterlockedCompareExchange(&generation_, 0, 0) != generation) break;
    }
    CAutoLock hold(lock_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->method != method) continue;
        if (it->resource != kAny && it->resource != resource) continue;
        // The message type matters for kSend alone; for other methods the rule's type is ignored.
        if (method == kSend && it->messageType != kAny && it->messageType != type) continue;
        HRESULT code = it->code;
        // A rule set for 2 times fails two calls and is then erased. One that starts at 0 is not
        // counted down and stays until the rules are cleared. The code is copied first because
        // erasing invalidates the iterator.
        if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
        return code;
    }
    return S_OK;
}

// Faults by writing to address 0x10, at the bottom of the address space, which Windows keeps
// unmapped. The volatile qualifiers stop the compiler from dropping the store, and the final loop
// means the function does not return to its caller.
void RaiseAccessViolation() {
    volatile int *volatile unwritable = reinterpret_cast<int *>(uintptr_t{0x10});
    *unwritable = 1;
    ::RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    for (;;) {
    }
}

void Simulator::End(size_t index, HRESULT hr) {
    CAutoLock hold(lock_);
    // The log may have been cleared while the call ran, so an index past its end is ignored.
    if (index < log_.size()) log_[index].result = hr;
}

void Simulator::AmendLog(size_t index, ULONG a1) {
    CAutoLock hold(lock_);
    if (index < log_.size()) log_[index].a1 = a1;
}

// ---- device --------------------------------------------------------------

HRESULT Simulator::ConnectDevice(Connection *connection, const std::wstring &deviceId) {
    CAutoLock hold(lock_);
    for (const DeviceProfile &d : profile_.devices) {
        // Ids match regardless of case. The connection takes the profile's spelling and its own
        // copy of the values, so loading another profile later does not change a device already
        // connected.
        if (_wcsicmp(d.id.c_str(), deviceId.c_str()) == 0) {
            connection->connected = true;
            connection->deviceId = d.id;
            connection->values = d.service;
            return S_OK;
        }
    }
    // An unknown device is an ordinary answer; one that is unknown because
    // the profile was rejected is worth a word where the developer looks.
    if (FAILED(profile_.result))
        ReportProblem("device " + Narrow(deviceId) + " not connected: the profile " + Narrow(profile_.source) +
                      " was rejected (" + profile_.problem + ")");
    return kCodeUnknownDevice;
}

ServiceValues Simulator::Values(const Connection &connection) {
    CAutoLock hold(lock_);
    return connection.values;
}

ULONG Simulator::ListEntries() {
    CAutoLock hold(lock_);
    return listEntries_;
}

// Replies are tried in the order they were queued, kAny matches every resource or type, and the
// one that matches is used up.
bool Simulator::TakeScriptedReply(uint16_t resource, uint16_t messageType, VARIANT *reply) {
    CAutoLock hold(lock_);
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
        if ((it->resource == kAny || it->resource == resource) &&
            (it->messageType == kAny || it->messageType == messageType)) {
            VariantInit(reply);
            *reply = *it->reply->get();  // ownership moves to the caller
            // Blanks the stored variant without freeing it, so that erasing the entry cannot
            // release the data the caller now owns.
            VariantInit(it->reply->get());
            replies_.erase(it);
            return true;
        }
    }
    return false;
}

// ---- replay --------------------------------------------------------------

bool Simulator::ReplayAnswer(uint16_t resource, uint16_t messageType, uint16_t replyType, const Bytes &request,
                             VARIANT *reply, HRESULT *result) {
    std::vector<ReplayIndication> following;
    Bytes body;
    {
        CAutoLock hold(lock_);
        // False means only that no script is loaded. With a script, a request that was not
        // recorded still returns true, with kCodeUnknown as its result.
        if (!replay_) return false;
        ReplaySend *send = nullptr;
        if (!replay_->Answer(resource, messageType, replyType, request, &send)) {
            *result = kCodeUnknown;
            return true;
        }
        *result = send->result;
        // The send lives inside the script, which a Reset may replace once the lock is released,
        // so everything needed later is taken out here.
        body = send->reply;
        following = std::move(send->following);
    }
    if (SUCCEEDED(*result)) {
        HRESULT hr = BytesVariant(body, reply);
        if (FAILED(hr)) *result = hr;
    }
    // Indications recorded after a failed send are played too; their offsets count from this
    // moment.
    Schedule(std::move(following));
    return true;
}

void Simulator::ReplayLeading() {
    std::vector<ReplayIndication> leading;
    {
        CAutoLock hold(lock_);
        if (replay_) leading = replay_->TakeLeading();
    }
    Schedule(std::move(leading));
}

// Plays the indications from a thread of their own, so the call that triggers them returns without
// waiting out the recorded offsets.
void Simulator::Schedule(std::vector<ReplayIndication> indications) {
    if (indications.empty()) return;
    struct Batch {
        Simulator *sim;
        std::vector<ReplayIndication> items;
        ULONGLONG start;
    };
    auto *batch = new Batch{this, std::move(indications), GetTickCount64()};
    auto run = [](void *parameter) -> DWORD {
        std::unique_ptr<Batch> b(static_cast<Batch *>(parameter));
        for (ReplayIndication &item : b->items) {
            // Each due time counts from the start of the batch and not from the previous item, so
            // delays do not add up. An offset of 250400 microseconds falls due after 250 ms.
            const ULONGLONG due = b->start + item.offsetUs / 1000;
            const ULONGLONG now = GetTickCount64();
            if (due > now) Sleep(static_cast<DWORD>(due - now));
            if (item.serviceEvent)
                b->sim->EmitServiceEvent();
            else
                b->sim->EmitIndication(item.resource, item.messageType, std::move(item.body));
        }
        return 0;
    };
    // The new thread owns the batch and frees it when it ends; if no thread starts, the batch is
    // freed below and its indications are not played.
    HANDLE thread = CreateThread(nullptr, 0, run, batch, 0, nullptr);
    if (thread) {
        // Nobody waits for this thread, so the module must stay loaded for as long as its code may
        // run.
        PinServerModule();
        CloseHandle(thread);
    } else {
        delete batch;
    }
}

// ---- sinks ---------------------------------------------------------------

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
        // The sink joins the list only after its registration has succeeded, so a failed Advise
        // leaves nothing behind for the event thread to call.
        CAutoLock hold(lock_);
        record->cookie = nextCookie_++;
        sinks_.push_back(record);
    }
    EnsureThread();
    *cookie = record->cookie;
    return S_OK;
}

// The caller must already have taken the sinks out of sinks_ and set their removed flag under the
// lock. Wants then refuses new calls, and only one already marked inCall is left to wait for.
void Simulator::RemoveSinks(std::vector<std::shared_ptr<Sink>> sinks) {
    // A call to the sink that is under way ends first, so that nothing calls
    // the sink once Unadvise has returned (the event thread itself, calling
    // Unadvise from inside the sink, does not wait for itself).
    bool self = GetCurrentThreadId() == threadId_;
    for (const auto &sink : sinks) {
        // Waits up to 30 seconds for each sink. callDone_ wakes a single waiter, so the flag is
        // also polled every 20 ms in case another thread took the signal.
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
            // The pointer is taken out under the lock but released after it, because the release
            // can run the sink's own code, which may call back into the simulator.
            direct.Swap(sink->direct);
        }
        direct.Reset();
        if (sink->table != 0 && table) table->RevokeInterfaceFromGlobal(sink->table);
    }
    CAutoLock hold(lock_);
    for (const auto &sink : sinks) {
        // Wants tests the removed flag before it reads the session, which is null from here on.
        // The record itself is kept in retired_ so that SinkCounts still finds its cookie.
        sink->session.reset();
        retired_.push_back(sink);
    }
}

HRESULT Simulator::Unadvise(const std::shared_ptr<Session> &session, DWORD cookie) {
    std::shared_ptr<Sink> found;
    {
        CAutoLock hold(lock_);
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
            // A cookie is valid only with the session it was advised on; any other pair ends in
            // CONNECT_E_NOCONNECTION, as does a second Unadvise.
            if ((*it)->cookie == cookie && (*it)->session == session) {
                found = *it;
                // Erasing the entry is not enough: Deliver may be working through its own copy of
                // the list, where only this flag stops the call.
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

// ---- event thread --------------------------------------------------------

void Simulator::EnsureThread() {
    // Testing and creating under one lock keeps two callers from starting two event threads, which
    // would break the order of delivery.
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
    // The thread joins the multithreaded apartment, which is what lets it call the direct pointers
    // that Advise stored from there.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        // The enclosing block ends before CoUninitialize, so the table pointer is released while
        // COM is still initialised on this thread.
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
                    // Reached only after the previous Deliver has returned, so idle means
                    // delivered and not merely taken off the queue. Setting it under the lock
                    // keeps it in step with Queue, which resets it under the same lock.
                    SetEvent(idle_.get());
                }
            }
            // Checked before each delivery, so a stop does not wait for the queue to drain; events
            // still queued are not delivered.
            if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) break;
            if (have) {
                Deliver(event, table.Get());
                continue;
            }
            // stop_ comes first in the array and so wins when both are set. One work_ signal is
            // enough for many events, since the loop empties the queue before it waits again, and
            // a signal set before the wait begins is kept.
            if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) break;
        }
    }
    CoUninitialize();
}

// Must be called with lock_ held. Only numbered events are filtered by what the session enabled;
// others go to every sink not removed. For resource 0x0B and type 3, the session needs 0x0B in
// enabled and also 3 in registeredTypes.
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
        // Works on a copy of the list, so sinks can be added or removed while the calls run
        // without the lock.
        targets = sinks_;
    }
    brim::UniqueVariant body;
    if (!event.serviceEvent && FAILED(BytesVariant(event.body, body.get()))) return;
    for (const auto &sink : targets) {
        {
            CAutoLock hold(lock_);
            if (!Wants(*sink, event)) continue;
            // Set under the same lock as the test above, so RemoveSinks either has its removed
            // flag seen here or sees inCall and waits.
            sink->inCall = true;
        }
        // This value stands when no pointer to the sink can be had, so such a delivery counts as a
        // failed call.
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
        // The reference must be gone before inCall is cleared, because RemoveSinks then goes on
        // and the sink's owner may destroy it.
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
        // Reset together with the push, so a WaitIdle that follows an emit cannot see the idle
        // state from before it.
        ResetEvent(idle_.get());
    }
    EnsureThread();
    SetEvent(work_.get());
}

// ---- control -------------------------------------------------------------

int Simulator::Choice(const char *name) {
    CAutoLock hold(lock_);
    if (auto it = profile_.contract.find(name); it != profile_.contract.end()) return it->second;
    return 1;  // every choice defaults to its harsh form
}

HRESULT Simulator::Reset() {
    Profile profile = LoadConfiguredProfile();
    CAutoLock hold(lock_);
    profile_ = std::move(profile);
    listEntries_ = profile_.devices.empty() ? 0 : profile_.devices[0].service.listEntries;
    rules_.clear();
    for (ULONG &d : delays_) d = 0;
    // Calls sleeping in Injected compare this number after each slice and stop waiting when it
    // changes.
    InterlockedIncrement(&generation_);
    replies_.clear();
    replay_ = LoadConfiguredReplay();
    log_.clear();
    indications_ = serviceEvents_ = failedCalls_ = 0;
    sequence_ = 0;
    // Sinks stay advised across a Reset and only their counters restart. Retired ones are
    // forgotten, so SinkCounts no longer knows their cookies.
    for (const auto &sink : sinks_) sink->indications = sink->serviceEvents = 0;
    retired_.clear();
    return S_OK;
}

HRESULT Simulator::LoadProfile(const std::wstring &path) {
    Profile profile = DefaultProfile();
    if (path.empty()) {
        profile = LoadConfiguredProfile();
    } else {
        std::string problem;
        // The file is parsed into a local profile before the lock is taken, so a failure returns
        // with the current profile and list count untouched.
        HRESULT hr = LoadProfileFile(path, &profile, &problem);
        if (FAILED(hr)) {
            ReportProblem("profile " + Narrow(path) + " not loaded (the one in use stays): " + problem);
            return hr;
        }
    }
    CAutoLock hold(lock_);
    profile_ = std::move(profile);
    listEntries_ = profile_.devices.empty() ? 0 : profile_.devices[0].service.listEntries;
    return S_OK;
}

void Simulator::ProfileStatus(std::wstring *source, HRESULT *result, std::string *problem) {
    CAutoLock hold(lock_);
    *source = profile_.source;
    *result = profile_.result;
    *problem = profile_.problem;
}

HRESULT Simulator::FailCall(ULONG method, ULONG resource, ULONG messageType, HRESULT code, ULONG times) {
    // Valid methods run from 1 to kMethodCount - 1; DelayCall applies the same limits before it
    // indexes delays_.
    if (method == 0 || method >= kMethodCount) return E_INVALIDARG;
    CAutoLock hold(lock_);
    rules_.push_back({method, resource, messageType, code, times});
    return S_OK;
}

HRESULT Simulator::ClearFailures() {
    CAutoLock hold(lock_);
    rules_.clear();
    return S_OK;
}

HRESULT Simulator::DelayCall(ULONG method, ULONG milliseconds) {
    if (method == 0 || method >= kMethodCount) return E_INVALIDARG;
    CAutoLock hold(lock_);
    delays_[method] = milliseconds;
    return S_OK;
}

HRESULT Simulator::QueueReply(ULONG resource, ULONG messageType, const VARIANT *reply) {
    if (!reply) return E_POINTER;
    ScriptedReply scripted{resource, messageType, std::make_shared<brim::UniqueVariant>()};
    // A full copy is stored, so the caller keeps ownership of its own variant.
    HRESULT hr = VariantCopy(scripted.reply->get(), const_cast<VARIANT *>(reply));
    if (FAILED(hr)) return hr;
    CAutoLock hold(lock_);
    replies_.push_back(std::move(scripted));
    return S_OK;
}

HRESULT Simulator::SetListEntryCount(ULONG count) {
    if (count > 0xFFFE) return E_INVALIDARG;  // the count word also holds the status sub-block
    CAutoLock hold(lock_);
    listEntries_ = count;
    return S_OK;
}

HRESULT Simulator::EmitIndication(uint16_t resource, uint16_t messageType, Bytes body) {
    Event event;
    event.resource = resource;
    event.messageType = messageType;
    event.body = std::move(body);
    Queue(std::move(event));
    return S_OK;
}

HRESULT Simulator::EmitServiceEvent() {
    Event event;
    event.serviceEvent = true;
    Queue(std::move(event));
    return S_OK;
}

HRESULT Simulator::EmitNumbered(ULONG id, ULONG count, ULONG *first) {
    if (!first) return E_POINTER;
    if (id != 0 && !IsIndicationId(id)) return E_INVALIDARG;
    ServiceValues values;
    ULONG start;
    {
        CAutoLock hold(lock_);
        if (!profile_.devices.empty()) values = profile_.devices[0].service;
        // The whole range is reserved under the lock, so concurrent calls get separate numbers.
        // With sequence_ at 10 and a count of 3, the events carry 11 to 13 and *first is 11.
        start = sequence_ + 1;
        sequence_ += count;
    }
    std::deque<Event> batch;
    for (ULONG i = 0; i < count; ++i) {
        // An id of 0 cycles through the twelve known ids, so a count of 14 sends each once and
        // then the first two again.
        uint32_t which = id != 0 ? id : kIndicationIds[i % 12];
        Event event;
        event.numbered = true;
        // The high byte of the id is the resource and the low byte the type: 0x401 splits into
        // 0x04 and 0x01.
        event.resource = static_cast<uint16_t>(which >> 8);
        event.messageType = static_cast<uint16_t>(which & 0xFF);
        BuildNumberedIndication(values, which, start + i, &event.body);
        batch.push_back(std::move(event));
    }
    {
        CAutoLock hold(lock_);
        // The batch is built outside the lock and appended in one go, so its events stay together
        // in the queue even when other threads emit.
        for (Event &e : batch) events_.push_back(std::move(e));
        if (count > 0) ResetEvent(idle_.get());
    }
    EnsureThread();
    SetEvent(work_.get());
    *first = start;
    return S_OK;
}

HRESULT Simulator::WaitIdle(ULONG timeoutMs) {
    // Covers events already in the queue. Replayed indications whose time has not come are still
    // held by their own thread and do not count. Every outcome but a signalled event is returned
    // as a timeout.
    return PumpingWait(idle_.get(), timeoutMs) == WAIT_OBJECT_0 ? S_OK : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

ULONG Simulator::CallCount() {
    CAutoLock hold(lock_);
    return static_cast<ULONG>(log_.size());
}

bool Simulator::GetCall(ULONG index, CallRecord *record) {
    CAutoLock hold(lock_);
    if (index >= log_.size()) return false;
    *record = log_[index];
    return true;
}

void Simulator::ClearCallLog() {
    CAutoLock hold(lock_);
    log_.clear();
}

void Simulator::Counters(ULONG *sinks, ULONG *indications, ULONG *serviceEvents, ULONG *failed, ULONG *sequence) {
    CAutoLock hold(lock_);
    *sinks = static_cast<ULONG>(sinks_.size());
    *indications = indications_;
    *serviceEvents = serviceEvents_;
    *failed = failedCalls_;
    *sequence = sequence_;
}

bool Simulator::SinkCounts(ULONG cookie, ULONG *indications, ULONG *serviceEvents) {
    CAutoLock hold(lock_);
    // Live sinks are searched first, then retired ones, so a sink's counts can still be read after
    // its Unadvise, up to the next Reset.
    for (const auto *list : {&sinks_, &retired_}) {
        for (const auto &sink : *list) {
            if (sink->cookie != cookie) continue;
            *indications = sink->indications;
            *serviceEvents = sink->serviceEvents;
            return true;
        }
    }
    return false;
}

void Simulator::Shutdown() {
    SetEvent(stop_.get());
    // The thread gets up to 10 seconds to finish the delivery it is in, before the sinks are taken
    // away from it.
    if (thread_) WaitForSingleObject(thread_.get(), 10000);
    std::vector<std::shared_ptr<Sink>> all;
    {
        CAutoLock hold(lock_);
        all.swap(sinks_);
        // Marked as in Unadvise, so that a delivery still working on its own copy of the list
        // skips these sinks.
        for (const auto &sink : all) sink->removed = true;
    }
    if (!all.empty()) RemoveSinks(std::move(all));
}

}  // namespace brimsim
