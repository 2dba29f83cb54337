// Unloading the library right after it was terminated, from an application
// whose receiver had just closed its own handle; loading and unloading it
// (and the device-management simulator alone) round after round without the
// process growing. A fault would end the process, so the rounds run in a
// child process judged by its exit code.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace {

// Runs a child program with its arguments; its exit code, or a note of why
// there is none.
DWORD RunChild(const wchar_t *program, const std::wstring &arguments, std::string *why) {
    return integration::RunChild(program, arguments, 200000, why);
}

}  // namespace

TEST(Unload, FreeLibraryAfterTerminateRightAfterAReceiverClosedItsHandle) {
    std::string why;
    const DWORD code = RunChild(L"unload_child.exe", L"50", &why);
    EXPECT_EQ(0u, code) << std::hex << "exit code 0x" << code << " " << why;
}

// The child prints its figures; exit code 20 means the process grew.
TEST(Unload, TwoHundredLoadsOfTheLibraryWithAnOpenAndCloseEachLeaveEveryHeapAndTheHandlesFlat) {
    std::string why;
    const DWORD code = RunChild(L"load_cycle_child.exe", L"library 200", &why);
    EXPECT_EQ(0u, code) << std::hex << "exit code 0x" << code << " " << why;
}

TEST(Unload, TwoHundredLoadsOfTheDeviceManagementSimulatorAloneLeaveEveryHeapAndTheHandlesFlat) {
    std::string why;
    const DWORD code = RunChild(L"load_cycle_child.exe", L"devmgmt 200", &why);
    EXPECT_EQ(0u, code) << std::hex << "exit code 0x" << code << " " << why;
}

// The reload monitor started by an open, slow to stop (held from its start
// until after FreeLibrary): the library stays mapped until the monitor has
// left its code, then goes; nothing faults. Serial: the monitor resets the
// machine-wide request events.
TEST(UnloadSerial, AMonitorSlowToStopKeepsTheLibraryMappedUntilItHasLeftItsCode) {
    std::string why;
    const DWORD code = RunChild(L"slow_monitor_child.exe", L"", &why);
    EXPECT_EQ(0u, code) << std::hex << "exit code 0x" << code << " " << why;
}

// A receiver still busy (6 s, allocating) when the library is terminated and
// unloaded: the termination does not wait for it or kill it, the host goes
// on, no receiver call follows, and the module goes when the thread has left.
TEST(Unload, TerminateAndFreeLibraryWhileAReceiverIsBusy) {
    std::string why;
    const DWORD code = RunChild(L"unload_child.exe", L"busy", &why);
    EXPECT_EQ(0u, code) << std::hex << "exit code 0x" << code << " " << why;
}
