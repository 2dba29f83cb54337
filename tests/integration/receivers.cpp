#include "receivers.h"

#include "sim_session.h"

namespace integration {

// The id alone decides which struct the record is read as; the size is not consulted.
uint32_t Probe(const RecordHeader *r) {
    if (r == nullptr) return 0;
    switch (r->id) {
    case BRIMAPI_MSG_06FF: return reinterpret_cast<const BRIMAPI_Msg06FF *>(r)->thirdValue;
    case BRIMAPI_MSG_0BFD: {
        auto *m = reinterpret_cast<const BRIMAPI_Msg0BFD *>(r);
        return uint32_t(m->firstValue) << 8 | m->secondValue;
    }
    case BRIMAPI_MSG_0BFE: return reinterpret_cast<const BRIMAPI_Msg0BFE *>(r)->value;
    case BRIMAPI_MSG_0BFF: return reinterpret_cast<const BRIMAPI_Msg0BFF *>(r)->values[0];
    case BRIMAPI_MSG_04FA: return reinterpret_cast<const BRIMAPI_Msg04FA *>(r)->itemCount;
    case BRIMAPI_MSG_04FC: return reinterpret_cast<const BRIMAPI_Msg04FC *>(r)->value;
    case BRIMAPI_MSG_04FD: return reinterpret_cast<const BRIMAPI_Msg04FD *>(r)->value;
    case BRIMAPI_MSG_04FE: {
        auto *m = reinterpret_cast<const BRIMAPI_Msg04FE *>(r);
        return uint32_t(m->values[0]) << 8 | m->values[1];
    }
    case BRIMAPI_MSG_04FF: {
        auto *m = reinterpret_cast<const BRIMAPI_Msg04FF *>(r);
        // The item count fills the upper half and two info bytes the lower: 2 items with bytes 01
        // and 05 give 0x00020105.
        return uint32_t(m->itemCount) << 16 | (uint32_t(m->infoBytes[2]) << 8 | m->infoBytes[3]);
    }
    case BRIMAPI_MSG_10FF: return reinterpret_cast<const BRIMAPI_Msg10FF *>(r)->value;
    default: return 0;
    }
}

// Must stay in step with Probe. The masks follow the width of the field read there: sequence
// 0x1234 is expected as 0x34 for 0x0BFE but whole for 0x0BFD.
uint32_t ExpectedProbe(uint32_t id, uint32_t seq) {
    switch (id) {
    case BRIMAPI_MSG_06FF: return seq;
    case BRIMAPI_MSG_0BFD:
    case BRIMAPI_MSG_04FE:
    case BRIMAPI_MSG_0BFF: return seq & 0xFFFF;
    case BRIMAPI_MSG_0BFE:
    case BRIMAPI_MSG_04FC:
    case BRIMAPI_MSG_04FD:
    case BRIMAPI_MSG_10FF: return seq & 0xFF;
    case BRIMAPI_MSG_04FA: return 2;                         // a text item and a number item
    case BRIMAPI_MSG_04FF: return 2u << 16 | (seq & 0xFFFF);  // two items, the info bytes
    default: return 0;
    }
}

Journal &Journal::Get() {
    static Journal journal;
    return journal;
}

Journal::Journal() {
    InitializeCriticalSection(&lock_);
    entries_.reserve(1024);
}

void Journal::Clear() {
    EnterCriticalSection(&lock_);
    entries_.clear();
    wanted_ = 0;
    enough_.Clear();
    LeaveCriticalSection(&lock_);
}

void Journal::Add(const Delivery &d) {
    EnterCriticalSection(&lock_);
    entries_.push_back(d);
    if (wanted_ != 0 && entries_.size() >= wanted_) enough_.Set();
    LeaveCriticalSection(&lock_);
}

bool Journal::WaitFor(size_t count, DWORD timeoutMs) {
    EnterCriticalSection(&lock_);
    wanted_ = count;
    const bool done = entries_.size() >= count;
    if (done) enough_.Set();
    else enough_.Clear();
    LeaveCriticalSection(&lock_);
    return done || enough_.Wait(timeoutMs);
}

std::vector<Delivery> Journal::Entries() {
    EnterCriticalSection(&lock_);
    std::vector<Delivery> copy = entries_;
    LeaveCriticalSection(&lock_);
    return copy;
}

void Note(int receiver, BRIMAPI_HANDLE h, uint32_t kind, RecordHeader *record) {
    Delivery d{};
    d.receiver = receiver;
    d.kind = kind;
    d.hasRecord = record != nullptr;
    d.id = record ? record->id : 0;
    d.size = record ? record->size : 0;
    d.value = Probe(record);
    d.thread = GetCurrentThreadId();
    d.handle = h;
    Journal::Get().Add(d);
}

void BRIMAPI_CALL CallbackA(BRIMAPI_HANDLE h, uint32_t kind, RecordHeader *record) { Note(kCallbackA, h, kind, record); }
void BRIMAPI_CALL CallbackB(BRIMAPI_HANDLE h, uint32_t kind, RecordHeader *record) { Note(kCallbackB, h, kind, record); }
void BRIMAPI_CALL CallbackC(BRIMAPI_HANDLE h, uint32_t kind, RecordHeader *record) { Note(kCallbackC, h, kind, record); }

namespace {
void BRIMAPI_CALL ObjectNotify(IBrimNotify *self, RecordHeader *record) {
    // The cast back is valid because `face` is the first member of JournalObject and so shares its
    // address.
    auto *object = reinterpret_cast<JournalObject *>(self);
    Note(object->receiver, nullptr, BRIMAPI_NTF_MESSAGE, record);
    // The hook runs after the entry is written, so a call that changes registrations is itself on
    // record.
    if (object->hook) object->hook(object);
}
void BRIMAPI_CALL ObjectServiceEvent(IBrimNotify *self, RecordHeader *record) {
    auto *object = reinterpret_cast<JournalObject *>(self);
    Note(object->receiver, nullptr, BRIMAPI_NTF_SERVICE_EVENT, record);
    if (object->hook) object->hook(object);
}
const IBrimNotifyVtbl kJournalObjectTable = {ObjectNotify, ObjectServiceEvent};
}  // namespace

JournalObject::JournalObject(int who) : face{&kJournalObjectTable}, receiver(who) {}

}  // namespace integration
