// Notification receivers for the integration tests: one IBrimNotify object
// and callbacks that write every call into one process-wide journal, with
// the thread they ran on and a value read from the record.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "brimapi.h"
#include "waiting.h"

namespace integration {

enum Receiver : int { kObject = 0, kCallbackA, kCallbackB, kCallbackC, kObject2 };

struct Delivery {
    int receiver;
    uint32_t kind;  // BRIMAPI_NTF_MESSAGE or BRIMAPI_NTF_SERVICE_EVENT
    bool hasRecord;
    uint32_t id, size;
    uint32_t value;  // Probe() of the record
    DWORD thread;
    BRIMAPI_HANDLE handle;  // callbacks only
};

// A value of the record that carries the simulator's sequence number (or
// the item count where a record has none), 0 for records without one.
uint32_t Probe(const RecordHeader *record);
// What Probe gives for the simulator's numbered indication `id` with
// sequence number `sequence`.
uint32_t ExpectedProbe(uint32_t id, uint32_t sequence);

class Journal {
public:
    static Journal &Get();
    void Clear();
    void Add(const Delivery &d);
    // Waits, pumping COM, until at least `count` deliveries are in.
    bool WaitFor(size_t count, DWORD timeoutMs = 10000);
    std::vector<Delivery> Entries();

private:
    Journal();
    CRITICAL_SECTION lock_;
    std::vector<Delivery> entries_;
    size_t wanted_ = 0;
    testing_support::Event enough_{testing_support::Event::Manual};
};

// Callbacks that only write into the journal.
void BRIMAPI_CALL CallbackA(BRIMAPI_HANDLE h, uint32_t kind, RecordHeader *record);
void BRIMAPI_CALL CallbackB(BRIMAPI_HANDLE h, uint32_t kind, RecordHeader *record);
void BRIMAPI_CALL CallbackC(BRIMAPI_HANDLE h, uint32_t kind, RecordHeader *record);
void Note(int receiver, BRIMAPI_HANDLE h, uint32_t kind, RecordHeader *record);

// An IBrimNotify object that writes into the journal; `hook`, when set,
// runs after each of its calls.
struct JournalObject {
    IBrimNotify face;
    int receiver;
    void (*hook)(JournalObject *self) = nullptr;
    explicit JournalObject(int who);
    IBrimNotify *get() { return &face; }
};

}  // namespace integration
