/*
 * Hands the library's notifications to the printer and lets the main thread wait for a set number
 * of them. The static callbacks reach the one live object through file-level pointers that the
 * constructor sets and the destructor clears. Counters change through interlocked calls because
 * notifications arrive on another thread, and two manual-reset events carry the outcome, limit
 * reached or console stop, back to Wait.
 */
#include "receiver.h"

#include "decode.h"

namespace brimctl {

namespace {
Receiver *g_receiver = nullptr;
HANDLE g_stop = nullptr;
}  // namespace

Receiver::Receiver(Context &context, long limit)
    : context_(context), limit_(limit), done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    g_receiver = this;
    g_stop = stop_;
    SetConsoleCtrlHandler(&Receiver::OnConsoleControl, TRUE);
}

Receiver::~Receiver() {
    SetConsoleCtrlHandler(&Receiver::OnConsoleControl, FALSE);
    g_receiver = nullptr;
    g_stop = nullptr;
    CloseHandle(done_);
    CloseHandle(stop_);
}

BRIMAPI_RESULT Receiver::Register(BRIMAPI_HANDLE handle) {
    return BRIMAPI_RegisterNotificationCB(handle, BRIMAPI_NTF_REGISTER, &Receiver::OnNotification);
}

BRIMAPI_RESULT Receiver::Unregister(BRIMAPI_HANDLE handle) {
    return BRIMAPI_RegisterNotificationCB(handle, BRIMAPI_NTF_UNREGISTER, &Receiver::OnNotification);
}

bool Receiver::Wait(DWORD milliseconds) {
    // done_ comes first because the lowest signalled index is returned, so a reached limit wins
    // over a simultaneous Ctrl+C.
    HANDLE events[2] = {done_, stop_};
    return WaitForMultipleObjects(2, events, FALSE, milliseconds) == WAIT_OBJECT_0;
}

void Receiver::Limit(long limit) {
    InterlockedExchange(&limit_, limit);
    if (limit > 0 && received_ >= limit) SetEvent(done_);
}

uint32_t Receiver::resourcesSeen(uint32_t resource) const {
    return resource < 256 ? static_cast<uint32_t>(seen_[resource]) : 0;
}

void BRIMAPI_CALL Receiver::OnNotification(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *record) {
    if (g_receiver) g_receiver->Deliver(kind, record);
}

BOOL WINAPI Receiver::OnConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    // The main thread wakes and closes the handle; the process is not killed.
    if (g_stop) SetEvent(g_stop);
    return TRUE;
}

void Receiver::Deliver(uint32_t kind, RecordHeader *record) {
    context_.PrintTrace();
    const uint32_t id = kind == BRIMAPI_NTF_SERVICE_EVENT ? 0 : record ? record->id : 0;
    // Filtering comes before counting, so hidden ids use up none of the limit.
    if (!shown_.empty() && !shown_.count(id)) return;
    // Past the limit nothing more is shown or counted (deliveries of one
    // handle come one at a time).
    long n = InterlockedIncrement(&received_);
    // With a limit of 3, the third delivery has n = 3 and is printed; a fourth gets 4, is taken
    // back to 3 and dropped.
    if (limit_ > 0 && n > limit_) {
        InterlockedDecrement(&received_);
        return;
    }
    if (kind == BRIMAPI_NTF_SERVICE_EVENT) {
        InterlockedIncrement(&seen_[0]);
        context_.out.Emit("service_event", "service event", Value::Object());
    } else if (record) {
        // Id 0xBFD counts under 0x0B.
        InterlockedIncrement(&seen_[(record->id >> 8) & 0xFF]);
        context_.out.Emit("indication", "indication " + MessageIdText(record->id),
                          DecodeIndication(record));
    }
    // Signalled after the output, so the last record is printed before Wait returns.
    if (limit_ > 0 && n >= limit_) SetEvent(done_);
}

}  // namespace brimctl
