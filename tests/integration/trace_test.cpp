// The library's trace as a developer reads it: for each way an open ends,
// for a send, a notification and the registration calls, the lines that say
// what happened are there, parsed as JSON; and tracing, also to a file that
// cannot be written, changes no result.
#include <gtest/gtest.h>

#include <olectl.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brimapi.h"
#include "sim_session.h"
#include "test_support.h"
#include "trace_capture.h"

using namespace integration;
using testing_support::Json;
using testing_support::TraceCapture;

namespace {

// Eight zero-padded upper-case digits, so a code compares as text with the trace's result fields:
// 0x80070490 gives "0x80070490" and 0 gives "0x00000000". The ten characters and their terminator
// fit the 16-byte buffer.
std::string HexCode(uint32_t code) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

// A factory that answers every creation as a class that is not registered:
// what an application sees on a machine where the device service was never
// installed.
class MissingClassFactory : public testing_support::StaticClassFactory {
public:
    STDMETHODIMP CreateInstance(IUnknown *, REFIID, void **out) override {
        *out = nullptr;
        // This is the code the two ClassNotRegistered rows expect on the service.CoCreateInstance
        // step, where it appears as 0x80040154.
        return REGDB_E_CLASSNOTREG;
    }
};

// Holds the refusing class object registered for exactly as long as the object lives. The
// destructor's body revokes by cookie before the members are destroyed, so the registration never
// outlasts the factory it points to.
class ServiceClassMissing {
public:
    ServiceClassMissing() {
        EXPECT_EQ(S_OK, CoRegisterClassObject(CLSID_ServiceLocator, &factory_, CLSCTX_INPROC_SERVER,
                                              REGCLS_MULTIPLEUSE, &cookie_));
    }
    ~ServiceClassMissing() { CoRevokeClassObject(cookie_); }

private:
    MissingClassFactory factory_;
    DWORD cookie_ = 0;
};

// The trace's line of one exported call.
const Json *CallLine(const std::vector<Json> &lines, const std::string &call) {
    // Gives the first match, as a pointer into the caller's vector: it is good only while that
    // vector lives unchanged, and null when no such call was traced. The "" defaults let lines
    // without an event or call field be passed over.
    for (const Json &line : lines)
        if (line.value("event", "") == "call" && line.value("call", "") == call) return &line;
    return nullptr;
}

// One row of the open test. The result the application gets and the code the failing step logged
// are kept apart because the library may translate: a refused ConnectDevice logs 0x80043609, while
// the open returns BRIMAPI_E_NOT_CONNECTED.
struct OpenCase {
    // Also steers the test: a name that begins with ClassNotRegistered gets the refusing factory,
    // so renaming such a row changes what it exercises.
    const char *name;
    std::function<void(IBrimSimControl *)> arrange;
    // The default device must be given as kDefaultDevice itself, since the test compares the
    // pointer, not the text, to choose the name it expects in the trace.
    const wchar_t *device;
    Apartment apartment;
    uint32_t result;        // of BRIMAPI_OpenHandle
    const char *step;       // the line that names the cause
    uint32_t stepResult;    // the service's (or component's) own code on it
    // Null leaves the name unchecked, as in the rows whose step result is 0x80043609 or
    // 0x80043606.
    const char *stepName;   // its name, when it has one
};

// The two ClassNotRegistered rows share one cause and one step code and differ only in the
// apartment: the multithreaded one ends in BRIMAPI_E_UNEXPECTED, the single-threaded one in
// BRIMAPI_E_SERVICE_NOT_AVAILABLE.
const OpenCase kOpenCases[] = {
    {"Success", nullptr, kDefaultDevice, Apartment::Mta, BRIMAPI_S_OK, "open.enable_resource", 0, "BRIMAPI_S_OK"},
    {"UnknownDevice", nullptr, L"NO-SUCH-DEVICE", Apartment::Mta, 0x80070490, "open.fill_device_info", 0x80070490,
     "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)"},
    {"ClassNotRegisteredDirect", nullptr, kDefaultDevice, Apartment::Mta, BRIMAPI_E_UNEXPECTED,
     "service.CoCreateInstance(ServiceLocator)", 0x80040154, "REGDB_E_CLASSNOTREG"},
    {"ClassNotRegisteredWorker", nullptr, kDefaultDevice, Apartment::Sta, BRIMAPI_E_SERVICE_NOT_AVAILABLE,
     "service.CoCreateInstance(ServiceLocator)", 0x80040154, "REGDB_E_CLASSNOTREG"},
    {"ConnectRefused",
     [](IBrimSimControl *sim) { sim->FailCall(kConnectDevice, kAnyValue, kAnyValue, 0x80043609, 1); },
     kDefaultDevice, Apartment::Mta, BRIMAPI_E_NOT_CONNECTED, "service.ConnectDevice", 0x80043609, nullptr},
    {"AdviseRefused",
     [](IBrimSimControl *sim) { sim->FailCall(kAdvise, kAnyValue, kAnyValue, CONNECT_E_CANNOTCONNECT, 1); },
     kDefaultDevice, Apartment::Mta, BRIMAPI_E_UNEXPECTED, "service.Advise", 0x80040202, "CONNECT_E_CANNOTCONNECT"},
    {"NoResourceSubscribed",
     [](IBrimSimControl *sim) { sim->FailCall(kEnableResource, kAnyValue, kAnyValue, 0x80043606, 0); },
     kDefaultDevice, Apartment::Mta, BRIMAPI_E_SERVICE_05, "open.enable_resource", 0x80043606, nullptr},
};

class TraceOpen : public ::testing::TestWithParam<OpenCase> {};

}  // namespace

// Runs one open per row and reads the trace only after BRIMAPI_Terminate. The call's line must
// carry the code the application got, and the step's lines the code of the cause.
TEST_P(TraceOpen, TheStepThatFailedCarriesItsOwnCode) {
    const OpenCase &c = GetParam();
    SimSession sim;
    // Failures are arranged before the library is initialized, so they are in place when the open
    // reaches the service. A null arrange is an empty function and is skipped.
    if (c.arrange) c.arrange(sim.control());
    TraceCapture trace("steps");
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_Initialize(BRIMAPI_VERSION));
    BRIMAPI_RESULT r = 0;
    BRIMAPI_HANDLE h = nullptr;
    {
        // Declared outside the RunIn call so that the registration covers the whole open; it is
        // revoked at the end of this block, before BRIMAPI_Terminate.
        std::unique_ptr<ServiceClassMissing> missing;
        // rfind with position 0 can match only at the start, which makes it a prefix test that
        // both the Direct and the Worker row pass.
        if (std::string(c.name).rfind("ClassNotRegistered", 0) == 0) missing = std::make_unique<ServiceClassMissing>();
        RunIn(c.apartment, [&] {
            uint32_t media = BRIMAPI_MEDIA_ANY;
            r = BRIMAPI_OpenHandle(c.device, &media, &h);
            // Only a successful open leaves a handle to close. The success row's
            // close.close_resource lines, checked at the end, come from this call.
            if (BRIMAPI_SUCCEEDED(r)) EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        });
    }
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
    EXPECT_EQ(c.result, r);

    const std::vector<Json> lines = trace.Lines();
    const Json *call = CallLine(lines, "BRIMAPI_OpenHandle");
    ASSERT_NE(nullptr, call);
    EXPECT_EQ(HexCode(c.result), call->value("result", ""));
    // Pointer comparison: every row but UnknownDevice passes kDefaultDevice itself and so expects
    // SIMDEV-0001.
    EXPECT_EQ(c.device == kDefaultDevice ? "SIMDEV-0001" : "NO-SUCH-DEVICE", call->value("device", ""));
    EXPECT_TRUE(call->contains("duration_us"));
    EXPECT_TRUE(call->contains("thread"));
    EXPECT_TRUE(call->contains("time"));

    std::vector<Json> steps = trace.Steps(c.step);
    // Without this check a missing step would pass, because the loop below would have nothing to
    // judge.
    ASSERT_FALSE(steps.empty()) << "no line for " << c.step;
    for (const Json &step : steps) {
        EXPECT_EQ(HexCode(c.stepResult), step.value("result", ""));
        if (c.stepName) EXPECT_EQ(c.stepName, step.value("name", "")) << step.dump();
        EXPECT_TRUE(step.contains("handle")) << "a step says which handle it works for: " << step.dump();
    }
    // Leaves out the success row and the UnknownDevice row, whose step open.fill_device_info fails
    // before there is anything to roll back.
    if (c.result != BRIMAPI_S_OK && std::string(c.step).rfind("open.fill", 0) != 0) {
        // A failure after the fill is rolled back, and the trace shows both
        // the service's code and what it became.
        std::vector<Json> rollback = trace.Steps("open.rollback");
        // The single rollback line is required of direct-mode opens only; for the single-threaded
        // row its count and code are not judged. For AdviseRefused the step shows 0x80040202 and
        // the rollback the code of BRIMAPI_E_UNEXPECTED.
        if (c.apartment == Apartment::Mta) {
            ASSERT_EQ(1u, rollback.size());
            EXPECT_EQ(HexCode(c.result), rollback[0].value("result", ""));
        }
    }
    // In the success row c.step is open.enable_resource, so steps holds the subscriptions. The
    // five close.close_resource lines below must match them one for one, while each earlier stage
    // of the open appears once.
    if (c.result == BRIMAPI_S_OK) {
        EXPECT_EQ(5u, steps.size());  // one per subscribed resource
        for (const char *step : {"open.fill_device_info", "open.create (direct)", "open.connect", "open.advise"})
            EXPECT_EQ(1u, trace.Steps(step).size()) << step;
        EXPECT_NE(nullptr, CallLine(lines, "BRIMAPI_CloseHandle"));
        EXPECT_EQ(5u, trace.Steps("close.close_resource").size());
    }
}

// The row's name becomes part of the test's name, so GoogleTest needs it to be unique and made of
// letters and digits, without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, TraceOpen, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.name); });

// Compares the device-management line with whatever the open returned, not with a constant, so it
// shows that the refusal's code reaches the application unchanged.
TEST(TraceOpenDevice, AnUnknownDeviceShowsTheDeviceManagementCallThatRefusedIt) {
    SimSession sim;
    TraceCapture trace("steps");
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_Initialize(BRIMAPI_VERSION));
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    const BRIMAPI_RESULT r = BRIMAPI_OpenHandle(L"NO-SUCH-DEVICE", &media, &h);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
    // Guards the loop: with no ZVXGetDevice line at all, its comparison would never run and the
    // test would pass unproved.
    bool found = false;
    for (const Json &line : trace.Events("dm.call")) {
        if (line.value("function", "") != "ZVXGetDevice") continue;
        found = true;
        EXPECT_EQ(HexCode(r), line.value("result", ""));
    }
    EXPECT_TRUE(found);
    EXPECT_FALSE(trace.Events("dm.load").empty());
    // The unload line can be expected because the trace is read after BRIMAPI_Terminate.
    EXPECT_FALSE(trace.Events("dm.unload").empty());
}

namespace {
// Global because the callback has no parameter for the caller's own data. It must be valid before
// the callback is registered and stay so until the handle is closed.
HANDLE g_delivered = nullptr;
void BRIMAPI_CALL OnNotification(BRIMAPI_HANDLE, uint32_t, RecordHeader *) { SetEvent(g_delivered); }
}  // namespace

TEST(TraceSession, SendNotificationAndRegistrationsAtTheWireLevel) {
    SimSession sim;
    TraceCapture trace("wire");
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_Initialize(BRIMAPI_VERSION));
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);

    BRIMAPI_Msg0402 request = {};
    request.header.size = sizeof request;
    request.header.id = BRIMAPI_MSG_0402;
    // A value other than zero makes the request recognisable on the wire: it shows as the closing
    // 05 00 00 00 of the expected request bytes, low byte first.
    request.reference = 5;
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &request, 0));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_FreeMessage(h, &request));

    // Accepted and ignored, as the registration of device indications is.
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotification(h, 0x30, 0xBFD));
    // The digits of an id above its low byte name the resource: 0x4FE belongs to 0x4 and 0xBFD to
    // 0xB. Both calls return BRIMAPI_S_OK, but only the second reaches the service, so success
    // alone does not prove a registration was sent.
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0x4FE));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0xBFD));

    // Auto-reset and not signalled, and created before the callback is registered, so a delivery
    // at any moment after that finds a valid event.
    g_delivered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Adds no wire.send line: the two expected below are accounted for by the request and by
    // 0xBFD.
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, OnNotification));
    VARIANT body;
    VariantInit(&body);
    SetBytes(testing_support::Hex("00 01 00 01 00 08 00 00 00 2A"), &body);
    ASSERT_EQ(S_OK, sim.control()->EmitIndication(0x06, 0xFE, &body));
    VariantClear(&body);
    // Waits for the callback before closing, so the delivery has begun by then; the ten seconds
    // only bound a failure.
    EXPECT_TRUE(WaitFor(g_delivered, 10000));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));  // the delivery's line is written before the queue stops
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
    // Closed last, once no delivery can still signal it.
    CloseHandle(g_delivered);

    const std::vector<Json> lines = trace.Lines();
    const Json *send = CallLine(lines, "BRIMAPI_SendMessage");
    ASSERT_NE(nullptr, send);
    EXPECT_EQ("0x402", send->value("record_id", ""));
    EXPECT_EQ("0x00000000", send->value("result", ""));

    std::vector<Json> wire = trace.Events("wire.send");
    ASSERT_EQ(2u, wire.size());  // the request and the registration of 0xBFD
    EXPECT_EQ("0x4", wire[0].value("resource", ""));
    EXPECT_EQ("0x2", wire[0].value("message_type", ""));
    EXPECT_EQ("00 01 00 00 00 08 05 00 00 00", wire[0].value("request", ""));
    EXPECT_FALSE(wire[0].value("reply", "").empty());
    EXPECT_EQ("0xB", wire[1].value("resource", ""));
    // The wire level includes the step lines too: each of the two sends has its service.Send step
    // beside its wire.send line.
    EXPECT_EQ(2u, trace.Steps("service.Send").size());

    // Counts the lines that have an ignored field, whatever its value. The registration of 0xBFD
    // must have none, or the count would be three.
    int ignored = 0;
    for (const Json &line : lines)
        if (line.value("call", "") == "BRIMAPI_RegisterNotification" && line.contains("ignored")) ++ignored;
    EXPECT_EQ(2, ignored);  // action 0x30, and an id outside resource 0x0B

    std::vector<Json> queued = trace.Events("notification.queued");
    std::vector<Json> delivered = trace.Events("notification.delivered");
    std::vector<Json> bodies = trace.Events("wire.indication");
    ASSERT_EQ(1u, queued.size());
    ASSERT_EQ(1u, delivered.size());
    ASSERT_EQ(1u, bodies.size());
    // The id joins the two numbers given to EmitIndication: resource 0x06 and low byte 0xFE make
    // 0x6FE, the same when queued and when delivered.
    EXPECT_EQ("0x6FE", queued[0].value("id", ""));
    EXPECT_EQ("0x6FE", delivered[0].value("id", ""));
    EXPECT_EQ("00 01 00 01 00 08 00 00 00 2A", bodies[0].value("body", ""));
    EXPECT_NE(queued[0].value("thread", 0), 0);
}

// Repeats one short session under each setting with a capture of its own. The settings "9" and
// "on" are held to the same checks as "steps": call and step lines, but no bodies.
TEST(TraceLevels, BodiesOnlyAtTheWireLevelAndNothingWhenOff) {
    SimSession sim;
    for (const char *level : {"0", "calls", "steps", "9", "on"}) {
        TraceCapture trace(level);
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_Initialize(BRIMAPI_VERSION));
        BRIMAPI_HANDLE h = OpenDefault();
        BRIMAPI_Msg0402 request = {};
        request.header.size = sizeof request;
        request.header.id = BRIMAPI_MSG_0402;
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &request, 0));
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
        const std::string l = level;
        EXPECT_TRUE(trace.Events("wire.send").empty()) << level;
        // Comparing two truths checks both directions: "0" must leave no line, and every other
        // setting at least one.
        EXPECT_EQ(l == "0", trace.Lines().empty()) << level;
        // Likewise, step lines must be absent for "calls" and "0" and present for "steps", "9" and
        // "on".
        EXPECT_EQ(l == "calls" || l == "0", trace.Events("step").empty()) << level;
    }
}

namespace {

// Every result of a fixed session: opens that succeed and fail, a send, the
// registrations with good and bad arguments, closes of good and bad handles.
std::vector<BRIMAPI_RESULT> SessionResults() {
    // Callers compare whole vectors by position, so each entry must come out the same in every
    // run. Values that may differ between runs, such as handles, must not be added.
    std::vector<BRIMAPI_RESULT> results;
    results.push_back(BRIMAPI_Initialize(BRIMAPI_VERSION));
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    results.push_back(BRIMAPI_OpenHandle(kDefaultDevice, &media, &h));
    // Not a result but the media value after the open, recorded so that a change in what the call
    // writes back would show as well.
    results.push_back(media);
    BRIMAPI_Msg0402 request = {};
    request.header.size = sizeof request;
    request.header.id = BRIMAPI_MSG_0402;
    results.push_back(BRIMAPI_SendMessage(h, &request, 0));
    results.push_back(BRIMAPI_FreeMessage(h, &request));
    // A size that cannot cover the structure, to record the answer to a malformed request on a
    // handle that is still open.
    request.header.size = 3;
    results.push_back(BRIMAPI_SendMessage(h, &request, 0));
    results.push_back(BRIMAPI_RegisterNotification(h, 0x30, 0xBFD));
    results.push_back(BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0xBFD));
    results.push_back(BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, nullptr));
    results.push_back(BRIMAPI_RegisterNotificationIF(h, 0x30, nullptr));
    results.push_back(BRIMAPI_CloseHandle(h));
    // The second close is deliberate: it records the answer for a handle that is already closed.
    results.push_back(BRIMAPI_CloseHandle(h));
    results.push_back(BRIMAPI_SendMessage(nullptr, &request, 0));
    uint32_t badMedia = 32;
    BRIMAPI_HANDLE other = nullptr;
    results.push_back(BRIMAPI_OpenHandle(kDefaultDevice, &badMedia, &other));
    results.push_back(BRIMAPI_OpenHandle(L"NO-SUCH-DEVICE", &media, &other));
    results.push_back(BRIMAPI_Initialize(9));
    // Ends the session so that the caller can run it again from BRIMAPI_Initialize, as the test
    // below does three times.
    results.push_back(BRIMAPI_Terminate());
    return results;
}

}  // namespace

TEST(TraceNeverChangesAResult, AlsoWhenItsFileCannotBeWritten) {
    SimSession sim;
    // The baseline must be untraced even if the test process was started with tracing on;
    // otherwise two traced runs would be compared.
    testing_support::SwitchTraceOff();
    const std::vector<BRIMAPI_RESULT> untraced = SessionResults();
    {
        TraceCapture trace("wire");
        EXPECT_EQ(untraced, SessionResults());
        // Shows that the second run really was traced, without which equal results would prove
        // nothing.
        EXPECT_FALSE(trace.Lines().empty());
    }
    {
        // A folder that does not exist: every line is dropped, nothing else
        // changes.
        TraceCapture trace("wire", "C:\\no-such-folder\\deeper\\trace.jsonl");
        EXPECT_EQ(untraced, SessionResults());
        // No file at the path confirms that the trace could not be written, so the equal results
        // were reached under that condition.
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(trace.path().c_str()));
    }
}

TEST(TraceThreads, LinesOfSeveralThreadsNeverMix) {
    SimSession sim;
    TraceCapture trace("calls");
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_Initialize(BRIMAPI_VERSION));
    constexpr int kThreads = 4, kSends = 50;
    // Each thread writes only its own entry, and the test reads the entries after waiting for the
    // threads, so no lock is needed.
    struct Worker {
        BRIMAPI_HANDLE handle = nullptr;
        DWORD thread = 0;
        int succeeded = 0;
    } workers[kThreads];
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        threads[i] = CreateThread(
            nullptr, 0,
            [](void *p) -> DWORD {
                auto *w = static_cast<Worker *>(p);
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                // Kept to find this thread's lines later, since the trace's thread field is
                // compared with it.
                w->thread = GetCurrentThreadId();
                uint32_t media = BRIMAPI_MEDIA_ANY;
                if (BRIMAPI_OpenHandle(kDefaultDevice, &media, &w->handle) == BRIMAPI_S_OK) {
                    for (int n = 0; n < kSends; ++n) {
                        BRIMAPI_Msg0402 request = {};
                        request.header.size = sizeof request;
                        request.header.id = BRIMAPI_MSG_0402;
                        // Threads only count; the assertions are made afterwards on the test's
                        // thread. A failed open leaves the count at 0, which the final check
                        // reports.
                        if (BRIMAPI_SendMessage(w->handle, &request, 0) == BRIMAPI_S_OK) ++w->succeeded;
                    }
                    BRIMAPI_CloseHandle(w->handle);
                }
                CoUninitialize();
                return 0;
            },
            &workers[i], 0, nullptr);
        ASSERT_NE(nullptr, threads[i]);
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(kThreads, threads, TRUE, 60000));
    for (HANDLE t : threads) CloseHandle(t);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());

    std::map<uint64_t, int> sendsByThread;
    // Remembers the thread first seen with each handle. emplace leaves an existing entry alone, so
    // every later line is compared with the first; a line mixing two threads' fields would break
    // the pairing.
    std::map<std::string, uint64_t> threadOfHandle;
    for (const Json &line : trace.Events("call")) {  // every line parsed: none was torn
        if (line.value("call", "") != "BRIMAPI_SendMessage") continue;
        ++sendsByThread[line.value("thread", uint64_t{0})];
        const std::string handle = line.value("handle", "");
        auto known = threadOfHandle.emplace(handle, line.value("thread", uint64_t{0}));
        EXPECT_EQ(known.first->second, line.value("thread", uint64_t{0})) << "a handle's sends on one thread";
    }
    for (const Worker &w : workers) {
        EXPECT_EQ(kSends, w.succeeded);
        // The index operator yields 0 for a thread without lines, so lost lines fail here: 50 are
        // expected for each of the four threads.
        EXPECT_EQ(kSends, sendsByThread[w.thread]) << w.thread;
    }
    EXPECT_EQ(static_cast<size_t>(kThreads), threadOfHandle.size());
}

// The lines' clock keeps time with the platform's performance counter,
// across the once-a-second anchor of each thread: the t_us between two
// calls is what the counter measured between them, within a millisecond,
// and on each thread t_us never goes back. (Agreement of two clocks over a
// measured interval, not a speed: a busy machine only stretches the
// interval both measure.)
TEST(TraceClock, TUsKeepsTimeWithThePerformanceCounterAndNeverGoesBackOnAThread) {
    // Needs no simulated service: sends on a null handle are still traced as calls, and their
    // results are not looked at.
    TraceCapture trace("calls");
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_Initialize(BRIMAPI_VERSION));
    LARGE_INTEGER frequency, beforeFirst, afterFirst, beforeLast, afterLast;
    QueryPerformanceFrequency(&frequency);
    // The record's id marks the phase: 1 for the first call, 2 for the many between and 3 for the
    // last, so the two end lines can be found by record_id.
    RecordHeader record = {sizeof(RecordHeader), 1};
    QueryPerformanceCounter(&beforeFirst);
    BRIMAPI_SendMessage(nullptr, &record, 0);
    QueryPerformanceCounter(&afterFirst);
    // Calls all along, across more than one anchor of this thread.
    record.id = 2;
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000100
    // gives 0x200, or 512 ms. The 1500 ms exceed the one-second anchor interval, so at least one
    // new anchor falls within the run.
    for (DWORD start = GetTickCount(); GetTickCount() - start < 1500;) {
        BRIMAPI_SendMessage(nullptr, &record, 0);
        Sleep(1);
    }
    record.id = 3;
    QueryPerformanceCounter(&beforeLast);
    BRIMAPI_SendMessage(nullptr, &record, 0);
    QueryPerformanceCounter(&afterLast);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());

    uint64_t first = 0, last = 0, previous = 0;
    size_t lines = 0;
    for (const Json &line : trace.Events("call")) {
        if (line.value("call", "") != "BRIMAPI_SendMessage") continue;
        const uint64_t at = line.value("t_us", uint64_t{0});
        // Equal times are allowed, since two calls may fall within the same microsecond.
        EXPECT_GE(at, previous) << "line " << lines;
        previous = at;
        ++lines;
        if (line.value("record_id", "") == "0x1") first = at;
        if (line.value("record_id", "") == "0x3") last = at;
    }
    ASSERT_GT(lines, 100u);
    // Zero is the starting value and so means that the marked line was not found.
    ASSERT_NE(0u, first);
    ASSERT_NE(0u, last);
    // The first line is made between beforeFirst and afterFirst, the last
    // between beforeLast and afterLast.
    const auto us = [&](const LARGE_INTEGER &a, const LARGE_INTEGER &b) {
        // Converts counter ticks to microseconds. At a frequency of 10,000,000 a difference of
        // 25,000 ticks gives 2,500. The product is formed in double, so it cannot overflow an
        // integer.
        return double(b.QuadPart - a.QuadPart) * 1e6 / double(frequency.QuadPart);
    };
    // The true interval lies between the inner and the outer pair of readings, with a millisecond
    // allowed on either side. If the counter gives 1,500,000 and 1,500,400 microseconds, a t_us
    // difference from 1,499,000 to 1,501,400 passes.
    EXPECT_GE(double(last - first) + 1000.0, us(afterFirst, beforeLast));
    EXPECT_LE(double(last - first), us(beforeFirst, afterLast) + 1000.0);
}
