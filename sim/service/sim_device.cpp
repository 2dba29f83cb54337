// What a connection to the simulated device answers: connecting, the
// device's values, scripted replies, and the replay script's answers and
// the indications it schedules.
#include "simulator.h"

#include "server_module.h"

namespace brimsim {

using brim::CAutoLock;

HRESULT Simulator::ConnectDevice(Connection *connection, const std::wstring &deviceId) {
    CAutoLock hold(lock_);
    for (const DeviceProfile &d : profile_.devices) {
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

bool Simulator::TakeScriptedReply(uint16_t resource, uint16_t messageType, VARIANT *reply) {
    CAutoLock hold(lock_);
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
        if ((it->resource == kAny || it->resource == resource) &&
            (it->messageType == kAny || it->messageType == messageType)) {
            VariantInit(reply);
            *reply = *it->reply->get();  // ownership moves to the caller
            VariantInit(it->reply->get());
            replies_.erase(it);
            return true;
        }
    }
    return false;
}

bool Simulator::ReplayAnswer(uint16_t resource, uint16_t messageType, uint16_t replyType, const Bytes &request,
                             VARIANT *reply, HRESULT *result) {
    std::vector<ReplayIndication> following;
    Bytes body;
    {
        CAutoLock hold(lock_);
        if (!replay_) return false;
        ReplaySend *send = nullptr;
        if (!replay_->Answer(resource, messageType, replyType, request, &send)) {
            *result = kCodeUnknown;
            return true;
        }
        *result = send->result;
        body = send->reply;
        following = std::move(send->following);
    }
    if (SUCCEEDED(*result)) {
        HRESULT hr = BytesVariant(body, reply);
        if (FAILED(hr)) *result = hr;
    }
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
    HANDLE thread = CreateThread(nullptr, 0, run, batch, 0, nullptr);
    if (thread) {
        PinServerModule();
        CloseHandle(thread);
    } else {
        delete batch;
    }
}

}  // namespace brimsim
