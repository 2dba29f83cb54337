// The steering interface's work: reset, profiles, failures, delays,
// queued replies, emitted events, and the counters and call log a test reads.
#include "simulator.h"

namespace brimsim {

using brim::CAutoLock;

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
    InterlockedIncrement(&generation_);
    replies_.clear();
    replay_ = LoadConfiguredReplay();
    log_.clear();
    indications_ = serviceEvents_ = failedCalls_ = 0;
    sequence_ = 0;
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
        start = sequence_ + 1;
        sequence_ += count;
    }
    std::deque<Event> batch;
    for (ULONG i = 0; i < count; ++i) {
        uint32_t which = id != 0 ? id : kIndicationIds[i % 12];
        Event event;
        event.numbered = true;
        event.resource = static_cast<uint16_t>(which >> 8);
        event.messageType = static_cast<uint16_t>(which & 0xFF);
        BuildNumberedIndication(values, which, start + i, &event.body);
        batch.push_back(std::move(event));
    }
    {
        CAutoLock hold(lock_);
        for (Event &e : batch) events_.push_back(std::move(e));
        if (count > 0) ResetEvent(idle_.get());
    }
    EnsureThread();
    SetEvent(work_.get());
    *first = start;
    return S_OK;
}

HRESULT Simulator::WaitIdle(ULONG timeoutMs) {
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
    if (thread_) WaitForSingleObject(thread_.get(), 10000);
    std::vector<std::shared_ptr<Sink>> all;
    {
        CAutoLock hold(lock_);
        all.swap(sinks_);
        for (const auto &sink : all) sink->removed = true;
    }
    if (!all.empty()) RemoveSinks(std::move(all));
}

}  // namespace brimsim
