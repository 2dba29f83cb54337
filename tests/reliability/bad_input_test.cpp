// Bad input at every exported function: null, unaligned, unreadable and
// stale pointers; handles that were closed or never were; records of the
// wrong size, unknown ids, unreadable inner pointers; unknown actions and
// versions. Each call ends in its documented code and the process goes on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "reliability_support.h"

using namespace reliability;

namespace {

// Receivers that do nothing but are valid, so when a registration with one of them is refused, the
// cause is the handle or the action and not the receiver.
void BRIMAPI_CALL QuietCallback(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {}
IBrimNotifyVtbl g_quietTable = {[](IBrimNotify *, RecordHeader *) {}, [](IBrimNotify *, RecordHeader *) {}};
// The object is built by hand in COM layout: its only initialized field points to the table of
// functions. It is static, so it stays valid however long a registration lasts.
IBrimNotify g_quietObject = {&g_quietTable};

// The call is stored and not run when the table is built; RunTable runs it. Whatever the lambda
// refers to must therefore still be alive then.
struct Case {
    std::string name;
    std::function<BRIMAPI_RESULT()> call;
    // Must hold at least one code, because RunTable reads the first one for its failure message.
    // Further codes are for outcomes that depend on what has become of freed memory.
    std::vector<BRIMAPI_RESULT> accepted;  // the first is the documented code
};

std::string Hex(BRIMAPI_RESULT r) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", r);
    return text;
}

// Runs the table; every case must give one of its accepted codes.
size_t RunTable(const std::vector<Case> &cases) {
    // Cases run in table order and a wrong code does not stop the loop, so one run reports each
    // mismatch. The scoped trace adds the case's name to failures raised inside the call itself.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const BRIMAPI_RESULT r = c.call();
        bool ok = false;
        for (BRIMAPI_RESULT a : c.accepted) ok = ok || a == r;
        EXPECT_TRUE(ok) << c.name << " gave " << Hex(r) << ", documented " << Hex(c.accepted.front());
    }
    return cases.size();
}

// Open, one request and close on the default device: the process goes on.
ULONG AdvisedSinks(SimSession &sim) {
    // GetCounters fills five values at once; the other four are only there to receive what the
    // caller does not need. The sink count starts at 0 so that it has a value even if the call
    // writes nothing.
    ULONG sinks = 0, indications, events, failed, sequence;
    sim.control()->GetCounters(&sinks, &indications, &events, &failed, &sequence);
    return sinks;
}

// Opens, sends and closes once to show that the bad calls before it did no lasting harm. The sink
// count is compared with the one on entry, not with zero, so other open handles do not disturb it.
// A failed ASSERT leaves only this helper, not the test that called it.
void StillWorks(SimSession &sim) {
    const ULONG sinksBefore = AdvisedSinks(sim);
    BRIMAPI_RESULT rc = 0;
    BRIMAPI_HANDLE h = OpenDefault(&rc);
    ASSERT_EQ(BRIMAPI_S_OK, rc);
    BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 3, 0};
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &request, 0));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    EXPECT_EQ(sinksBefore, AdvisedSinks(sim)) << "a sink stayed advised";
}

}  // namespace

TEST(BadInput, EveryHandleFunctionRefusesHandlesThatAreNotLive) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    BadMemory bad;
    BRIMAPI_HANDLE live = OpenDefault();
    ASSERT_NE(nullptr, live);
    // Opened while the first handle is still live, so the two differ. No other open follows until
    // the table has run, so the closed value cannot come back as a new live handle in between.
    BRIMAPI_HANDLE closed = OpenDefault();
    ASSERT_NE(nullptr, closed);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(closed));
    uint64_t notAHandle[8] = {};

    struct NamedHandle {
        const char *name;
        BRIMAPI_HANDLE value;
        BRIMAPI_RESULT code;
    };
    // The code depends on whether the memory can be read. Null, address 1, freed, no-access and
    // kernel addresses give BRIMAPI_E_INVALID_PARAMETER. Readable memory that is no live handle,
    // such as the caller's array or live + 1, gives BRIMAPI_E_INVALID_HANDLE.
    const NamedHandle handles[] = {
        {"null", nullptr, BRIMAPI_E_INVALID_PARAMETER},
        {"address 1", reinterpret_cast<BRIMAPI_HANDLE>(1), BRIMAPI_E_INVALID_PARAMETER},
        {"freed page", bad.Freed(), BRIMAPI_E_INVALID_PARAMETER},
        {"no-access page", bad.NoAccess(), BRIMAPI_E_INVALID_PARAMETER},
        {"kernel address", reinterpret_cast<BRIMAPI_HANDLE>(0xFFFF800000001000ull), BRIMAPI_E_INVALID_PARAMETER},
        {"caller's data", notAHandle, BRIMAPI_E_INVALID_HANDLE},
        {"unaligned inside a live handle", static_cast<char *>(live) + 1, BRIMAPI_E_INVALID_HANDLE},
        {"closed handle", closed, BRIMAPI_E_INVALID_HANDLE},
    };
    // A well-formed record, so that only the handle can be the reason for a refusal. The same
    // record goes through the live handle at the end.
    BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 1, 0};
    struct NamedFunction {
        const char *name;
        std::function<BRIMAPI_RESULT(BRIMAPI_HANDLE)> call;
    };
    const NamedFunction functions[] = {
        {"CloseHandle", [](BRIMAPI_HANDLE h) { return BRIMAPI_CloseHandle(h); }},
        {"SendMessage", [&](BRIMAPI_HANDLE h) { return BRIMAPI_SendMessage(h, &request, 0); }},
        {"FreeMessage", [&](BRIMAPI_HANDLE h) { return BRIMAPI_FreeMessage(h, &request); }},
        {"RegisterNotification",
         [](BRIMAPI_HANDLE h) { return BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0xBFD); }},
        {"RegisterNotificationCB",
         [](BRIMAPI_HANDLE h) { return BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, QuietCallback); }},
        {"RegisterNotificationIF",
         [](BRIMAPI_HANDLE h) { return BRIMAPI_RegisterNotificationIF(h, BRIMAPI_NTF_REGISTER, &g_quietObject); }},
    };
    std::vector<Case> cases;
    // Six functions with eight handles each make 48 cases. The lambdas capture f and h by
    // reference; these name elements of the two arrays above, which outlive the table, and not
    // loop copies.
    for (const NamedFunction &f : functions) {
        for (const NamedHandle &h : handles) {
            std::vector<BRIMAPI_RESULT> accepted{h.code};
            // Freed memory of a closed handle may already be unreadable.
            if (h.value == closed) accepted.push_back(BRIMAPI_E_INVALID_PARAMETER);
            cases.push_back({std::string(f.name) + " with " + h.name, [&f, &h] { return f.call(h.value); }, accepted});
        }
    }
    RunTable(cases);

    // Checked before the live handle sends, since that request does reach the service and would
    // fill the log.
    EXPECT_TRUE(sim.Calls(kSend).empty()) << "a refused handle reached the service";
    // The refused calls did not touch the live handle.
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(live, &request, 0));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(live));
    StillWorks(sim);
}

// Each case spoils one argument, or two to show which is checked first: a null identifier with a
// null out-pointer gives BRIMAPI_E_INVALID_PARAMETER, the identifier's code, and not
// BRIMAPI_E_INVALID_POINTER.
TEST(BadInput, OpenHandleChecksItsPointersAndValuesInOrder) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    BadMemory bad;
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE out = nullptr;
    const wchar_t *id = kDefaultDevice;
    void *freed = bad.Freed(), *noAccess = bad.NoAccess();
    BRIMAPI_HANDLE *readOnlyOut = static_cast<BRIMAPI_HANDLE *>(bad.ReadOnly());
    // The value in the read-only memory is a valid media choice, so reading it succeeds and only
    // writing back can fail. That is why this case gives BRIMAPI_E_INVALID_POINTER while
    // unreadable media gives BRIMAPI_E_INVALID_PARAMETER.
    uint32_t *readOnlyMedia = static_cast<uint32_t *>(bad.ReadOnlyCopy(&media, sizeof media, sizeof(void *)));
    // A device identifier that runs, unterminated, into an unreadable page.
    auto *runaway = static_cast<wchar_t *>(bad.BeforeNoAccess(4 * sizeof(wchar_t)));
    // Fills all four characters and leaves no terminator, so a reader that looks for the end of
    // the text runs into the no-access page.
    for (int i = 0; i < 4; ++i) runaway[i] = L'S';

    // The media argument is read and written by the library, so it is set again before each call;
    // no case then depends on what an earlier one left there.
    auto open = [&](const wchar_t *i, uint32_t *m, BRIMAPI_HANDLE *o) {
        media = BRIMAPI_MEDIA_ANY;
        return BRIMAPI_OpenHandle(i, m, o);
    };
    // Uses its own variable for the value under test, so the shared media is not touched.
    // Identifier and out-pointer are good here, which leaves the value as the only cause.
    auto openMedia = [&](uint32_t value) {
        uint32_t m = value;
        return BRIMAPI_OpenHandle(id, &m, &out);
    };
    const std::vector<Case> cases = {
        {"null identifier", [&] { return open(nullptr, &media, &out); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"null identifier and null out", [&] { return open(nullptr, &media, nullptr); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"freed identifier", [&] { return open(static_cast<wchar_t *>(freed), &media, &out); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"no-access identifier", [&] { return open(static_cast<wchar_t *>(noAccess), &media, &out); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"null media", [&] { return open(id, nullptr, &out); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"freed media", [&] { return open(id, static_cast<uint32_t *>(freed), &out); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"no-access media", [&] { return open(id, static_cast<uint32_t *>(noAccess), &out); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"null out", [&] { return open(id, &media, nullptr); }, {BRIMAPI_E_INVALID_POINTER}},
        {"freed out", [&] { return open(id, &media, static_cast<BRIMAPI_HANDLE *>(freed)); }, {BRIMAPI_E_INVALID_POINTER}},
        {"no-access out", [&] { return open(id, &media, static_cast<BRIMAPI_HANDLE *>(noAccess)); }, {BRIMAPI_E_INVALID_POINTER}},
        {"read-only out", [&] { return open(id, &media, readOnlyOut); }, {BRIMAPI_E_INVALID_POINTER}},
        {"read-only media", [&] { return BRIMAPI_OpenHandle(id, readOnlyMedia, &out); }, {BRIMAPI_E_INVALID_POINTER}},
        {"media 0", [&] { return openMedia(0); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"media 3", [&] { return openMedia(3); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"media 32", [&] { return openMedia(32); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"media 0xFFFFFFFF", [&] { return openMedia(0xFFFFFFFFu); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"unknown device", [&] { return open(L"NO-SUCH-DEVICE", &media, &out); }, {0x80070490u}},
        {"empty identifier", [&] { return open(L"", &media, &out); }, {0x80070490u}},
        // The device-management library reads past the end and faults.
        {"unterminated identifier", [&] { return open(runaway, &media, &out); }, {BRIMAPI_E_UNEXPECTED, 0x80070490u}},
    };
    RunTable(cases);
    EXPECT_EQ(0u, AdvisedSinks(sim)) << "a refused open left a connection behind";
    // out started as null and was passed to many of the refused opens, so any write on a failure
    // path would show here.
    EXPECT_EQ(nullptr, out) << "a failed open wrote the out-pointer";
    EXPECT_EQ(nullptr, *readOnlyOut);
    EXPECT_TRUE(sim.Calls(kConnectDevice).empty()) << "a refused open reached the service";

    // Unaligned pointers to good data are good pointers.
    std::vector<uint8_t> buffer(64 + 3 * 16);
    uint8_t *base = buffer.data();
    auto *oddId = reinterpret_cast<wchar_t *>(base + 1);
    std::memcpy(oddId, kDefaultDevice, sizeof kDefaultDevice);
    auto *oddMedia = reinterpret_cast<uint32_t *>(base + 64 + 3);
    const uint32_t any = BRIMAPI_MEDIA_ANY;
    std::memcpy(oddMedia, &any, sizeof any);
    auto *oddOut = reinterpret_cast<BRIMAPI_HANDLE *>(base + 64 + 16 + 5);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_OpenHandle(oddId, oddMedia, oddOut));
    BRIMAPI_HANDLE opened = nullptr;
    // The handle is copied out bytewise because reading it through the unaligned pointer would be
    // undefined in C++.
    std::memcpy(&opened, oddOut, sizeof opened);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(opened));
    StillWorks(sim);
}

TEST(BadInput, SendAndFreeRefuseBadRecordsBeforeTheServiceSeesThem) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    BadMemory bad;
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    // Empties the log after the open, so the later check on kSend counts only what the cases below
    // sent.
    sim.control()->ClearCallLog();

    auto send = [h](void *record) { return BRIMAPI_SendMessage(h, record, 0); };
    // Builds a record from any size and id. The size that fits this record is 12, so each variant
    // below differs from a good one in the size or in the id, never in both.
    auto record0402 = [](uint32_t size, uint32_t id) {
        BRIMAPI_Msg0402 r = {{size, id}, 1, 0};
        return r;
    };
    BRIMAPI_Msg0402 r0, rBig, rHuge, rUnknown, rZero, rIndication, rId02;
    r0 = record0402(0, BRIMAPI_MSG_0402);
    rBig = record0402(16, BRIMAPI_MSG_0402);
    rHuge = record0402(0xFFFFFFFFu, BRIMAPI_MSG_0402);
    // From here on the size is right and the id is wrong: unknown, zero, an indication or the
    // service event. Ids that the library only delivers are refused for sending just like unknown
    // ones.
    rUnknown = record0402(12, 0x0999);
    rZero = record0402(12, 0);
    rIndication = record0402(12, BRIMAPI_MSG_06FF);
    rId02 = record0402(12, BRIMAPI_SERVICE_EVENT_ID);
    // A header that is readable but the rest of the record is not.
    auto *cut = static_cast<RecordHeader *>(bad.BeforeNoAccess(sizeof(RecordHeader)));
    *cut = {12, BRIMAPI_MSG_0402};
    // Inner pointers that cannot be read.
    BRIMAPI_Msg0401 r401Null = {{sizeof(BRIMAPI_Msg0401), BRIMAPI_MSG_0401}, 0, nullptr, 1, 0};
    // Copies the record with the null pointer and replaces only that pointer, so size and id stay
    // valid and the inner pointer is what the library trips over.
    BRIMAPI_Msg0401 r401Freed = r401Null;
    r401Freed.number = static_cast<TextItem *>(bad.Freed());
    BRIMAPI_Msg0401 r401NoAccess = r401Null;
    r401NoAccess.number = static_cast<TextItem *>(bad.NoAccess());
    BRIMAPI_Msg0C01 rC01Null = {{sizeof(BRIMAPI_Msg0C01), BRIMAPI_MSG_0C01}, nullptr};
    BRIMAPI_Msg0C01 rC01Freed = {{sizeof(BRIMAPI_Msg0C01), BRIMAPI_MSG_0C01}, static_cast<wchar_t *>(bad.Freed())};
    // The unterminated text comes from a second BadMemory, so it does not share its place with the
    // cut record, which also ends at an unreadable page and is still needed by the cases.
    BadMemory other;
    auto *runaway = static_cast<wchar_t *>(other.BeforeNoAccess(2 * sizeof(wchar_t)));
    runaway[0] = L'x';
    runaway[1] = L'y';
    BRIMAPI_Msg0C01 rC01Runaway = {{sizeof(BRIMAPI_Msg0C01), BRIMAPI_MSG_0C01}, runaway};
    BRIMAPI_Msg0C02 rC02NoAccess = {{sizeof(BRIMAPI_Msg0C02), BRIMAPI_MSG_0C02}, 1,
                                    static_cast<wchar_t *>(bad.NoAccess())};
    BRIMAPI_Msg0C02 rC02Empty = {{sizeof(BRIMAPI_Msg0C02), BRIMAPI_MSG_0C02}, 1, L""};

    // The codes follow where the fault lies. An unreadable record or TextItem gives
    // BRIMAPI_E_UNEXPECTED, and a readable header with a wrong size or id gives
    // BRIMAPI_E_INVALID_PARAMETER. A bad text gives BRIMAPI_E_INVALID_POINTER for 0x0C01 but
    // BRIMAPI_E_INVALID_PARAMETER for 0x0C02, where an empty text is refused too.
    const std::vector<Case> sendCases = {
        {"null record", [&] { return send(nullptr); }, {BRIMAPI_E_UNEXPECTED}},
        {"record at address 1", [&] { return send(reinterpret_cast<void *>(1)); }, {BRIMAPI_E_UNEXPECTED}},
        {"freed record", [&] { return send(bad.Freed()); }, {BRIMAPI_E_UNEXPECTED}},
        {"no-access record", [&] { return send(bad.NoAccess()); }, {BRIMAPI_E_UNEXPECTED}},
        {"size 0", [&] { return send(&r0); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"size 16 for a 12-byte record", [&] { return send(&rBig); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"size 0xFFFFFFFF", [&] { return send(&rHuge); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"unknown id 0x0999", [&] { return send(&rUnknown); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"id 0", [&] { return send(&rZero); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"indication id 0x06FF", [&] { return send(&rIndication); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"service-event id 2", [&] { return send(&rId02); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"record cut by an unreadable page", [&] { return send(cut); }, {BRIMAPI_E_UNEXPECTED}},
        {"0x0401 without its TextItem", [&] { return send(&r401Null); }, {BRIMAPI_E_UNEXPECTED}},
        {"0x0401 with a freed TextItem", [&] { return send(&r401Freed); }, {BRIMAPI_E_UNEXPECTED}},
        {"0x0401 with a no-access TextItem", [&] { return send(&r401NoAccess); }, {BRIMAPI_E_UNEXPECTED}},
        {"0x0C01 with a null text", [&] { return send(&rC01Null); }, {BRIMAPI_E_INVALID_POINTER}},
        {"0x0C01 with a freed text", [&] { return send(&rC01Freed); }, {BRIMAPI_E_INVALID_POINTER}},
        {"0x0C01 with an unterminated text", [&] { return send(&rC01Runaway); }, {BRIMAPI_E_INVALID_POINTER}},
        {"0x0C02 with a no-access text", [&] { return send(&rC02NoAccess); }, {BRIMAPI_E_INVALID_PARAMETER}},
        {"0x0C02 with an empty text", [&] { return send(&rC02Empty); }, {BRIMAPI_E_INVALID_PARAMETER}},
    };
    RunTable(sendCases);
    // Has to stand before the read-only record below, because that request does go out to the
    // service.
    EXPECT_TRUE(sim.Calls(kSend).empty()) << "a refused record reached the service";

    // Records the library cannot write the reply into: the request goes out,
    // the write faults, the call reports it.
    BRIMAPI_Msg0402 good = record0402(12, BRIMAPI_MSG_0402);
    void *readOnly = bad.ReadOnlyCopy(&good, sizeof good, 0);
    EXPECT_EQ(BRIMAPI_E_UNEXPECTED, send(readOnly));

    // Free: null and unreadable records fault in the frame; records the
    // releaser does not recognise are left alone; inner pointers that cannot
    // be read are not freed.
    auto freeRecord = [h](void *record) { return BRIMAPI_FreeMessage(h, record); };
    BRIMAPI_Msg1001 list = {{sizeof(BRIMAPI_Msg1001), BRIMAPI_MSG_1001}, 5,
                            static_cast<ListEntry *>(bad.Freed())};
    BRIMAPI_Msg1001 listNoAccess = {{sizeof(BRIMAPI_Msg1001), BRIMAPI_MSG_1001}, 5,
                                    static_cast<ListEntry *>(bad.NoAccess())};
    // Readable memory that no heap handed out. The free must return BRIMAPI_S_OK for it, in
    // contrast to the unreadable entries above, where a fault may be reported instead.
    uint64_t stackEntries[16] = {};
    BRIMAPI_Msg1001 listOnStack = {{sizeof(BRIMAPI_Msg1001), BRIMAPI_MSG_1001}, 1,
                                   reinterpret_cast<ListEntry *>(stackEntries)};
    BRIMAPI_Msg0401 numberFreed = r401Freed;
    BRIMAPI_Msg0B01 b01Wrong = {{16, BRIMAPI_MSG_0B01}, 2, {nullptr}};
    BRIMAPI_Msg0B01 b01Freed = {{sizeof(BRIMAPI_Msg0B01), BRIMAPI_MSG_0B01}, 2, {bad.Freed()}};
    BRIMAPI_Msg0402 unknownFree = record0402(12, 0x0999);
    // Where a record points into freed or no-access memory two codes are accepted: the free either
    // skips the pointer or reports the fault. A record without a releaser, such as 0x0402,
    // succeeds with nothing to do, while 0x0B01 with size 16 is refused with
    // BRIMAPI_E_INVALID_POINTER.
    const std::vector<Case> freeCases = {
        {"free null", [&] { return freeRecord(nullptr); }, {BRIMAPI_E_UNEXPECTED}},
        {"free freed", [&] { return freeRecord(bad.Freed()); }, {BRIMAPI_E_UNEXPECTED}},
        {"free no-access", [&] { return freeRecord(bad.NoAccess()); }, {BRIMAPI_E_UNEXPECTED}},
        {"free unknown id", [&] { return freeRecord(&unknownFree); }, {BRIMAPI_S_OK}},
        {"free 0x0402 (no releaser)", [&] { return freeRecord(&good); }, {BRIMAPI_S_OK}},
        {"free 0x1001 of the wrong size", [&] { return freeRecord(&rBig); }, {BRIMAPI_S_OK}},
        {"free 0x1001 with freed entries", [&] { return freeRecord(&list); }, {BRIMAPI_S_OK, BRIMAPI_E_UNEXPECTED}},
        {"free 0x1001 with no-access entries", [&] { return freeRecord(&listNoAccess); }, {BRIMAPI_S_OK, BRIMAPI_E_UNEXPECTED}},
        {"free 0x1001 with entries not on the heap", [&] { return freeRecord(&listOnStack); }, {BRIMAPI_S_OK}},
        {"free 0x0401 with a freed TextItem", [&] { return freeRecord(&numberFreed); }, {BRIMAPI_S_OK, BRIMAPI_E_UNEXPECTED}},
        {"free 0x0B01 of the wrong size", [&] { return freeRecord(&b01Wrong); }, {BRIMAPI_E_INVALID_POINTER}},
        {"free 0x0B01 with a freed value", [&] { return freeRecord(&b01Freed); }, {BRIMAPI_S_OK, BRIMAPI_E_UNEXPECTED}},
    };
    RunTable(freeCases);

    // The handle must still close normally after all the faults raised through it.
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    StillWorks(sim);
}

// Runs 37 registration cases, then the version cases, and last ends the library with the handle
// still open. The order matters: once the library has ended, the handle can no longer serve a
// registration.
TEST(BadInput, RegistrationRefusesUnknownActionsAndBadReceivers) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    BadMemory bad;
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    sim.control()->ClearCallLog();

    auto cb = [h](uint32_t action, BRIMAPI_NotifyCallback f) { return BRIMAPI_RegisterNotificationCB(h, action, f); };
    auto obj = [h](uint32_t action, IBrimNotify *o) { return BRIMAPI_RegisterNotificationIF(h, action, o); };
    // The bad addresses are only given the type of a callback and are never called by the test;
    // the library has to refuse them at registration, before any delivery could jump to them.
    auto freedCb = reinterpret_cast<BRIMAPI_NotifyCallback>(bad.Freed());
    auto noAccessCb = reinterpret_cast<BRIMAPI_NotifyCallback>(bad.NoAccess());
    std::vector<Case> cases;
    // Seven unknown actions with three calls each give 21 cases. The lambdas copy action, since
    // the loop variable is gone by the time RunTable calls them.
    for (uint32_t action : {0u, 1u, 0x0Fu, 0x11u, 0x30u, 0x1000u, 0xFFFFFFFFu}) {
        const std::string a = " action " + Hex(action);
        cases.push_back({"CB" + a, [=] { return cb(action, QuietCallback); }, {BRIMAPI_E_INVALID_PARAMETER}});
        cases.push_back({"IF" + a, [=] { return obj(action, &g_quietObject); }, {BRIMAPI_E_INVALID_PARAMETER}});
        // The device registration does nothing for an unknown action.
        cases.push_back({"RegisterNotification" + a, [=] { return BRIMAPI_RegisterNotification(h, action, 0xBFD); },
                         {BRIMAPI_S_OK}});
    }
    // Here the action is valid, so the receiver is at fault. Unregistering checks the receiver
    // just as registering does. The id 0xBFD is missing on purpose from these two actions: its
    // registration would reach the device and break the empty-log check below.
    for (uint32_t action : {BRIMAPI_NTF_REGISTER, BRIMAPI_NTF_UNREGISTER}) {
        const std::string a = " action " + Hex(action);
        cases.push_back({"CB null" + a, [=] { return cb(action, nullptr); }, {BRIMAPI_E_INVALID_PARAMETER}});
        cases.push_back({"CB freed" + a, [=] { return cb(action, freedCb); }, {BRIMAPI_E_INVALID_PARAMETER}});
        cases.push_back({"CB no-access" + a, [=] { return cb(action, noAccessCb); }, {BRIMAPI_E_INVALID_PARAMETER}});
        cases.push_back({"IF null" + a, [=] { return obj(action, nullptr); }, {BRIMAPI_E_INVALID_PARAMETER}});
        // bad is captured by reference because it provides the page; the other captures are copies
        // of values that end with the loop.
        cases.push_back({"IF freed" + a, [=, &bad] { return obj(action, static_cast<IBrimNotify *>(bad.Freed())); },
                         {BRIMAPI_E_INVALID_PARAMETER}});
        cases.push_back({"IF no-access" + a,
                         [=, &bad] { return obj(action, static_cast<IBrimNotify *>(bad.NoAccess())); },
                         {BRIMAPI_E_INVALID_PARAMETER}});
        // Other resources than 0x0B are not the device's business.
        cases.push_back({"RegisterNotification 0x04FE" + a,
                         [=] { return BRIMAPI_RegisterNotification(h, action, 0x04FE); }, {BRIMAPI_S_OK}});
        // The low 16 bits are 0x06FF, whose resource is 0x06. With or without the upper bits the
        // id does not belong to resource 0x0B, so the call succeeds and sends nothing.
        cases.push_back({"RegisterNotification 0xFFFF06FF" + a,
                         [=] { return BRIMAPI_RegisterNotification(h, action, 0xFFFF06FFu); }, {BRIMAPI_S_OK}});
    }
    RunTable(cases);
    EXPECT_TRUE(sim.Calls(kSend).empty()) << "a refused registration reached the device";

    // Versions.
    std::vector<Case> versions;
    // Only version 10 is supported, so the list holds its neighbours 9 and 11, and also 0x0A00,
    // which is 10 moved up one byte.
    for (uint32_t v : {0u, 1u, 9u, 11u, 100u, 0x0A00u, 0xFFFFFFFFu})
        versions.push_back({"Initialize " + Hex(v), [v] { return BRIMAPI_Initialize(v); },
                            {BRIMAPI_E_VERSION_NOT_SUPPORTED}});
    RunTable(versions);
    EXPECT_EQ(10u, BRIMAPI_GetAPIVersion());
    // None of them counted: one Initialize and one Terminate end the library,
    // so the handle is gone afterwards.
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_Initialize(BRIMAPI_VERSION));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
    // Terminate has ended the handle though it was never closed. As with any closed handle, the
    // code depends on whether its old memory can still be read, so either of the two is accepted.
    const BRIMAPI_RESULT after = BRIMAPI_CloseHandle(h);
    EXPECT_TRUE(after == BRIMAPI_E_INVALID_HANDLE || after == BRIMAPI_E_INVALID_PARAMETER) << Hex(after);
    // A further Terminate, after the one that ended the handle, must also return BRIMAPI_S_OK. The
    // test makes no new Initialize before StillWorks opens its handle.
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
    StillWorks(sim);
}
