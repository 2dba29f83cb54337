// The outside components fault (an access violation inside their own code)
// in the calls the library makes into them: Send, OpenResource and
// CloseResource of the in-process service simulator, ZVXGetDeviceInfo and
// ZVXFreeDeviceInfoStructure of the device-management simulator. Each call
// of the application returns its documented code, and after 100 rounds every
// heap of the process (AllHeapsUsage: the process heap, the C runtime's,
// COM's) holds as many busy blocks and bytes as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include "../../sim/devmgmt/zvxsim_control.h"
#include "reliability_support.h"
#include "test_support.h"

using namespace reliability;

namespace {

constexpr LONG kFault = static_cast<LONG>(0xC0000005);  // both simulators: fault instead of failing
constexpr LONG kPlainFailure = static_cast<LONG>(0x80004005);

// The code a round's simulator call is set to give: the fault, or for the
// comparison rounds an ordinary failure of the same call.
LONG Code(bool fault) { return fault ? kFault : kPlainFailure; }
constexpr unsigned kRounds = 100;
constexpr unsigned kWarmUp = 3;

using testing_support::HeapUsage;

// Growth of every heap (busy blocks and bytes) over the rounds, after a
// warm-up.
HeapUsage Growth(const std::function<void()> &round) {
    for (unsigned i = 0; i < kWarmUp; ++i) round();
    const HeapUsage before = testing_support::AllHeapsUsage();
    for (unsigned i = 0; i < kRounds; ++i) round();
    const HeapUsage after = testing_support::AllHeapsUsage();
    HeapUsage grown;
    grown.blocks = after.blocks > before.blocks ? after.blocks - before.blocks : 0;
    grown.bytes = after.bytes > before.bytes ? after.bytes - before.bytes : 0;
    return grown;
}

// The device-management simulator, loaded by the test so that its switches
// outlive the library's unloads.
class DeviceManagement {
public:
    DeviceManagement() : module_(LoadLibraryW((testing_support::ExeDir() + L"Zorvex64.dll").c_str())) {
        if (module_ != nullptr)
            setFailure_ = reinterpret_cast<ZvxSim_SetFailureFn>(
                reinterpret_cast<void *>(GetProcAddress(module_, "ZvxSim_SetFailure")));
    }
    ~DeviceManagement() {
        if (setFailure_ != nullptr) {
            for (const char *name : {"ZVXGetDeviceInfo", "ZVXGetDeviceInfo.properties", "ZVXFreeDeviceInfoStructure"})
                setFailure_(name, 0);
        }
        if (module_ != nullptr) FreeLibrary(module_);
    }
    DeviceManagement(const DeviceManagement &) = delete;
    DeviceManagement &operator=(const DeviceManagement &) = delete;
    bool ok() const { return setFailure_ != nullptr; }
    void Fail(const char *function, LONG code) { setFailure_(function, code); }

private:
    HMODULE module_;
    ZvxSim_SetFailureFn setFailure_ = nullptr;
};

// Counts the calls whose result was not the documented one.
class Outcomes {
public:
    void Expect(BRIMAPI_RESULT expected, BRIMAPI_RESULT got) {
        if (expected == got) return;
        ++wrong_;
        last_ = got;
    }
    ::testing::AssertionResult AllAsDocumented() const {
        if (wrong_ == 0) return ::testing::AssertionSuccess();
        char text[64];
        std::snprintf(text, sizeof text, "%u calls differ, the last gave 0x%08X", wrong_, last_);
        return ::testing::AssertionFailure() << text;
    }

private:
    unsigned wrong_ = 0;
    BRIMAPI_RESULT last_ = 0;
};

class ForeignFaults : public ::testing::Test {
protected:
    // Runs round(true) (the simulators fault) 100 times: every heap stays
    // flat, less than one block and sixteen bytes of growth per round (the
    // platform's one-off caches stay below that). The same rounds with an
    // ordinary failure of the call instead are run first and reported
    // beside them, to tell a fault's leak from one of the failure path.
    void Check(const char *scenario, const std::function<void(bool fault)> &round) {
        const HeapUsage ordinary = Growth([&] { round(false); });
        counting_ = true;
        const HeapUsage faulting = Growth([&] { round(true); });
        counting_ = false;
        std::ostringstream text;
        text << kRounds << " rounds: every heap grew by " << faulting.blocks << " blocks, " << faulting.bytes
             << " bytes with the fault; " << ordinary.blocks << " blocks, " << ordinary.bytes
             << " bytes with an ordinary failure";
        const bool flat = faulting.blocks < kRounds && faulting.bytes < 16u * kRounds;
        EXPECT_TRUE(flat) << scenario << ": " << text.str();
        EXPECT_TRUE(outcomes_.AllAsDocumented()) << scenario;
        std::printf("%s: %s\n", scenario, text.str().c_str());
        RecordProperty(scenario, text.str());
    }

    // Checks a result of a faulting round.
    void Expect(BRIMAPI_RESULT expected, BRIMAPI_RESULT got) {
        if (counting_) outcomes_.Expect(expected, got);
    }

    void SetUp() override { testing_support::WriteProductDword("Options", 1); }  // no monitor thread per open

    // The service simulator keeps the log and the sinks of past sessions
    // until it is reset; a reset after each round keeps them out of the count.
    void EndRound() { sim_.control()->Reset(); }

    // A closed handle's last object goes on its own queue thread after the
    // close has returned, so a round that closes its handles ends once the
    // library's threads have: no count while one of them may still free.
    void EndRoundOfClosedHandles() {
        EXPECT_TRUE(integration::LibraryThreadsEndWithin()) << "a closed handle's thread did not end";
        EndRound();
    }

    testing_support::ProductKeySnapshot product_;
    SimSession sim_;
    DeviceManagement dm_;
    Outcomes outcomes_;
    bool counting_ = false;
};

}  // namespace

TEST_F(ForeignFaults, SendFaultsInsideTheService) {
    ASSERT_NE(nullptr, sim_.control());
    ASSERT_TRUE(dm_.ok());
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    Check("Send faults", [&](bool fault) {
        sim_.control()->FailCall(kSend, kAny, kAny, Code(fault), 0);
        BRIMAPI_Msg1002 list = {{sizeof list, BRIMAPI_MSG_1002}, 0, nullptr};
        Expect(BRIMAPI_E_UNEXPECTED, BRIMAPI_SendMessage(h, &list, 0));
        BRIMAPI_Msg0B01 value = {{sizeof value, BRIMAPI_MSG_0B01}, 1, {nullptr}};
        Expect(BRIMAPI_E_UNEXPECTED, BRIMAPI_SendMessage(h, &value, 0));
        // The registration request is sent the same way.
        Expect(BRIMAPI_E_UNEXPECTED, BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0xBFD));
        BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_UNREGISTER, 0xBFD);
        EndRound();
    });
    BRIMAPI_Msg0402 r0402 = {{sizeof r0402, BRIMAPI_MSG_0402}, 1, 0};
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &r0402, 0));  // the handle still works
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
}

TEST_F(ForeignFaults, OpenResourceFaultsInsideTheService) {
    ASSERT_NE(nullptr, sim_.control());
    ASSERT_TRUE(dm_.ok());
    Check("OpenResource faults", [&](bool fault) {
        // One resource faulting: it is not subscribed, the open succeeds.
        sim_.control()->FailCall(kOpenResource, 0x04, kAny, Code(fault), 0);
        BRIMAPI_RESULT rc = 0;
        BRIMAPI_HANDLE h = OpenDefault(&rc);
        Expect(BRIMAPI_S_OK, rc);
        if (h != nullptr) Expect(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        // Every resource faulting: the open fails and is rolled back; its
        // object lives until the termination.
        sim_.control()->FailCall(kOpenResource, kAny, kAny, Code(fault), 0);
        OpenDefault(&rc);
        Expect(BRIMAPI_E_UNEXPECTED, rc);
        BRIMAPI_Terminate();
        EndRoundOfClosedHandles();
    });
}

TEST_F(ForeignFaults, CloseResourceFaultsInsideTheService) {
    ASSERT_NE(nullptr, sim_.control());
    ASSERT_TRUE(dm_.ok());
    Check("CloseResource faults", [&](bool fault) {
        BRIMAPI_HANDLE h = OpenDefault();
        if (h == nullptr) return Expect(BRIMAPI_S_OK, BRIMAPI_E_UNEXPECTED);
        sim_.control()->FailCall(kCloseResource, kAny, kAny, Code(fault), 0);
        // Every unsubscription is tried, the connection is still released,
        // and the close reports the last unsubscription's failure.
        Expect(BRIMAPI_E_UNEXPECTED, BRIMAPI_CloseHandle(h));
        Expect(BRIMAPI_E_INVALID_HANDLE, BRIMAPI_CloseHandle(h));
        EndRoundOfClosedHandles();
    });
}

TEST_F(ForeignFaults, DeviceInformationFaultsInsideTheDeviceManagementLibrary) {
    ASSERT_NE(nullptr, sim_.control());
    ASSERT_TRUE(dm_.ok());
    Check("ZVXGetDeviceInfo faults", [&](bool fault) {
        // The general information faults: the open fails before the service.
        dm_.Fail("ZVXGetDeviceInfo", Code(fault));
        BRIMAPI_RESULT rc = 0;
        BRIMAPI_HANDLE opened = OpenDefault(&rc);
        Expect(BRIMAPI_E_UNEXPECTED, rc);
        if (opened != nullptr) BRIMAPI_CloseHandle(opened);
        dm_.Fail("ZVXGetDeviceInfo", 0);
        BRIMAPI_Terminate();
        // The property query faults: a failed query, the defaults serve.
        dm_.Fail("ZVXGetDeviceInfo.properties", Code(fault));
        BRIMAPI_HANDLE h = OpenDefault(&rc);
        Expect(BRIMAPI_S_OK, rc);
        if (h != nullptr) Expect(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        dm_.Fail("ZVXGetDeviceInfo.properties", 0);
        EndRoundOfClosedHandles();
    });
    Check("ZVXFreeDeviceInfoStructure faults", [&](bool fault) {
        // Both releases fault after their work; their results are not
        // examined, and the request header is freed once.
        dm_.Fail("ZVXFreeDeviceInfoStructure", Code(fault));  // an ordinary code changes nothing
        BRIMAPI_RESULT rc = 0;
        BRIMAPI_HANDLE h = OpenDefault(&rc);
        Expect(BRIMAPI_S_OK, rc);
        if (h != nullptr) Expect(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        dm_.Fail("ZVXFreeDeviceInfoStructure", 0);
        EndRoundOfClosedHandles();
    });
}
