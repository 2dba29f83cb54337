// The device-management loader against the simulator, loaded by its default
// name from the application folder or through the "KORAPI64" path.
#include <gtest/gtest.h>

#include <vector>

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

class LoaderSerial : public DevinfoFixture {};

constexpr uint32_t kVersion = brim::kZvxApiVersion;

bool NamedEventExists(const char *name) {
    UniqueHandle event(OpenEventA(SYNCHRONIZE, FALSE, name));
    return static_cast<bool>(event);
}

bool HasEnded(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

std::wstring LoadedPath() { return ModulePath(brim::LoadedDeviceManagementModule()); }

}  // namespace

TEST_F(LoaderSerial, AcquireLoadsTheDefaultLibraryAndTheLastReleaseUnloadsIt) {
    ASSERT_EQ(GetModuleHandleW(L"Zorvex64.dll"), nullptr);
    ASSERT_EQ(AcquireDeviceManagement(kVersion, nullptr), S_OK);
    EXPECT_TRUE(SamePath(LoadedPath(), BinPath(L"Zorvex64.dll"))) << Narrow(LoadedPath());
    UniqueHandle monitor(brim::DuplicateMonitorThreadHandle());
    ASSERT_TRUE(monitor);
    EXPECT_FALSE(HasEnded(monitor.get()));

    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    EXPECT_EQ(GetModuleHandleW(L"Zorvex64.dll"), nullptr);
    EXPECT_EQ(brim::LoadedDeviceManagementModule(), nullptr);
    // The release waits for the monitor (1000 ms at most): it has ended.
    EXPECT_TRUE(HasEnded(monitor.get()));
    EXPECT_EQ(UniqueHandle(brim::DuplicateMonitorThreadHandle()).get(), nullptr);
}

TEST_F(LoaderSerial, InitialisesWithTheGivenVersionAndTerminatesWithNull) {
    PinnedSimulator sim;
    int marker = 0;
    ASSERT_EQ(AcquireDeviceManagement(kVersion, &marker), S_OK);
    ZvxSimCounters c = sim.Counters();
    EXPECT_EQ(c.initializeCalls, 1u);
    EXPECT_EQ(c.lastInitializeVersion, 30u);
    EXPECT_EQ(c.lastInitializeReserved, &marker);
    EXPECT_EQ(c.terminateCalls, 0u);

    ASSERT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    c = sim.Counters();
    EXPECT_EQ(c.terminateCalls, 1u);
    EXPECT_EQ(c.lastTerminateReserved, nullptr);
}

TEST_F(LoaderSerial, OptionsBitZeroStartsNoMonitorAndOpensNoEvent) {
    testing_support::WriteProductDword(brim::kDmOptionsValue, 1);
    EXPECT_EQ(brim::ReadLoaderOptions(), 1u);
    ASSERT_EQ(AcquireDeviceManagement(kVersion, nullptr), S_OK);
    EXPECT_NE(brim::LoadedDeviceManagementModule(), nullptr);
    EXPECT_EQ(UniqueHandle(brim::DuplicateMonitorThreadHandle()).get(), nullptr);
    EXPECT_FALSE(NamedEventExists(brim::kUnloadRequestEventName));
    EXPECT_FALSE(NamedEventExists(brim::kReloadRequestEventName));
    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
}

TEST_F(LoaderSerial, OptionsStoredAsAStringCountAsZero) {
    testing_support::WriteProductString(brim::kDmOptionsValue, "1");
    EXPECT_EQ(brim::ReadLoaderOptions(), 0u);
    ASSERT_EQ(AcquireDeviceManagement(kVersion, nullptr), S_OK);
    UniqueHandle monitor(brim::DuplicateMonitorThreadHandle());
    EXPECT_TRUE(monitor);
    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    if (monitor) EXPECT_TRUE(HasEnded(monitor.get()));
}

TEST_F(LoaderSerial, RegistryPathIsLoadedAndAPathThatDoesNotLoadFallsBackToTheDefault) {
    struct Case {
        std::wstring path;
        std::wstring loaded;
    } cases[] = {
        {BinPath(L"Zorvex64.dll"), BinPath(L"Zorvex64.dll")},
        {BinPath(L"Zorvex64_bare.dll"), BinPath(L"Zorvex64_bare.dll")},
        {L"C:\\no-such-folder\\Zorvex64.dll", BinPath(L"Zorvex64.dll")},
        {L"", BinPath(L"Zorvex64.dll")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        testing_support::WriteProductString(brim::kDmPathValue, Narrow(c.path));
        ASSERT_EQ(AcquireDeviceManagement(kVersion, nullptr), S_OK);
        EXPECT_TRUE(SamePath(LoadedPath(), c.loaded)) << Narrow(LoadedPath());
        ASSERT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
        EXPECT_EQ(brim::LoadedDeviceManagementModule(), nullptr);
    }
}

TEST_F(LoaderSerial, LibraryWithoutInitialisationStaysLoadedUntilTheBalancingRelease) {
    testing_support::WriteProductString(brim::kDmPathValue, Narrow(BinPath(L"Zorvex64_noinit.dll")));
    EXPECT_EQ(AcquireDeviceManagement(kVersion, nullptr), Hr(BRIMAPI_E_DM_FUNCTION_NOT_FOUND));
    EXPECT_TRUE(SamePath(LoadedPath(), BinPath(L"Zorvex64_noinit.dll")));
    EXPECT_EQ(brim::DeviceManagementUseCount(), 1u);
    EXPECT_EQ(brim::dm::KORAPI_GetAPIVersion(), 30);
    EXPECT_EQ(UniqueHandle(brim::DuplicateMonitorThreadHandle()).get(), nullptr);

    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    EXPECT_EQ(GetModuleHandleW(L"Zorvex64_noinit.dll"), nullptr);
    EXPECT_EQ(ReleaseDeviceManagement(nullptr), Hr(BRIMAPI_E_NOT_INITIALIZED));
}

TEST_F(LoaderSerial, FailedInitialisationFreesTheLibraryAndItsReleaseBalancesTheCount) {
    ProfileFile profile(R"({ "failures": { "KORAPI_Initialize": "0x80040123" }, "devices": [] })");
    EXPECT_EQ(AcquireDeviceManagement(kVersion, nullptr), static_cast<HRESULT>(0x80040123));
    EXPECT_EQ(GetModuleHandleW(L"Zorvex64.dll"), nullptr);
    EXPECT_EQ(brim::DeviceManagementUseCount(), 1u);
    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    EXPECT_EQ(brim::DeviceManagementUseCount(), 0u);
    EXPECT_EQ(ReleaseDeviceManagement(nullptr), Hr(BRIMAPI_E_NOT_INITIALIZED));
}

TEST_F(LoaderSerial, TwoAcquisitionsNeedTwoReleases) {
    PinnedSimulator sim;
    ASSERT_EQ(AcquireDeviceManagement(kVersion, nullptr), S_OK);
    ASSERT_EQ(AcquireDeviceManagement(kVersion, nullptr), S_OK);
    EXPECT_EQ(sim.Counters().initializeCalls, 1u);

    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    EXPECT_EQ(sim.Counters().terminateCalls, 0u);
    EXPECT_EQ(brim::dm::KORAPI_GetAPIVersion(), 30);

    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    EXPECT_EQ(sim.Counters().terminateCalls, 1u);
    EXPECT_EQ(brim::dm::KORAPI_GetAPIVersion(), Hr(BRIMAPI_E_NOT_INITIALIZED));
}

TEST_F(LoaderSerial, ReleaseWithoutAcquisitionIsRefused) {
    EXPECT_EQ(ReleaseDeviceManagement(nullptr), Hr(BRIMAPI_E_NOT_INITIALIZED));
    EXPECT_EQ(brim::DeviceManagementUseCount(), 0u);
}

TEST_F(LoaderSerial, AcquisitionsAndReleasesOnSeveralThreadsCountCorrectly) {
    PinnedSimulator sim;
    struct Worker {
        static DWORD WINAPI Run(void *failures) {
            for (int i = 0; i < 40; ++i) {
                if (AcquireDeviceManagement(kVersion, nullptr) != S_OK) ++*static_cast<LONG *>(failures);
                ZvxHandle();
                if (ReleaseDeviceManagement(nullptr) != S_OK) ++*static_cast<LONG *>(failures);
            }
            return 0;
        }
        static void ZvxHandle() {
            brim::ZvxHandle h = nullptr;
            if (brim::dm::ZVXOpenDM(&h) == S_OK) brim::dm::ZVXCloseDM(h);
        }
    };
    ASSERT_EQ(AcquireDeviceManagement(kVersion, nullptr), S_OK);  // keeps it loaded throughout
    LONG failures[4] = {};
    std::vector<UniqueHandle> threads;
    for (LONG &f : failures) threads.emplace_back(CreateThread(nullptr, 0, Worker::Run, &f, 0, nullptr));
    for (UniqueHandle &t : threads) ASSERT_EQ(WaitForSingleObject(t.get(), 60000), WAIT_OBJECT_0);
    for (LONG f : failures) EXPECT_EQ(f, 0);
    EXPECT_EQ(brim::DeviceManagementUseCount(), 1u);
    EXPECT_EQ(sim.Counters().initializeCalls, 1u);
    EXPECT_EQ(sim.Counters().openSessions, 0u);
    ASSERT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    EXPECT_EQ(sim.Counters().terminateCalls, 1u);
}

TEST_F(LoaderSerial, WrappersForwardTheirArgumentsUnchanged) {
    brim::ZvxHandle dm = nullptr;
    EXPECT_EQ(brim::dm::ZVXOpenDM(&dm), Hr(BRIMAPI_E_NOT_INITIALIZED));
    ASSERT_EQ(AcquireDeviceManagement(kVersion, nullptr), S_OK);
    ASSERT_EQ(brim::dm::ZVXOpenDM(&dm), S_OK);
    uint32_t count = 0;
    EXPECT_EQ(brim::dm::ZVXGetDeviceCount(dm, &count), S_OK);
    EXPECT_EQ(count, 2u);  // the built-in profile
    brim::ZvxModemValue value;
    for (int i = 0; i < 16; ++i) value.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t echoed[16] = {};
    EXPECT_EQ(brim::dm::ZVXModemConfig(nullptr, nullptr, 0, value, 0, echoed), S_OK);
    EXPECT_EQ(testing_support::ToHex(echoed, 16), testing_support::ToHex(value.bytes, 16));
    EXPECT_EQ(brim::dm::ZVXCloseDM(dm), S_OK);
    // A closed handle is the loader's no longer: refused before the library.
    EXPECT_EQ(brim::dm::ZVXCloseDM(dm), Hr(BRIMAPI_E_NOT_INITIALIZED));
    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
}

TEST_F(LoaderSerial, WrapperOfAFunctionTheLibraryLacksReportsIt) {
    testing_support::WriteProductString(brim::kDmPathValue, Narrow(BinPath(L"Zorvex64_bare.dll")));
    ASSERT_EQ(AcquireDeviceManagement(kVersion, nullptr), S_OK);
    brim::ZvxHandle dm = nullptr;
    EXPECT_EQ(brim::dm::ZVXOpenDM(&dm), Hr(BRIMAPI_E_DM_FUNCTION_NOT_FOUND));
    EXPECT_EQ(brim::dm::KORAPI_GetAPIVersion(), 30);
    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
}

TEST_F(LoaderSerial, CurrentDirectoryAndPathDoNotChooseTheDefaultLibrary) {
    // A different library named Zorvex64.dll in the current directory and
    // on PATH.
    TempFolder planted;
    ASSERT_TRUE(CopyFileW(BinPath(L"Zorvex64_noinit.dll").c_str(), (planted.path() + L"Zorvex64.dll").c_str(), FALSE));
    wchar_t oldDirectory[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, oldDirectory);
    ASSERT_TRUE(SetCurrentDirectoryW(planted.path().c_str()));
    ASSERT_EQ(AcquireDeviceManagement(kVersion, nullptr), S_OK);
    EXPECT_TRUE(SamePath(LoadedPath(), BinPath(L"Zorvex64.dll"))) << Narrow(LoadedPath());
    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    SetCurrentDirectoryW(oldDirectory);

    // A program whose own folder has no Zorvex64.dll finds none, although
    // its current directory and PATH hold one.
    TempFolder app;
    const std::wstring probe = app.path() + L"zvxprobe.exe";
    ASSERT_TRUE(CopyFileW(BinPath(L"zvxprobe.exe").c_str(), probe.c_str(), FALSE));
    wchar_t oldPath[8192] = {};
    GetEnvironmentVariableW(L"PATH", oldPath, 8192);
    SetEnvironmentVariableW(L"PATH", (planted.path() + L";" + oldPath).c_str());
    DWORD code = RunProgram(L"\"" + probe + L"\"", planted.path());
    SetEnvironmentVariableW(L"PATH", oldPath);
    EXPECT_EQ(code, BRIMAPI_E_DM_LIBRARY_NOT_FOUND);
}
