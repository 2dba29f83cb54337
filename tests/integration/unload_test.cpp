// Unloading the library right after it was terminated, from an application
// whose receiver had just closed its own handle; loading and unloading it
// (and the device-management simulator alone) round after round without the
// process growing, errors raised inside it or not. A fault would end the process, so the rounds run in a
// child process judged by its exit code.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace {

// Runs a child program with its arguments; it must end with exit code 0
// (its figures, when it prints any, are in the output).
void ExpectChildSucceeds(const wchar_t *program, const std::wstring &arguments) {
    std::string why;
    const DWORD code = integration::RunChild(program, arguments, 200000, &why);
    EXPECT_EQ(0u, code) << std::hex << "exit code 0x" << code << " " << why;
}

}  // namespace

TEST(Unload, FreeLibraryAfterTerminateRightAfterAReceiverClosedItsHandle) {
    ExpectChildSucceeds(L"unload_child.exe", L"50");
}

// The child prints its figures; exit code 20 means the process grew.
TEST(Unload, TwoHundredLoadsOfTheLibraryWithAnOpenAndCloseEachLeaveEveryHeapAndTheHandlesFlat) {
    ExpectChildSucceeds(L"load_cycle_child.exe", L"library 200");
}

// Every round raises and catches errors inside the library on four threads
// (refused calls, a failed open, receivers that throw and fault): the
// statically linked C++ runtime makes its per-thread exception state then.
// More rounds than a process has TLS indexes: a copy that kept one would
// end in the runtime's abort() (exit code 3) before the last round; the
// child also counts the free indexes, the heaps, the handles and the
// threads before and after (exit code 20: something grew).
TEST(Unload, TwelveHundredLoadsRaisingErrorsOnSeveralThreadsLeaveTlsHeapsHandlesAndThreadsFlat) {
    ExpectChildSucceeds(L"load_cycle_child.exe", L"errors 1200");
}

TEST(Unload, TwoHundredLoadsOfTheDeviceManagementSimulatorAloneLeaveEveryHeapAndTheHandlesFlat) {
    ExpectChildSucceeds(L"load_cycle_child.exe", L"devmgmt 200");
}

// The reload monitor started by an open, slow to stop (held from its start
// until after FreeLibrary): the library stays mapped until the monitor has
// left its code, then goes; nothing faults. Serial: the monitor resets the
// machine-wide request events.
TEST(UnloadSerial, AMonitorSlowToStopKeepsTheLibraryMappedUntilItHasLeftItsCode) {
    ExpectChildSucceeds(L"slow_monitor_child.exe", L"");
}

// A receiver still busy (6 s, allocating) when the library is terminated and
// unloaded: the termination waits for it (and kills nothing), FreeLibrary
// right after it is safe while the receiver's thread is on its way out, the
// host goes on, no receiver call follows, and the module goes when the
// thread has left.
TEST(Unload, TerminateAndFreeLibraryWhileAReceiverIsBusy) {
    ExpectChildSucceeds(L"unload_child.exe", L"busy");
}
