// Unloading the library right after it was terminated, from an application
// whose receiver had just closed its own handle. A fault would end the
// process, so the rounds run in a child process judged by its exit code.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace {

// Runs the unload child with its round count or scenario.
DWORD RunChild(const std::wstring &argument, std::string *why) {
    return integration::RunChild(L"unload_child.exe", argument, 200000, why);
}

}  // namespace

TEST(Unload, FreeLibraryAfterTerminateRightAfterAReceiverClosedItsHandle) {
    std::string why;
    const DWORD code = RunChild(L"50", &why);
    EXPECT_EQ(0u, code) << std::hex << "exit code 0x" << code << " " << why;
}

// A receiver still busy (6 s, allocating) when the library is terminated and
// unloaded: the termination does not wait for it or kill it, the host goes
// on, no receiver call follows, and the module goes when the thread has left.
TEST(Unload, TerminateAndFreeLibraryWhileAReceiverIsBusy) {
    std::string why;
    const DWORD code = RunChild(L"busy", &why);
    EXPECT_EQ(0u, code) << std::hex << "exit code 0x" << code << " " << why;
}
