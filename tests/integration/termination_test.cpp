// Library shutdown with handles in every state, and receivers that close
// their own handle or terminate the library from inside their callback.
#include <gtest/gtest.h>

#include "brimapi.h"
#include "receivers.h"
#include "sim_session.h"
#include "test_support.h"

using namespace integration;
using testing_support::AllHeapsUsage;
using testing_support::ProcessHeapUsage;

namespace {

// A handle that is no longer live: refused as unknown, or as unreadable
// where its memory went back to the system.
bool Refused(BRIMAPI_RESULT r) { return r == BRIMAPI_E_INVALID_HANDLE || r == BRIMAPI_E_INVALID_PARAMETER; }

void TerminateDestroysWithoutClosing(Apartment apartment) {
    SimSession sim(ComModel(apartment));
    ASSERT_NE(nullptr, sim.control());
    BRIMAPI_HANDLE handles[3] = {OpenDefault(), OpenDefault(), OpenDefault()};
    for (BRIMAPI_HANDLE h : handles) ASSERT_NE(nullptr, h);
    sim.control()->ClearCallLog();
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());  // no Initialize: the count is 0 already
    for (BRIMAPI_HANDLE h : handles) EXPECT_TRUE(Refused(SendProbe(h)));
    // No close sequence, but the service objects are released.
    EXPECT_TRUE(sim.Calls(kUnadvise).empty());
    EXPECT_TRUE(sim.Calls(kCloseResource).empty());
    EXPECT_EQ(3u, sim.Calls(kUnbind).size());
    EXPECT_TRUE(LibraryThreadsEndWithin());
    // The library is as loaded: a new handle works.
    BRIMAPI_HANDLE again = OpenDefault();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(BRIMAPI_S_OK, SendProbe(again));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(again));
}

// Receivers that end their own handle, or the library, on their first call.
HANDLE g_queueThread = nullptr;
HANDLE g_done = nullptr;
volatile LONG g_calls = 0;
BRIMAPI_RESULT g_result = 0xFFFFFFFF;
bool g_terminate = false;
void BRIMAPI_CALL EndingCallback(BRIMAPI_HANDLE h, uint32_t, RecordHeader *) {
    if (InterlockedIncrement(&g_calls) != 1) return;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_queueThread,
                    SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0);
    g_result = g_terminate ? BRIMAPI_Terminate() : BRIMAPI_CloseHandle(h);
    SetEvent(g_done);
}

void ReceiverEnds(Apartment apartment, bool terminate) {
    SimSession sim(ComModel(apartment));
    ASSERT_NE(nullptr, sim.control());
    g_calls = 0;
    g_queueThread = nullptr;
    g_result = 0xFFFFFFFF;
    g_terminate = terminate;
    Event done(Event::Manual);
    g_done = done.get();
    BRIMAPI_HANDLE other = OpenDefault();
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, EndingCallback));
    sim.control()->ClearCallLog();
    ULONG first = 0;
    ASSERT_EQ(S_OK, sim.control()->EmitNumbered(0x6FF, 3, &first));
    ASSERT_TRUE(WaitFor(g_done, 20000));
    EXPECT_EQ(BRIMAPI_S_OK, g_result);
    ASSERT_NE(nullptr, g_queueThread);
    // The queue thread ends on its own after that delivery, not killed.
    EXPECT_TRUE(WaitFor(g_queueThread, 20000));
    DWORD code = STILL_ACTIVE;
    GetExitCodeThread(g_queueThread, &code);
    EXPECT_EQ(0u, code);
    CloseHandle(g_queueThread);
    EXPECT_EQ(1, g_calls) << "nothing delivered after the close";

    EXPECT_TRUE(Refused(SendProbe(h)));
    EXPECT_TRUE(Refused(BRIMAPI_CloseHandle(h)));
    if (terminate) {
        EXPECT_TRUE(Refused(SendProbe(other)));
        EXPECT_TRUE(sim.Calls(kCloseResource).empty()) << "termination runs no close sequence";
    } else {
        EXPECT_EQ(5u, sim.Calls(kCloseResource).size()) << "the close sequence ran";
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(other));
    }
    // The process goes on with the library.
    BRIMAPI_HANDLE again = OpenDefault();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(BRIMAPI_S_OK, SendProbe(again));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(again));
}

}  // namespace

TEST(Termination, TerminateDestroysOpenHandlesWithoutTheCloseSequence) {
    for (Apartment a : kBothApartments) RunIn(a, [&] { TerminateDestroysWithoutClosing(a); });
}

TEST(Termination, OnlyTheLastOfSeveralTerminationsDestroysTheHandles) {
    RunIn(Apartment::Mta, [] {
        SimSession sim;
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_Initialize(BRIMAPI_VERSION));
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_Initialize(BRIMAPI_VERSION));
        BRIMAPI_HANDLE h = OpenDefault();
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
        EXPECT_EQ(BRIMAPI_S_OK, SendProbe(h)) << "a second Initialize is still outstanding";
        EXPECT_EQ(1u, LibraryThreads().size());
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
        EXPECT_TRUE(Refused(SendProbe(h)));
        EXPECT_TRUE(LibraryThreadsEndWithin());
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate()) << "more terminations than initialisations";
    });
}

// No SCOPED_TRACE or helper threads here: they would allocate between the
// heap counts.
TEST(Termination, HandlesWhoseOpenFailedLeaveNothingBehind) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    // Each load of the device-management simulator leaves a block of the
    // loader's behind (without this library too); kept loaded, the counts
    // see the library alone.
    HMODULE pinned = LoadLibraryW((testing_support::ExeDir() + L"Zorvex64.dll").c_str());
    ASSERT_NE(nullptr, pinned);
    auto failedOpens = [&](int n) {
        for (int i = 0; i < n; ++i) {
            sim.control()->FailCall(kConnectDevice, kAnyValue, kAnyValue, static_cast<LONG>(0x80043609), 1);
            uint32_t media = BRIMAPI_MEDIA_ANY;
            BRIMAPI_HANDLE h = nullptr;
            EXPECT_EQ(BRIMAPI_E_NOT_CONNECTED, BRIMAPI_OpenHandle(kDefaultDevice, &media, &h));
        }
        sim.control()->Reset();
    };
    failedOpens(2);
    BRIMAPI_Terminate();
    const auto before = AllHeapsUsage();
    constexpr int kFailed = 6;
    failedOpens(kFailed);
    const auto kept = AllHeapsUsage();
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
    const auto after = AllHeapsUsage();
    // A failed object (with its device information strings) is destroyed
    // before its open returns, not kept until the termination.
    EXPECT_LT(kept.blocks, before.blocks + 3) << before.blocks << " -> " << kept.blocks;
    EXPECT_LT(after.blocks, before.blocks + 3) << before.blocks << " -> " << after.blocks;
    FreeLibrary(pinned);
}

TEST(Termination, ReceiverClosingItsOwnHandleFromItsCallback) {
    for (Apartment a : kBothApartments) RunIn(a, [&] { ReceiverEnds(a, false); });
}

TEST(Termination, ReceiverTerminatingTheLibraryFromItsCallback) {
    for (Apartment a : kBothApartments) RunIn(a, [&] { ReceiverEnds(a, true); });
}

TEST(TerminationSerial, OutOfProcessServiceHandlesEndByTerminationAndFromCallbacks) {
    UseOutOfProcessService();
    for (Apartment a : kBothApartments) {
        RunIn(a, [&] {
            TerminateDestroysWithoutClosing(a);
            ReceiverEnds(a, false);
        });
    }
}
