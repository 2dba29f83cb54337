// Faults that touch machine-wide state, so these suites run alone: the
// out-of-process device service killed in the middle of a session, and the
// device-management library missing, failing or unloaded by the named
// global events while handles are being opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "reliability_support.h"
#include "test_support.h"
#include "zvxsim_control.h"

using namespace reliability;

using testing_support::ReturnsWithin;

namespace {

constexpr char kUnloadRequestEvent[] = "Global\\9D14093C-8B2C-49aa-A328-35C1BDB2BC15";
constexpr char kReloadRequestEvent[] = "Global\\8427ACED-9495-4cb7-A13D-B98012DF6654";

std::string Hex(uint32_t r) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", r);
    return text;
}

std::string Narrow(const std::wstring &text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

volatile LONG g_indications = 0;
void BRIMAPI_CALL Count(BRIMAPI_HANDLE, uint32_t, RecordHeader *) { InterlockedIncrement(&g_indications); }

}  // namespace

TEST(ServiceCrashSerial, SendsFailAndCloseAndTerminateCompleteAfterTheServiceDies) {
    testing_support::PrepareLocalSimulator();
    OutOfProcessService redirect;
    ASSERT_TRUE(redirect.ok());
    DWORD pid = 0;
    BRIMAPI_HANDLE h = nullptr, other = nullptr;
    {
        SimSession sim;
        ASSERT_NE(nullptr, sim.control());
        ULONG process = 0, outOfProcess = 0;
        ASSERT_EQ(S_OK, sim.control()->GetServerInfo(&process, &outOfProcess));
        ASSERT_EQ(1u, outOfProcess);
        pid = process;
        h = OpenDefault();
        ASSERT_NE(nullptr, h);
        other = OpenDefault();
        ASSERT_NE(nullptr, other);
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Count));
        BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 1, 0};
        ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &request, 0));
        EmitNumbered(sim, 10);
        EXPECT_EQ(S_OK, sim.control()->WaitIdle(30000));

        HANDLE server = OpenProcess(SYNCHRONIZE, FALSE, pid);
        ASSERT_NE(nullptr, server);
        ASSERT_EQ(S_OK, sim.control()->TerminateServer(7));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server, 30000)) << "the service did not die";
        CloseHandle(server);
        // The test's own line to the simulator is gone as well.
    }

    // Sends and registrations now fail with a code, on every thread, and
    // come back.
    EXPECT_TRUE(RunThreads(4, [&](unsigned) {
        for (int i = 0; i < 3; ++i) {
            BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 1, 0x1234};
            const BRIMAPI_RESULT r = BRIMAPI_SendMessage(h, &request, 0);
            EXPECT_TRUE(BRIMAPI_FAILED(r)) << Hex(r);
            EXPECT_EQ(0x1234, request.status);
            EXPECT_TRUE(BRIMAPI_FAILED(BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0x0BFD)));
        }
    }, 120000));
    // Close and Terminate end without hanging; the library is usable again.
    BRIMAPI_RESULT closed = 0xFFFFFFFF;
    EXPECT_TRUE(ReturnsWithin(60000, [&] { closed = BRIMAPI_CloseHandle(h); })) << "Close hung";
    EXPECT_NE(0xFFFFFFFFu, closed);
    EXPECT_EQ(BRIMAPI_E_INVALID_HANDLE, BRIMAPI_SendMessage(h, nullptr, 0));
    BRIMAPI_RESULT terminated = 0xFFFFFFFF;
    EXPECT_TRUE(ReturnsWithin(60000, [&] { terminated = BRIMAPI_Terminate(); })) << "Terminate hung";
    EXPECT_EQ(BRIMAPI_S_OK, terminated);
    const BRIMAPI_RESULT gone = BRIMAPI_CloseHandle(other);
    EXPECT_TRUE(gone == BRIMAPI_E_INVALID_HANDLE || gone == BRIMAPI_E_INVALID_PARAMETER) << Hex(gone);

    // A new server starts for the next open.
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    ULONG process = 0, outOfProcess = 0;
    ASSERT_EQ(S_OK, sim.control()->GetServerInfo(&process, &outOfProcess));
    HANDLE server = OpenProcess(SYNCHRONIZE, FALSE, process);
    ASSERT_NE(nullptr, server);
    BRIMAPI_HANDLE again = OpenDefault();
    ASSERT_NE(nullptr, again);
    BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 1, 0};
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(again, &request, 0));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(again));
    // No server is left for the next test: it ends with its last service
    // object, or (under Wine a released proxy does not always reach it)
    // after the short idle spell this process asked for.
    sim.control()->ClearCallLog();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server, 60000)) << "the service host did not end";
    CloseHandle(server);
}

namespace {

class DeviceManagementSerial : public ::testing::Test {
protected:
    testing_support::ProductKeySnapshot product_;
};

// The simulator's test controls, on a copy of it that the test keeps loaded.
class PinnedZorvex {
public:
    PinnedZorvex() : module_(LoadLibraryW((testing_support::ExeDir() + L"Zorvex64.dll").c_str())) {
        reset_ = reinterpret_cast<ZvxSim_ResetFn>(reinterpret_cast<void *>(GetProcAddress(module_, "ZvxSim_Reset")));
        setFailure_ = reinterpret_cast<ZvxSim_SetFailureFn>(
            reinterpret_cast<void *>(GetProcAddress(module_, "ZvxSim_SetFailure")));
        getCounters_ = reinterpret_cast<ZvxSim_GetCountersFn>(
            reinterpret_cast<void *>(GetProcAddress(module_, "ZvxSim_GetCounters")));
        if (reset_) reset_();
    }
    ~PinnedZorvex() {
        if (reset_) reset_();
        if (module_) FreeLibrary(module_);
    }
    bool ok() const { return reset_ && setFailure_ && getCounters_; }
    void SetFailure(const char *name, int32_t code) { setFailure_(name, code); }
    ZvxSimCounters Counters() {
        ZvxSimCounters c = {};
        getCounters_(&c);
        return c;
    }

private:
    HMODULE module_;
    ZvxSim_ResetFn reset_ = nullptr;
    ZvxSim_SetFailureFn setFailure_ = nullptr;
    ZvxSim_GetCountersFn getCounters_ = nullptr;
};

}  // namespace

TEST_F(DeviceManagementSerial, ALibraryThatLacksFunctionsOrFailsToInitialiseFailsTheOpenOnly) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    const std::wstring bin = testing_support::ExeDir();
    struct Case {
        const char *name;
        std::wstring path;
        BRIMAPI_RESULT expected;
    };
    const Case cases[] = {
        {"without KORAPI_Initialize", bin + L"Zorvex64_noinit.dll", BRIMAPI_E_DM_FUNCTION_NOT_FOUND},
        {"without the ZVX functions", bin + L"Zorvex64_bare.dll", BRIMAPI_E_DM_FUNCTION_NOT_FOUND},
        {"a path that does not load (the default is taken)", L"C:\\no-such-folder\\Zorvex64.dll", BRIMAPI_S_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::WriteProductString("KORAPI64", Narrow(c.path));
        BRIMAPI_RESULT r = 0;
        BRIMAPI_HANDLE h = OpenDefault(&r);
        EXPECT_EQ(Hex(c.expected), Hex(r));
        if (h != nullptr) EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        // The failed acquisition was released: nothing stays loaded.
        EXPECT_EQ(nullptr, GetModuleHandleW(c.path.c_str()));
    }
    testing_support::DeleteProductValue("KORAPI64");
    sim.control()->ClearCallLog();
    {
        PinnedZorvex zorvex;
        ASSERT_TRUE(zorvex.ok());
        for (const char *step : {"KORAPI_Initialize", "ZVXOpenDM", "ZVXGetDevice", "ZVXGetDeviceInfo.general"}) {
            SCOPED_TRACE(step);
            zorvex.SetFailure(step, static_cast<int32_t>(0x80040123));
            BRIMAPI_RESULT r = 0;
            EXPECT_EQ(nullptr, OpenDefault(&r));
            EXPECT_EQ(Hex(0x80040123u), Hex(r));
            zorvex.SetFailure(step, 0);
        }
        // A broken library that reports success without a structure.
        zorvex.SetFailure("ZVXGetDeviceInfo.generalMissing", 1);
        BRIMAPI_RESULT r = 0;
        EXPECT_EQ(nullptr, OpenDefault(&r));
        EXPECT_EQ(Hex(BRIMAPI_E_UNEXPECTED), Hex(r));
        zorvex.SetFailure("ZVXGetDeviceInfo.generalMissing", 0);
        const ZvxSimCounters c = zorvex.Counters();
        EXPECT_EQ(0u, c.openSessions);
        EXPECT_EQ(0u, c.outstandingDeviceRecords);
        EXPECT_EQ(0u, c.outstandingGeneralInfo);
        EXPECT_EQ(0u, c.outstandingPropertyValues);
        // Every successful initialisation was terminated; the failed one
        // was freed at once.
        EXPECT_EQ(c.initializeCalls, c.terminateCalls + 1);
    }
    EXPECT_TRUE(sim.Calls(kConnectDevice).empty()) << "a failed fill reached the service";
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
}

// Run as a copy of this program in a folder without the device-management
// library, with the registry pointing nowhere: the open reports the missing
// library. The parent checks the child's verdict.
TEST_F(DeviceManagementSerial, AMissingLibraryFailsTheOpenWithItsCode) {
    if (std::getenv("BRIM_RELIABILITY_CHILD") != nullptr) {
        BRIMAPI_RESULT r = 0;
        EXPECT_EQ(nullptr, OpenDefault(&r));
        EXPECT_EQ(Hex(BRIMAPI_E_DM_LIBRARY_NOT_FOUND), Hex(r));
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
        return;
    }
    testing_support::WriteProductString("KORAPI64", "C:\\no-such-folder\\Zorvex64.dll");
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"brim-reliability-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring bin = testing_support::ExeDir();
    ASSERT_TRUE(CopyFileW((bin + L"reliability_tests.exe").c_str(), (folder + L"reliability_tests.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW((bin + L"QUIL_BRIMAPI64.DLL").c_str(), (folder + L"QUIL_BRIMAPI64.DLL").c_str(), FALSE));
    SetEnvironmentVariableW(L"BRIM_RELIABILITY_CHILD", L"1");
    std::wstring line = L"\"" + folder + L"reliability_tests.exe\" "
                        L"--gtest_filter=DeviceManagementSerial.AMissingLibraryFailsTheOpenWithItsCode";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                                        &startup, &child);
    SetEnvironmentVariableW(L"BRIM_RELIABILITY_CHILD", nullptr);
    DWORD code = 0xFFFFFFFF;
    if (started) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.hProcess, 120000));
        GetExitCodeProcess(child.hProcess, &code);
        CloseHandle(child.hProcess);
        CloseHandle(child.hThread);
    }
    DeleteFileW((folder + L"reliability_tests.exe").c_str());
    DeleteFileW((folder + L"QUIL_BRIMAPI64.DLL").c_str());
    RemoveDirectoryW(folder.c_str());
    ASSERT_TRUE(started);
    EXPECT_EQ(0u, code) << "the copy without the library reported a failure";
}

TEST_F(DeviceManagementSerial, UnloadAndReloadRequestsDuringOpensEndEachOpenWithACode) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    volatile LONG stop = 0;
    volatile LONG requests = 0;
    // Another client asks, again and again, that the library be unloaded and
    // loaded again (the events are shared with every process).
    Background signaller([&] {
        HANDLE unload = CreateEventA(nullptr, TRUE, FALSE, kUnloadRequestEvent);
        HANDLE reload = CreateEventA(nullptr, TRUE, FALSE, kReloadRequestEvent);
        unsigned i = 0;
        while (InterlockedCompareExchange(&stop, 0, 0) == 0) {
            SetEvent(++i % 2 ? unload : reload);
            InterlockedIncrement(&requests);
            Sleep(1);
        }
        CloseHandle(unload);
        CloseHandle(reload);
    });
    const unsigned opens = Rounds(40);
    unsigned succeeded = 0, refused = 0;
    for (unsigned i = 0; i < opens; ++i) {
        BRIMAPI_RESULT r = 0;
        BRIMAPI_HANDLE h = OpenDefault(&r);
        if (h != nullptr) {
            ++succeeded;
            BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 1, 0};
            EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(h, &request, 0));
            EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
        } else {
            ++refused;
            // The library was unloaded under the fill: the next call into
            // it reports that.
            EXPECT_EQ(Hex(BRIMAPI_E_NOT_INITIALIZED), Hex(r));
        }
    }
    InterlockedExchange(&stop, 1);
    EXPECT_TRUE(signaller.Join(30000));
    // A request from a process of its own, as an installer would send it.
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    std::wstring line = L"\"" + testing_support::ExeDir() + L"zvxsignal.exe\" unload";
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
        WaitForSingleObject(child.hProcess, 60000);
        CloseHandle(child.hProcess);
        CloseHandle(child.hThread);
    }
    // No fill runs now: nothing stays loaded, and the next open works.
    EXPECT_EQ(nullptr, GetModuleHandleW(L"Zorvex64.dll"));
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
    EXPECT_EQ(nullptr, GetModuleHandleW(L"Zorvex64.dll"));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
    std::printf("%u opens: %u succeeded, %u refused, %ld unload/reload requests\n", opens, succeeded, refused,
                static_cast<long>(requests));
}
