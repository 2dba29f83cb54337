// Helpers of the device-management tests: the simulator loaded and pinned by
// the test, device profiles in temporary files, child processes, and the
// fixture that clears the loader's registry values.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "../../sim/devmgmt/zvxsim_control.h"
#include "common/owners.h"
#include "test_support.h"

namespace devinfo_test {

constexpr char kSimulatorKey[] = "SOFTWARE\\Quillmark\\Simulator";

// A file of the build's bin folder.
std::wstring BinPath(const wchar_t *name);
std::string Narrow(const std::wstring &text);
std::wstring ModulePath(HMODULE module);
bool SamePath(const std::wstring &a, const std::wstring &b);
std::wstring Text(const brim::UniqueBstr &text);

// Loads a simulator build itself, so its state (switches, counters) outlives
// every unload by the library's loader. Resets that state on construction.
class PinnedSimulator {
public:
    explicit PinnedSimulator(const wchar_t *file = L"Zorvex64.dll");
    ~PinnedSimulator();
    PinnedSimulator(const PinnedSimulator &) = delete;
    PinnedSimulator &operator=(const PinnedSimulator &) = delete;

    ZvxSimCounters Counters() const;
    void SetFailure(const char *function, int32_t code);
    void Reset();
    void SetNotifyEvent(HANDLE event);
    // A contract choice of the simulator (zvxsim_control.h); -1 goes back
    // to the default.
    void SetChoice(const char *choice, int32_t value);

private:
    HMODULE module_ = nullptr;
    ZvxSim_ResetFn reset_ = nullptr;
    ZvxSim_SetFailureFn setFailure_ = nullptr;
    ZvxSim_GetCountersFn getCounters_ = nullptr;
    ZvxSim_SetNotifyEventFn setNotify_ = nullptr;
    ZvxSim_SetChoiceFn setChoice_ = nullptr;
};

// HeapValidate over every heap of the process (GetProcessHeaps): false when
// one of them is damaged (a block freed twice, a write past a block).
bool EveryHeapValid();

// A device profile written to a temporary file and named in BRIM_SIM_PROFILE
// for its lifetime.
class ProfileFile {
public:
    explicit ProfileFile(const std::string &json);
    ~ProfileFile();
    ProfileFile(const ProfileFile &) = delete;
    ProfileFile &operator=(const ProfileFile &) = delete;
    const std::wstring &path() const { return path_; }

private:
    std::wstring path_;
};

// A fresh temporary folder, removed with its files at destruction.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::wstring &path() const { return path_; }  // with a trailing backslash

private:
    std::wstring path_;
};

// Names a profile file in HKLM\SOFTWARE\Quillmark\Simulator "Profile"
// (the fixture restores the value).
void WriteSimulatorProfileValue(const std::wstring &path);

// Runs a program, waits for it (60 s) and returns its exit code.
DWORD RunProgram(const std::wstring &commandLine, const std::wstring &directory = L"");

// Runs zvxsignal.exe unload|reload as a second process.
DWORD SignalFromAnotherProcess(const char *request);

// Clears "KORAPI64", "Options", the simulator's profile value and
// BRIM_SIM_PROFILE for each test and puts them back afterwards; drops any
// use of the device-management library a failed test left behind.
class DevinfoFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // From now on each KORAPI_Initialize and KORAPI_Terminate the simulator
    // answers is one library call: WaitForLibraryCall waits (up to 10 s) for
    // the next one not waited for yet. Counted by the simulator's counters,
    // woken by its event: two calls close together are two, though the
    // event they set is set once.
    void WatchLibraryCalls(PinnedSimulator &sim);
    bool WaitForLibraryCall();

private:
    testing_support::Event libraryCalled_;
    const PinnedSimulator *watched_ = nullptr;
    uint32_t callsWaitedFor_ = 0;
    testing_support::ProductKeySnapshot product_;
    bool hadSimulatorProfile_ = false;
    std::wstring simulatorProfile_;
};

}  // namespace devinfo_test
