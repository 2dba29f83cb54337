// The process-wide state of the simulated service: the device profile, the
// steering rules (failures, delays, scripted replies), the call log, the
// sessions (one per IBrimService object) with their subscriptions, the
// advised sinks, and the event thread that calls them.
//
// One lock guards it all; no call into a sink or a client is made while it
// is held.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <olectl.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brim_sim.h"
#include "brim_sim_methods.h"
#include "common/owners.h"
#include "common/sync.h"
#include "device_model.h"
#include "profile.h"
#include "replay_script.h"

namespace brimsim {

using namespace methods;

// A failure rule with this code makes the call fault (an access violation
// inside the service's method, as a broken in-process server would) instead
// of returning. The call's log entry is complete and no lock is held when it
// faults, so the simulator itself loses nothing to the fault.
constexpr HRESULT kInjectedFault = static_cast<HRESULT>(0xC0000005);

// Writes through an address no process can write to.
[[noreturn]] void RaiseAccessViolation();

struct CallRecord {
    ULONG method = 0;
    ULONG resource = 0;
    ULONG a1 = 0, a2 = 0, a3 = 0, a4 = 0;
    std::wstring text;
    Bytes body;
    HRESULT result = E_PENDING;  // until the call ends
};

// The device connection of one service object (IServiceBinding +
// IDeviceConnection), shared with the IBrimService object it hands out.
struct Connection {
    bool bound = true;
    bool connected = false;
    std::wstring deviceId;
    ServiceValues values;
};

// One IBrimService object's subscriptions.
struct Session {
    std::shared_ptr<Connection> connection;
    std::set<uint16_t> opened;
    std::set<uint16_t> enabled;
    std::set<uint8_t> registeredTypes;  // resource 0x0B
};

class Simulator {
public:
    static Simulator &Get();

    // Runs one service call: logs it, waits the method's delay, applies a
    // matching failure rule, else runs body; the result goes into the log.
    template <class Body>
    HRESULT Call(CallRecord record, Body &&body) {
        size_t index = Begin(std::move(record));
        HRESULT hr = Injected(index);
        if (hr == kInjectedFault) {
            End(index, hr);
            RaiseAccessViolation();  // nothing of this call owns memory any more
        }
        if (hr == S_OK) {
            try {
                hr = body(index);
            } catch (const std::bad_alloc &) {
                hr = E_OUTOFMEMORY;
            } catch (...) {
                hr = E_UNEXPECTED;
            }
        }
        End(index, hr);
        return hr;
    }
    // Extra detail a call body adds to its own log entry (an advise cookie).
    void AmendLog(size_t index, ULONG a1);

    // A choice the service's contract leaves open, from the profile's
    // "contract" block, else its default (the harshest legal one):
    //   replyOnFailure  1: a Send that fails still leaves a byte array in
    //                   the caller's reply VARIANT (the caller clears it);
    //                   0: the reply stays empty.
    //   unbindFails     1: Unbind does its work and answers E_FAIL (callers
    //                   do not examine it); 0: S_OK.
    int Choice(const char *name);

    // Device.
    HRESULT ConnectDevice(Connection *connection, const std::wstring &deviceId);
    ServiceValues Values(const Connection &connection);
    ULONG ListEntries();
    // Guards the Session and Connection records too.
    brim::CriticalSection &lock() { return lock_; }
    // A scripted reply for this Send, if one is queued for it.
    bool TakeScriptedReply(uint16_t resource, uint16_t messageType, VARIANT *reply);
    // While a replay script plays (BRIM_SIM_REPLAY): true with the recorded
    // answer to this Send in *result (and reply), the indications recorded
    // after it scheduled; a request the script does not hold fails with
    // 0x80043604.
    bool ReplayAnswer(uint16_t resource, uint16_t messageType, uint16_t replyType, const Bytes &request,
                      VARIANT *reply, HRESULT *result);
    // The script's indications recorded before its first Send, after an advise.
    void ReplayLeading();

    // Sinks.
    HRESULT Advise(const std::shared_ptr<Session> &session, IUnknown *sink, DWORD *cookie);
    HRESULT Unadvise(const std::shared_ptr<Session> &session, DWORD cookie);
    void DropSession(const std::shared_ptr<Session> &session);

    // Control.
    HRESULT Reset();
    HRESULT LoadProfile(const std::wstring &path);
    void ProfileStatus(std::wstring *source, HRESULT *result, std::string *problem);
    HRESULT FailCall(ULONG method, ULONG resource, ULONG messageType, HRESULT code, ULONG times);
    HRESULT ClearFailures();
    HRESULT DelayCall(ULONG method, ULONG milliseconds);
    HRESULT QueueReply(ULONG resource, ULONG messageType, const VARIANT *reply);
    HRESULT SetListEntryCount(ULONG count);
    HRESULT EmitIndication(uint16_t resource, uint16_t messageType, Bytes body);
    HRESULT EmitServiceEvent();
    HRESULT EmitNumbered(ULONG id, ULONG count, ULONG *first);
    HRESULT WaitIdle(ULONG timeoutMs);
    ULONG CallCount();
    bool GetCall(ULONG index, CallRecord *record);
    void ClearCallLog();
    void Counters(ULONG *sinks, ULONG *indications, ULONG *serviceEvents, ULONG *failed, ULONG *sequence);
    bool SinkCounts(ULONG cookie, ULONG *indications, ULONG *serviceEvents);

    // Milliseconds since the last service call or sink call.
    ULONG IdleMs() const;

    // Out-of-process server shutdown: stops the event thread and releases
    // every sink.
    void Shutdown();

private:
    struct FailureRule {
        ULONG method, resource, messageType;
        HRESULT code;
        ULONG remaining;  // 0: every call
    };
    struct ScriptedReply {
        ULONG resource, messageType;
        std::shared_ptr<brim::UniqueVariant> reply;
    };
    struct Sink {
        ULONG cookie = 0;
        // The sink as the event thread calls it: the pointer itself when
        // Advise ran in the multithreaded apartment (the event thread's own),
        // else a registration in the global interface table.
        brim::ComPtr<IBrimServiceEvents> direct;
        DWORD table = 0;
        std::shared_ptr<Session> session;
        bool removed = false;
        bool inCall = false;
        ULONG indications = 0;
        ULONG serviceEvents = 0;
    };
    struct Event {
        bool serviceEvent = false;
        bool numbered = false;  // a device indication: filtered by subscription
        uint16_t resource = 0;
        uint16_t messageType = 0;
        Bytes body;
    };

    Simulator();
    size_t Begin(CallRecord record);
    HRESULT Injected(size_t index);
    void End(size_t index, HRESULT hr);
    void Queue(Event event);
    void EnsureThread();
    static DWORD WINAPI ThreadProc(void *self);
    void RunEvents();
    void Deliver(const Event &event, IGlobalInterfaceTable *table);
    bool Wants(const Sink &sink, const Event &event) const;
    void RemoveSinks(std::vector<std::shared_ptr<Sink>> sinks);
    void Schedule(std::vector<ReplayIndication> indications);

    brim::CriticalSection lock_;
    volatile LONG lastActivity_ = 0;  // GetTickCount of the last call
    Profile profile_;
    std::vector<FailureRule> rules_;
    ULONG delays_[kMethodCount] = {};
    LONG generation_ = 0;  // bumped by Reset: running delays end early
    std::deque<ScriptedReply> replies_;
    std::shared_ptr<ReplayScript> replay_;
    ULONG listEntries_;
    std::vector<CallRecord> log_;

    std::vector<std::shared_ptr<Sink>> sinks_;
    std::vector<std::shared_ptr<Sink>> retired_;  // unadvised since the last Reset, for their counts
    ULONG nextCookie_ = 1;
    ULONG indications_ = 0, serviceEvents_ = 0, failedCalls_ = 0;
    ULONG sequence_ = 0;

    std::deque<Event> events_;
    bool delivering_ = false;
    brim::UniqueHandle thread_;
    DWORD threadId_ = 0;
    brim::UniqueHandle work_;      // auto-reset: events queued
    brim::UniqueHandle stop_;      // manual-reset
    brim::UniqueHandle idle_;      // manual-reset: nothing queued or in delivery
    brim::UniqueHandle callDone_;  // auto-reset: a sink call ended
};

// Copies a VT_ARRAY | VT_UI1 VARIANT's bytes; false for any other VARIANT.
bool VariantBytes(const VARIANT *v, Bytes *out);
// A VT_ARRAY | VT_UI1 VARIANT holding the bytes.
HRESULT BytesVariant(const Bytes &bytes, VARIANT *out);
// Waits on one handle, pumping COM on a single-threaded-apartment thread.
DWORD PumpingWait(HANDLE handle, DWORD timeoutMs);

}  // namespace brimsim
