// Unloading the library right after it was terminated, from an application
// whose receiver had just closed its own handle. A fault would end the
// process, so the rounds run in a child process judged by its exit code.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// Runs the child with its round count; its exit code, or a note of why
// there is none.
DWORD RunChild(const std::wstring &argument, std::string *why) {
    std::wstring command = L"\"" + testing_support::ExeDir() + L"unload_child.exe\" " + argument;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, testing_support::ExeDir().c_str(),
                        &startup, &process)) {
        *why = "cannot start the child: " + std::to_string(GetLastError());
        return STILL_ACTIVE;
    }
    CloseHandle(process.hThread);
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process.hProcess, 200000) != WAIT_OBJECT_0) {
        *why = "the child did not end";
        TerminateProcess(process.hProcess, 1);
    } else {
        GetExitCodeProcess(process.hProcess, &code);
    }
    CloseHandle(process.hProcess);
    return code;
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
