// The device-management library's contract as its harshest legal form has
// it: the property request header is its own from the release call on (freed
// then, later or never), a handle
// of an earlier load must not reach a reloaded library, and the library's
// own file is found only where it is meant to be.
#include <gtest/gtest.h>

#include <string>

#include "common/result.h"
#include "devinfo/device_info.h"
#include "devinfo/dm_loader.h"
#include "devinfo_support.h"
#include "import_redirect.h"

using namespace devinfo_test;
using brim::AcquireDeviceManagement;
using brim::Hr;
using brim::ReleaseDeviceManagement;
using brim::UniqueHandle;

namespace {

class DeviceContractSerial : public DevinfoFixture {
protected:
    // Opens a handle, has another process unload and reload the library, and
    // checks that the old handle no longer reaches it.
    void ExpectOldHandleRefused(int32_t sessionsOutliveReload);
};

// Blocks this executable (the library's code linked into it) frees on the
// process heap while armed. The hook allocates nothing.
class ProcessHeapFrees {
public:
    static void Arm() {
        static bool installed = false;
        if (!installed) {
            void *original = nullptr;
            installed = testing_support::RedirectImport("kernel32.dll", "HeapFree", reinterpret_cast<void *>(&Hook),
                                                        &original);
            real_ = reinterpret_cast<decltype(&::HeapFree)>(original);
        }
        count_ = 0;
        armed_ = installed;
    }
    static void Disarm() { armed_ = false; }
    static bool Installed() { return real_ != nullptr; }
    // How often p was freed while armed.
    static unsigned TimesFreed(const void *p) {
        unsigned n = 0;
        for (unsigned i = 0; i < count_ && i < kRoom; ++i) n += freed_[i] == p;
        return n;
    }

private:
    static BOOL WINAPI Hook(HANDLE heap, DWORD flags, LPVOID p) {
        if (armed_ && heap == GetProcessHeap() && count_ < kRoom) freed_[count_++] = p;
        return real_(heap, flags, p);
    }
    static constexpr unsigned kRoom = 4096;
    static inline decltype(&::HeapFree) real_ = nullptr;
    static inline bool armed_ = false;
    static inline unsigned count_ = 0;
    static inline const void *freed_[kRoom] = {};
};

HRESULT Fill(const wchar_t *id) {
    brim::CQuilDeviceInfo info;
    uint32_t media = 1;
    return brim::FillDeviceInfo(info, id, &media);
}

}  // namespace

// The header is the library's from its release call on: this library never
// reads, checks or frees it after that call, whichever of its three legal
// choices the device-management library makes; after a failed query (no
// release call) this library frees it. Judged by who freed that very block,
// not by counting the heap's blocks (other threads of the process allocate
// too).
TEST_F(DeviceContractSerial, ThePropertyHeaderIsNeverTouchedAfterItsReleaseCall) {
    PinnedSimulator sim;
    testing_support::WriteProductDword(brim::kDmOptionsValue, brim::kDmOptionNoMonitor);
    struct Case {
        const char *name;
        int32_t choice;
        bool queryFails;
        const wchar_t *device;
        unsigned byLibrary;
        unsigned bySimulator;
    } cases[] = {
        {"kept and freed later, phone", ZVXSIM_HEADER_FREED_LATER, false, L"SIMDEV-0001", 0, 1},
        {"kept and freed later, second family", ZVXSIM_HEADER_FREED_LATER, false, L"SIMDEV-0002", 0, 1},
        {"freed at the release call, phone", ZVXSIM_HEADER_FREED_AT_RELEASE, false, L"SIMDEV-0001", 0, 1},
        {"freed at the release call, second family", ZVXSIM_HEADER_FREED_AT_RELEASE, false, L"SIMDEV-0002", 0, 1},
        {"never freed, phone", ZVXSIM_HEADER_NEVER_FREED, false, L"SIMDEV-0001", 0, 0},
        {"never freed, second family", ZVXSIM_HEADER_NEVER_FREED, false, L"SIMDEV-0002", 0, 0},
        {"query fails: no release call", ZVXSIM_HEADER_FREED_LATER, true, L"SIMDEV-0001", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.SetChoice("freesPropertyHeader", c.choice);
        sim.SetFailure("ZVXGetDeviceInfo.properties", c.queryFails ? static_cast<int32_t>(0x80004005) : 0);
        const ZvxSimCounters before = sim.Counters();
        ProcessHeapFrees::Arm();
        ASSERT_TRUE(ProcessHeapFrees::Installed());
        EXPECT_EQ(S_OK, Fill(c.device));
        ProcessHeapFrees::Disarm();
        EXPECT_TRUE(EveryHeapValid());
        const ZvxSimCounters after = sim.Counters();
        ASSERT_EQ(before.propertyQueries + 1, after.propertyQueries);
        EXPECT_EQ(c.byLibrary, ProcessHeapFrees::TimesFreed(after.lastPropertyHeader));
        EXPECT_EQ(c.bySimulator, after.freedPropertyHeaders - before.freedPropertyHeaders);
        EXPECT_EQ(0u, after.outstandingPropertyValues);
        if (c.byLibrary + c.bySimulator == 0) {
            // Left by the component: still the plain 16-byte block the
            // library allocated. Freed here so the heap stays clean.
            EXPECT_EQ(sizeof(brim::ZvxPropertyRequest), HeapSize(GetProcessHeap(), 0, after.lastPropertyHeader));
            HeapFree(GetProcessHeap(), 0, after.lastPropertyHeader);
        }
    }
}

// The simulator's default keeps the header past the release call and frees
// it at its next call: a caller that checked or freed it after the release
// would find it still allocated and free it twice.
TEST_F(DeviceContractSerial, TheSimulatorKeepsAReleasedHeaderUntilItsNextCall) {
    PinnedSimulator sim;
    testing_support::WriteProductDword(brim::kDmOptionsValue, brim::kDmOptionNoMonitor);
    ASSERT_EQ(S_OK, AcquireDeviceManagement(brim::kZvxApiVersion, nullptr));
    brim::ZvxHandle dm = nullptr;
    ASSERT_EQ(S_OK, brim::dm::ZVXOpenDM(&dm));
    brim::ZvxPropertyEntry entries[] = {{sizeof(brim::ZvxPropertyEntry), brim::kZvxPropertyValue, L"Generation", 0, 0,
                                         nullptr},
                                        {}};
    auto *header = static_cast<brim::ZvxPropertyRequest *>(HeapAlloc(GetProcessHeap(), 0, sizeof(brim::ZvxPropertyRequest)));
    ASSERT_NE(nullptr, header);
    *header = {sizeof(brim::ZvxPropertyRequest), 1, entries};
    void *pointer = header;
    ASSERT_EQ(S_OK, brim::dm::ZVXGetDeviceInfo(dm, L"SIMDEV-0001", brim::kZvxInfoProperties, &pointer));
    const uint32_t freed = sim.Counters().freedPropertyHeaders;
    EXPECT_EQ(S_OK, brim::dm::ReleasePropertyRequest(header));
    EXPECT_EQ(freed, sim.Counters().freedPropertyHeaders) << "freed at the release call, not later";
    EXPECT_EQ(S_OK, brim::dm::ZVXCloseDM(dm));
    EXPECT_EQ(freed + 1, sim.Counters().freedPropertyHeaders);
    EXPECT_TRUE(EveryHeapValid());
    EXPECT_EQ(S_OK, ReleaseDeviceManagement(nullptr));
}

// A release call that cannot reach the library (none loaded) leaves the
// header the caller's: it is freed, not leaked.
TEST_F(DeviceContractSerial, AReleaseThatReachesNoLibraryFreesTheHeader) {
    ASSERT_EQ(nullptr, brim::LoadedDeviceManagementModule());
    auto *header = static_cast<brim::ZvxPropertyRequest *>(HeapAlloc(GetProcessHeap(), 0, sizeof(brim::ZvxPropertyRequest)));
    ASSERT_NE(nullptr, header);
    *header = {sizeof(brim::ZvxPropertyRequest), 0, nullptr};
    ProcessHeapFrees::Arm();
    ASSERT_TRUE(ProcessHeapFrees::Installed());
    EXPECT_EQ(Hr(BRIMAPI_E_NOT_INITIALIZED), brim::dm::ReleasePropertyRequest(header));
    ProcessHeapFrees::Disarm();
    EXPECT_EQ(1u, ProcessHeapFrees::TimesFreed(header));
}

TEST_F(DeviceContractSerial, AProfileSelectsTheLenientChoices) {
    PinnedSimulator sim;
    testing_support::WriteProductDword(brim::kDmOptionsValue, brim::kDmOptionNoMonitor);
    struct Case {
        const char *contract;
        unsigned bySimulator;
    } cases[] = {
        {R"("freesPropertyHeader": true, "valueForMissingProperty": 0)", 1},
        {R"("freesPropertyHeader": false, "valueForMissingProperty": 0)", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contract);
        ProfileFile profile(std::string(R"({ "contract": { )") + c.contract + R"( },
            "devices": [ { "id": "PHONE-1", "type": "0x1000001", "connections": [ { "id": 1, "media": 16 } ],
                           "properties": { "Generation": "3" } } ] })");
        const ZvxSimCounters before = sim.Counters();
        ProcessHeapFrees::Arm();
        EXPECT_EQ(S_OK, Fill(L"PHONE-1"));
        ProcessHeapFrees::Disarm();
        EXPECT_TRUE(EveryHeapValid());
        const ZvxSimCounters after = sim.Counters();
        EXPECT_EQ(before.freedPropertyHeaders + c.bySimulator, after.freedPropertyHeaders);
        EXPECT_EQ(0u, ProcessHeapFrees::TimesFreed(after.lastPropertyHeader));
        EXPECT_EQ(after.outstandingPropertyValues, 0u);
        if (c.bySimulator == 0) HeapFree(GetProcessHeap(), 0, after.lastPropertyHeader);  // the component's leak
    }
}

TEST_F(DeviceContractSerial, AHandleOfAnEarlierLoadNeverReachesTheReloadedLibrary) {
    for (const int32_t outlive : {1, 0}) {
        SCOPED_TRACE(outlive ? "the simulator keeps old sessions" : "the simulator closes them at termination");
        ExpectOldHandleRefused(outlive);
    }
}

void DeviceContractSerial::ExpectOldHandleRefused(int32_t sessionsOutliveReload) {
    PinnedSimulator sim;  // keeps the simulator's sessions across the unload
    sim.SetChoice("sessionsOutliveReload", sessionsOutliveReload);
    WatchLibraryCalls(sim);
    ASSERT_EQ(AcquireDeviceManagement(brim::kZvxApiVersion, nullptr), S_OK);
    ASSERT_TRUE(WaitForLibraryCall());
    brim::ZvxHandle old = nullptr;
    ASSERT_EQ(brim::dm::ZVXOpenDM(&old), S_OK);
    const uint64_t firstLoad = brim::DeviceManagementLoad();

    ASSERT_EQ(SignalFromAnotherProcess("unload"), 0u);
    ASSERT_TRUE(WaitForLibraryCall());
    ASSERT_EQ(SignalFromAnotherProcess("reload"), 0u);
    ASSERT_TRUE(WaitForLibraryCall());
    EXPECT_EQ(brim::dm::KORAPI_GetAPIVersion(), 30);  // loaded again (waits for the monitor's lock)
    EXPECT_NE(brim::DeviceManagementLoad(), firstLoad);

    // The simulator would still take the old session's handle; the loader
    // does not let it through.
    brim::ZvxDeviceRecord record = {};
    uint32_t count = 0;
    void *general = nullptr;
    EXPECT_EQ(brim::dm::ZVXGetDevice(old, L"SIMDEV-0001", &record), Hr(BRIMAPI_E_NOT_INITIALIZED));
    EXPECT_EQ(brim::dm::ZVXGetDeviceCount(old, &count), Hr(BRIMAPI_E_NOT_INITIALIZED));
    EXPECT_EQ(brim::dm::ZVXGetDeviceInfo(old, L"SIMDEV-0001", brim::kZvxInfoGeneral, &general),
              Hr(BRIMAPI_E_NOT_INITIALIZED));
    EXPECT_EQ(sim.Counters().staleSessionCalls, 0u);
    EXPECT_EQ(record.texts[0], nullptr);
    EXPECT_EQ(sim.Counters().openSessions, sessionsOutliveReload ? 1u : 0u);

    brim::ZvxHandle fresh = nullptr;
    ASSERT_EQ(brim::dm::ZVXOpenDM(&fresh), S_OK);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(brim::dm::ZVXGetDeviceCount(fresh, &count), S_OK);
    EXPECT_EQ(brim::dm::ZVXCloseDM(old), Hr(BRIMAPI_E_NOT_INITIALIZED));
    EXPECT_EQ(brim::dm::ZVXCloseDM(fresh), S_OK);
    EXPECT_EQ(sim.Counters().staleSessionCalls, 0u);
    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
}

TEST_F(DeviceContractSerial, ARelativeRegistryPathIsTakenFromTheLibrarysOwnFolder) {
    // The current directory holds other libraries under the same names.
    TempFolder planted;
    ASSERT_TRUE(CopyFileW(BinPath(L"Zorvex64_bare.dll").c_str(), (planted.path() + L"Zorvex64_noinit.dll").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(BinPath(L"Zorvex64_bare.dll").c_str(), (planted.path() + L"only_here.dll").c_str(), FALSE));
    wchar_t oldDirectory[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, oldDirectory);
    ASSERT_TRUE(SetCurrentDirectoryW(planted.path().c_str()));
    struct Case {
        const char *value;
        const wchar_t *loaded;  // from the build's bin folder
    } cases[] = {
        {"Zorvex64_noinit.dll", L"Zorvex64_noinit.dll"},
        {".\\Zorvex64_noinit.dll", L"Zorvex64_noinit.dll"},
        {"only_here.dll", L"Zorvex64.dll"},           // not in the library's folder: the default
        {"\\Zorvex64_noinit.dll", L"Zorvex64.dll"},   // a root of the current drive: not loaded
        {"C:Zorvex64_noinit.dll", L"Zorvex64.dll"},   // the current directory of a drive: not loaded
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        testing_support::WriteProductString(brim::kDmPathValue, c.value);
        AcquireDeviceManagement(brim::kZvxApiVersion, nullptr);
        const std::wstring loaded = ModulePath(brim::LoadedDeviceManagementModule());
        EXPECT_TRUE(SamePath(loaded, BinPath(c.loaded))) << Narrow(loaded);
        EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    }
    SetCurrentDirectoryW(oldDirectory);
}

TEST_F(DeviceContractSerial, WithoutTheSearchFlagsTheDefaultIsLoadedByItsFullPath) {
    TempFolder planted;
    ASSERT_TRUE(CopyFileW(BinPath(L"Zorvex64_noinit.dll").c_str(), (planted.path() + L"Zorvex64.dll").c_str(), FALSE));
    wchar_t oldDirectory[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, oldDirectory);
    ASSERT_TRUE(SetCurrentDirectoryW(planted.path().c_str()));
    brim::detail::PretendNoSearchFlags(true);
    EXPECT_EQ(AcquireDeviceManagement(brim::kZvxApiVersion, nullptr), S_OK);
    const std::wstring loaded = ModulePath(brim::LoadedDeviceManagementModule());
    EXPECT_TRUE(SamePath(loaded, BinPath(L"Zorvex64.dll"))) << Narrow(loaded);
    EXPECT_EQ(ReleaseDeviceManagement(nullptr), S_OK);
    brim::detail::PretendNoSearchFlags(false);
    SetCurrentDirectoryW(oldDirectory);
}
