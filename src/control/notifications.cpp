// Notification registration with the device, the event sink's operations,
// and delivery on the handle's queue thread.
#include <memory>
#include <new>
#include <vector>

#include "codec/marshal.h"
#include "codec/message_table.h"
#include "codec/messages/registration.h"
#include "codec/msg_base.h"
#include "common/guard.h"
#include "common/owners.h"
#include "common/trace.h"
#include "common/validate.h"
#include "control/brim_control.h"

namespace brim {

namespace {

constexpr uint16_t kRegistrationResource = 0x0B;
// The registration request carries its count in one byte.
constexpr size_t kMaxRegisteredTypes = 255;

// Receivers are the application's code: each call is guarded on its own, so
// one that raises or faults does not keep the others from the notification.
void CallObject(IBrimNotify *object, RecordHeader *record) {
    Guarded([=] {
        if (record->id == BRIMAPI_SERVICE_EVENT_ID)
            object->lpVtbl->NotifyServiceEvent(object, record);
        else
            object->lpVtbl->Notify(object, record);
    });
}

void CallCallback(BRIMAPI_NotifyCallback callback, BRIMAPI_HANDLE handle, RecordHeader *record) {
    Guarded([=] {
        if (record->id == BRIMAPI_SERVICE_EVENT_ID)
            callback(handle, BRIMAPI_NTF_SERVICE_EVENT, nullptr);
        else
            callback(handle, BRIMAPI_NTF_MESSAGE, record);
    });
}

}  // namespace

HRESULT CBRIMControl::RegisterCallback(uint32_t action, BRIMAPI_NotifyCallback callback) {
    return ChangeCallback(action, callback);
}

HRESULT CBRIMControl::RegisterObject(uint32_t action, IBrimNotify *object) {
    return ChangeObject(action, object);
}

HRESULT CBRIMControl::RegisterNotification(uint32_t action, uint32_t messageId) {
    if (!HasServicePointer()) return Hr(BRIMAPI_E_NOT_CONNECTED);
    if (((messageId >> 8) & 0xFF) != kRegistrationResource) return S_OK;
    const auto type = static_cast<uint8_t>(messageId & 0xFF);
    switch (action) {
    case BRIMAPI_NTF_REGISTER: {
        {
            ChangeScope delivery(*this);
            CAutoLock registration(registrationLock_);
            if (registeredTypes_.count(type) == 0 && registeredTypes_.size() >= kMaxRegisteredTypes)
                return Hr(BRIMAPI_E_INVALID_PARAMETER);
            registeredTypes_.insert(type);
            unregisteredTypes_.reset(type);
        }
        // Not under the notification lock: a send may take long, and
        // delivery goes on meanwhile.
        CAutoLock registration(registrationLock_);
        return SendRegistration();
    }
    case BRIMAPI_NTF_UNREGISTER: {
        // The device learns of the removal with the next registration and may
        // send the type until then; the receivers of this handle get no
        // notification of it from here on, until it is registered again.
        ChangeScope delivery(*this);
        CAutoLock registration(registrationLock_);
        registeredTypes_.erase(type);
        unregisteredTypes_.set(type);
        return S_OK;
    }
    default:
        return S_OK;
    }
}

bool CBRIMControl::Wanted(const RecordHeader *record) const {
    // Registration tells the device what to send; what it sends of its own
    // accord (or before the first registration) is delivered all the same.
    if (((record->id >> 8) & 0xFF) != kRegistrationResource) return true;
    return !unregisteredTypes_.test(record->id & 0xFF);
}

HRESULT CBRIMControl::SendRegistration() {
    std::vector<uint8_t> types(registeredTypes_.begin(), registeredTypes_.end());
    CMessage message;
    HRESULT r = WriteRegistrationRequest(message, types.data(), static_cast<uint8_t>(types.size()));
    if (FAILED(r)) return r;

    HRESULT replied = S_OK;
    r = SendToService(kRegistrationResource, 0, message, &replied);
    if (FAILED(r)) return r;
    if (FAILED(replied)) return replied;
    message.SetReplyType(1);
    return CheckRegistrationReply(message);
}

HRESULT CBRIMControl::OnMessage(ULONG, USHORT resource, USHORT messageType, VARIANT *body) {
    trace::HandleScope traced(Handle());
    return Guarded([&]() -> HRESULT {
        // The body goes from the array straight into the message, whose
        // store is wiped when it goes: no temporary copy of the wire bytes to
        // allocate, wipe and free.
        CMessage message;
        HRESULT r = AppendVariantBytes(body, message);
        if (FAILED(r)) return r;

        const uint64_t bodySize = message.GetSize();
        const uint32_t id = (uint32_t(resource & 0xFF) << 8) | (messageType & 0xFF);
        BRIM_TRACE(trace::kWire, trace::event::kWireIndication, trace::Hex("resource", resource),
                   trace::Hex("message_type", messageType), trace::Bytes("body", message.GetData(), message.GetSize()));
        const MessageConverterRow *row = FindMessageRow(id);
        if (row == nullptr || !IsValidPointer(reinterpret_cast<const void *>(row->main))) {
            BRIM_TRACE(trace::kSteps, trace::event::kNotificationDropped, trace::Hex("id", id),
                       trace::Text("reason", "no converter for this id"));
            return S_OK;
        }

        void *record = nullptr;
        message.SetMessageType(static_cast<uint8_t>(messageType & 0xFF));
        r = row->main(&record, message);
        const bool queued = SUCCEEDED(r) && IsReadable(record, sizeof(RecordHeader));
        BRIM_TRACE(trace::kSteps, queued ? trace::event::kNotificationQueued : trace::event::kNotificationDropped,
                   trace::Hex("id", id), trace::Number("body_size", bodySize), trace::Code("result", r));
        if (queued) {
            QueueRecord(static_cast<RecordHeader *>(record));
        } else if (FAILED(r) && record != nullptr) {
            DiscardRecord(record);  // not delivered: released and freed here
        }
        return r;
    });
}

HRESULT CBRIMControl::OnOtherEvent(ULONG) { return S_OK; }

HRESULT CBRIMControl::OnServiceEvent() {
    trace::HandleScope traced(Handle());
    Guarded([&] {
        if (!HasServicePointer()) return;
        RecordHeader *record = AllocServiceEventRecord();
        if (record == nullptr) return;
        BRIM_TRACE(trace::kSteps, trace::event::kNotificationQueued, trace::Text("kind", "service_event"));
        BRIM_TRACE(trace::kWire, trace::event::kWireServiceEvent);
        QueueRecord(record);
    });
    return S_OK;
}

void CBRIMControl::QueueRecord(RecordHeader *record) {
    std::unique_ptr<CNtfData> item(new (std::nothrow) CNtfData(record));
    if (!item) {
        DiscardRecord(record);  // no memory for its item: released and freed here
        return;
    }
    // Queued, the item is the queue's; otherwise it goes here, its record
    // with it.
    if (SUCCEEDED(QueueItem(item.get()))) (void)item.release();
}

HRESULT CBRIMControl::ProcessItem(CNtfData *item) {
    // The queue thread's lines name this handle for the thread's whole life
    // (it was started by the open): no scope of its own per item. The item
    // is the library's own, checked readable when it was queued; the record
    // it holds is looked at again, as the one thing a release reads.
    if (item == nullptr) return Hr(BRIMAPI_E_INVALID_POINTER);
    std::unique_ptr<CNtfData> owned(item);
    if (!IsReadable(item->record, sizeof(RecordHeader))) return Hr(BRIMAPI_E_INVALID_POINTER);
    const uint64_t start = trace::StartTime(trace::kSteps);
    const uint32_t id = item->record->id;
    // The run holds the notification lock (OnBatchBegin), outside the queue's
    // guard of the run. Each receiver is guarded on its own, so one that
    // faults does not keep the others from the notification; a fault in the
    // release ends this item in the run's guard, which goes on with the
    // next, and leaves the item and its record as they are.
    if (Wanted(item->record)) Deliver(item->record);
    const HRESULT r = item->ReleaseReadableRecord();
    owned.reset();
    LetChangesIn();
    BRIM_TRACE(trace::kSteps, trace::event::kNotificationDelivered, trace::Hex("id", id), trace::Code("result", r),
               trace::Since(start));
    return r;
}

// The lock is taken here and given back in OnBatchEnd, around the run the
// queue thread makes of one take; the queue calls both outside any guard,
// so a fault in an item cannot leave the lock owned.
void CBRIMControl::OnBatchBegin() BRIM_NO_THREAD_SAFETY_ANALYSIS {
    BeginDeliveryRun();
    inGate_ = gate_.Enter();
}

void CBRIMControl::OnBatchEnd() BRIM_NO_THREAD_SAFETY_ANALYSIS {
    if (inGate_) gate_.Leave();
    inGate_ = false;
    EndDeliveryRun();
}

void CBRIMControl::Deliver(RecordHeader *record) {
    // Objects first, then callbacks, each set in ascending address order, as
    // they stood when the delivery began. The run of deliveries this one is
    // part of is inside the gate (OnBatchBegin), and each receiver call is
    // preceded by a look at the gate: none begins once the handle has been
    // ended (a receiver may end it, or another thread), and a close on an
    // application's thread, which waits for the run to leave the gate, has
    // waited for the one in progress. The run never blocks inside the gate
    // but in a receiver.
    DeliveryScope receivers(*this);
    if (!inGate_) return;
    for (IBrimNotify *object : receivers.Objects()) {
        if (gate_.Stopped()) return;
        if (IsValidPointer(object)) CallObject(object, record);
    }
    const BRIMAPI_HANDLE handle = Handle();
    for (BRIMAPI_NotifyCallback callback : receivers.Callbacks()) {
        if (gate_.Stopped()) return;
        if (IsValidPointer(reinterpret_cast<const void *>(callback))) CallCallback(callback, handle, record);
    }
}

}  // namespace brim
