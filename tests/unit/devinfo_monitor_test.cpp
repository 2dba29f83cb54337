// The reload monitor: another process asks, through the two named global
// events, that the device-management library be unloaded and loaded again.
#include <gtest/gtest.h>

#include "common/result.h"
#include "devinfo/device_info.h"
#include "devinfo/dm_loader.h"
#include "devinfo_support.h"

using namespace devinfo_test;
using brim::AcquireDeviceManagement;
using brim::Hr;
using brim::ReleaseDeviceManagement;
using brim::UniqueHandle;

namespace {

class MonitorSerial : public DevinfoFixture {};

bool IsSignalled(const char *name) {
    UniqueHandle event(OpenEventA(SYNCHRONIZE, FALSE, name));
    return event && WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
}

bool HasEnded(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

// Any wrapper; it takes the loader lock, so it also waits for the monitor to
// finish the request it is handling.
HRESULT CallTheLibrary() { return brim::dm::KORAPI_GetAPIVersion(); }

}  // namespace

TEST_F(MonitorSerial, UnloadAndReloadRequestsOfAnotherProcessWhileTheLibraryIsInUse) {
    PinnedSimulator sim;
    WatchLibraryCalls(sim);
    ASSERT_EQ(AcquireDeviceManagement(brim::kZvxApiVersion, nullptr), S_OK);
    ASSERT_TRUE(WaitForLibraryCall());  // the acquisition's initialisation

    ASSERT_EQ(SignalFromAnotherProcess("unload"), 0u);
    ASSERT_TRUE(WaitForLibraryCall());
    EXPECT_EQ(CallTheLibrary(), Hr(BRIMAPI_E_NOT_INITIALIZED));
    EXPECT_EQ(sim.Counters().terminateCalls, 1u);
    EXPECT_EQ(sim.Counters().lastTerminateReserved, nullptr);
    EXPECT_EQ(brim::DeviceManagementUseCount(), 1u);
    EXPECT_FALSE(IsSignalled(brim::kUnloadRequestEventName));

    ASSERT_EQ(SignalFromAnotherProcess("reload"), 0u);
    ASSERT_TRUE(WaitForLibraryCall());
    EXPECT_EQ(CallTheLibrary(), 30);
    EXPECT_EQ(sim.Counters().initializeCalls, 2u);
    EXPECT_EQ(sim.Counters().lastInitializeVersion, 30u);
    EXPECT_EQ(sim.Counters().lastInitializeReserved, nullptr);
    EXPECT_FALSE(IsSignalled(brim::kReloadRequestEventName));

    UniqueHandle monitor(brim::DuplicateMonitorThreadHandle());
    ASSERT_TRUE(monitor);
    ASSERT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    EXPECT_EQ(sim.Counters().terminateCalls, 2u);
    EXPECT_TRUE(HasEnded(monitor.get()));
}

// The acquisition does not wait for the monitor thread to run: a request
// signalled the moment it returns is still seen.
TEST_F(MonitorSerial, ARequestRightAfterTheAcquisitionIsNotLost) {
    PinnedSimulator sim;
    WatchLibraryCalls(sim);
    ASSERT_EQ(AcquireDeviceManagement(brim::kZvxApiVersion, nullptr), S_OK);
    UniqueHandle unload(OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, brim::kUnloadRequestEventName));
    ASSERT_TRUE(unload);
    ASSERT_TRUE(SetEvent(unload.get()));
    ASSERT_TRUE(WaitForLibraryCall());  // the acquisition's initialisation
    ASSERT_TRUE(WaitForLibraryCall());  // the termination the request asked for
    EXPECT_EQ(CallTheLibrary(), Hr(BRIMAPI_E_NOT_INITIALIZED));
    EXPECT_EQ(sim.Counters().terminateCalls, 1u);
    ASSERT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
}

TEST_F(MonitorSerial, AnAcquisitionAfterAnUnloadRequestLoadsAgainWithANewMonitor) {
    PinnedSimulator sim;
    WatchLibraryCalls(sim);
    ASSERT_EQ(AcquireDeviceManagement(brim::kZvxApiVersion, nullptr), S_OK);
    ASSERT_TRUE(WaitForLibraryCall());
    UniqueHandle firstMonitor(brim::DuplicateMonitorThreadHandle());
    ASSERT_TRUE(firstMonitor);
    ASSERT_EQ(SignalFromAnotherProcess("unload"), 0u);
    ASSERT_TRUE(WaitForLibraryCall());
    ASSERT_EQ(CallTheLibrary(), Hr(BRIMAPI_E_NOT_INITIALIZED));

    // A handle's fill in the unloaded-by-request state loads the library itself.
    brim::CQuilDeviceInfo info;
    uint32_t media = 1;
    EXPECT_EQ(brim::FillDeviceInfo(info, L"SIMDEV-0001", &media), S_OK);
    EXPECT_EQ(sim.Counters().initializeCalls, 2u);
    EXPECT_TRUE(HasEnded(firstMonitor.get()));
    UniqueHandle secondMonitor(brim::DuplicateMonitorThreadHandle());
    EXPECT_TRUE(secondMonitor);
    EXPECT_EQ(CallTheLibrary(), 30);  // the first use still holds it

    ASSERT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    EXPECT_EQ(sim.Counters().terminateCalls, 2u);
    if (secondMonitor) EXPECT_TRUE(HasEnded(secondMonitor.get()));
}

TEST_F(MonitorSerial, LastReleaseWhileUnloadedByRequestOnlyStopsTheMonitor) {
    PinnedSimulator sim;
    WatchLibraryCalls(sim);
    ASSERT_EQ(AcquireDeviceManagement(brim::kZvxApiVersion, nullptr), S_OK);
    ASSERT_TRUE(WaitForLibraryCall());
    UniqueHandle monitor(brim::DuplicateMonitorThreadHandle());
    ASSERT_TRUE(monitor);
    ASSERT_EQ(SignalFromAnotherProcess("unload"), 0u);
    ASSERT_TRUE(WaitForLibraryCall());
    ASSERT_EQ(CallTheLibrary(), Hr(BRIMAPI_E_NOT_INITIALIZED));

    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    EXPECT_EQ(sim.Counters().terminateCalls, 1u);
    EXPECT_TRUE(HasEnded(monitor.get()));
    EXPECT_EQ(brim::DeviceManagementUseCount(), 0u);
}

TEST_F(MonitorSerial, RequestsWhileNoFillRunsFindNobodyAndChangeNothing) {
    ASSERT_EQ(brim::DeviceManagementUseCount(), 0u);
    EXPECT_NE(SignalFromAnotherProcess("unload"), 0u);  // no client holds the events
    EXPECT_NE(SignalFromAnotherProcess("reload"), 0u);
    EXPECT_EQ(GetModuleHandleW(L"Zorvex64.dll"), nullptr);

    brim::CQuilDeviceInfo info;
    uint32_t media = 1;
    EXPECT_EQ(brim::FillDeviceInfo(info, L"SIMDEV-0001", &media), S_OK);
    EXPECT_EQ(GetModuleHandleW(L"Zorvex64.dll"), nullptr);
}
