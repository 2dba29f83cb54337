/*
 * Launches a helper program, waits for it under a time bound and reduces every outcome to one exit
 * code.
 */
#include "child_process.h"

#include "test_support.h"

namespace integration {

DWORD RunChild(const wchar_t *program, const std::wstring &argument, DWORD boundMs, std::string *why) {
    // Quoted because, with no separate application name passed, a space in the folder's path would
    // otherwise split the program name.
    std::wstring command = L"\"" + testing_support::ExeDir() + program + L"\" " + argument;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // CreateProcessW may modify the command line in place, so it needs a writable buffer.
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, testing_support::ExeDir().c_str(),
                        &startup, &process)) {
        *why = "cannot start the child: " + std::to_string(GetLastError());
        return STILL_ACTIVE;
    }
    CloseHandle(process.hThread);
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process.hProcess, boundMs) != WAIT_OBJECT_0) {
        *why = "the child did not end";
        // The 1 never reaches the caller: code stays STILL_ACTIVE on this branch.
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 10000);  // its files closed before the test reads them
    } else {
        GetExitCodeProcess(process.hProcess, &code);
    }
    CloseHandle(process.hProcess);
    return code;
}

}  // namespace integration
