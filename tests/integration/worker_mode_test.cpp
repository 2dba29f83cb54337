// Worker mode under load and at its edges: several single-threaded-apartment
// threads opening, sending and closing at the same time (each handle's
// service worker registering in, and each call fetching from, the process's
// one interface table), the close of a handle whose service died, and a
// close whose call to the service is stuck past the worker's bound.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "sim_session.h"
#include "test_support.h"

using namespace integration;

namespace {

std::string Hex(uint32_t r) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", r);
    return text;
}

// A child program's run: its exit code (STILL_ACTIVE when it did not end
// within the bound; it is then ended) and everything it wrote, the
// platform's own warnings included.
struct ChildRun {
    DWORD code = STILL_ACTIVE;
    std::string output;
};

// Runs program from the tests' folder with the platform's heap checks on
// (WINEDEBUG=warn+heap, inherited by the child), its standard output and
// error into one file.
ChildRun RunWithHeapChecks(const wchar_t *program, const std::wstring &arguments, DWORD boundMs) {
    ChildRun run;
    wchar_t folder[MAX_PATH] = {}, file[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"wmc", 0, file);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        run.output = "cannot create the output file";
        return run;
    }
    wchar_t saved[256] = {};
    const DWORD hadDebug = GetEnvironmentVariableW(L"WINEDEBUG", saved, 256);
    SetEnvironmentVariableW(L"WINEDEBUG", L"warn+heap");
    std::wstring command = L"\"" + testing_support::ExeDir() + program + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        testing_support::ExeDir().c_str(), &startup, &process);
    SetEnvironmentVariableW(L"WINEDEBUG", hadDebug != 0 && hadDebug < 256 ? saved : nullptr);
    CloseHandle(out);
    if (!started) {
        run.output = "cannot start the child: " + std::to_string(GetLastError());
    } else {
        CloseHandle(process.hThread);
        if (WaitForSingleObject(process.hProcess, boundMs) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 10000);
        } else {
            GetExitCodeProcess(process.hProcess, &run.code);
        }
        CloseHandle(process.hProcess);
        std::ifstream text(file, std::ios::binary);
        std::ostringstream all;
        all << text.rdbuf();
        run.output += all.str();
    }
    DeleteFileW(file);
    return run;
}

// The lines of text that hold word.
std::string LinesWith(const std::string &text, const char *word) {
    std::istringstream lines(text);
    std::string line, found;
    while (std::getline(lines, line))
        if (line.find(word) != std::string::npos) found += line + "\n";
    return found;
}

// How long each run of the four threads lasts and how many runs are made:
// 20 runs of 1.5 s here; BRIM_WORKER_MODE_RUN_MS and BRIM_WORKER_MODE_RUNS
// set the long form (20 runs of 10 s) for a run by hand.
DWORD Setting(const wchar_t *name, DWORD fallback) {
    wchar_t value[16] = {};
    const DWORD length = GetEnvironmentVariableW(name, value, 16);
    const DWORD parsed = length > 0 && length < 16 ? static_cast<DWORD>(_wtoi(value)) : 0;
    return parsed != 0 ? parsed : fallback;
}

// where: "" for the in-process service, "oop" for the out-of-process one
// (by hand only: Wine's activation of the local server now and then fails
// for a moment between runs).
void FourStaThreadsRounds(const wchar_t *where) {
    const DWORD runMs = Setting(L"BRIM_WORKER_MODE_RUN_MS", 1500);
    const DWORD runs = Setting(L"BRIM_WORKER_MODE_RUNS", 20);
    const std::wstring arguments = L"4 " + std::to_wstring(runMs) + L" " + where;
    for (DWORD i = 0; i < runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        // Far above a run's time plus the process's start and end.
        const ChildRun run = RunWithHeapChecks(L"worker_mode_child.exe", arguments, runMs + 60000);
        EXPECT_EQ(0u, run.code) << "exit code " << run.code << " (" << Hex(run.code) << ")\n" << run.output;
        const std::string heap = LinesWith(run.output, ":heap:");
        EXPECT_TRUE(heap.empty()) << "the platform's heap checks reported:\n" << heap;
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace

// Four STA threads open, send on and close their own handles at once, round
// after round, in a child process with the platform's heap checks on: no
// fault, no heap warning, no hang, and every open, send and close succeeds.
TEST(WorkerMode, FourStaThreadsOpeningSendingAndClosingAtOnce) { FourStaThreadsRounds(L""); }

namespace {

// Opens a handle on a thread of the given apartment, kills the
// out-of-process service while the handle is open, and closes it: the
// close's result.
BRIMAPI_RESULT CloseAfterTheServiceDied(Apartment apartment) {
    BRIMAPI_RESULT closed = 0xFFFFFFFF;
    RunIn(apartment, [&] {
        BRIMAPI_HANDLE h = nullptr;
        {
            SimSession sim(ComModel(apartment));
            ASSERT_NE(nullptr, sim.control());
            ULONG process = 0, outOfProcess = 0;
            ASSERT_EQ(S_OK, sim.control()->GetServerInfo(&process, &outOfProcess));
            ASSERT_EQ(1u, outOfProcess);
            h = OpenDefault();
            ASSERT_NE(nullptr, h);
            ASSERT_EQ(BRIMAPI_S_OK, SendProbe(h));
            HANDLE server = OpenProcess(SYNCHRONIZE, FALSE, process);
            ASSERT_NE(nullptr, server);
            ASSERT_EQ(S_OK, sim.control()->TerminateServer(7));
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server, 30000)) << "the service did not die";
            CloseHandle(server);
        }
        closed = BRIMAPI_CloseHandle(h);
    });
    return closed;
}

}  // namespace

// The same failure gives the same code in both modes: the close of a handle
// whose service died reports the last unsubscription's answer, the
// platform's "server unavailable", whether the handle was opened in the
// multithreaded apartment (direct mode) or in a single-threaded one (worker
// mode, where each call goes through a proxy fetched from the table).
TEST(WorkerModeSerial, CloseOfAHandleWhoseServiceDiedGivesOneCodeInBothModes) {
    UseOutOfProcessService();
    const BRIMAPI_RESULT direct = CloseAfterTheServiceDied(Apartment::Mta);
    const BRIMAPI_RESULT worker = CloseAfterTheServiceDied(Apartment::Sta);
    std::printf("close after the service died: direct mode %s, worker mode %s\n", Hex(direct).c_str(),
                Hex(worker).c_str());
    EXPECT_EQ(Hex(static_cast<uint32_t>(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE))), Hex(direct));
    EXPECT_EQ(Hex(direct), Hex(worker));
}

// A close whose call to the service is stuck past the worker's bound (an
// Unadvise that the service holds for 35 s; the worker runs it, and the
// closing thread waits for it up to the worker's 30 s stop time-out) returns
// within that bound and a margin, not after the service's 35 s: the
// abandoned call is left to the worker, which ends by itself when the
// service lets it go. Run alone: it holds the shared in-process model for
// half a minute.
TEST(WorkerModeSerial, CloseWhoseServiceCallIsStuckPastTheBoundReturnsWithinIt) {
    constexpr DWORD kStuckMs = 35000;
    constexpr DWORD kBoundMs = 30000;
    DWORD took = 0;
    BRIMAPI_RESULT closed = 0xFFFFFFFF;
    RunIn(Apartment::Sta, [&] {
        SimSession sim(COINIT_APARTMENTTHREADED);
        ASSERT_NE(nullptr, sim.control());
        BRIMAPI_HANDLE h = OpenDefault();
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(S_OK, sim.control()->DelayCall(kUnadvise, kStuckMs));
        const DWORD start = GetTickCount();
        closed = BRIMAPI_CloseHandle(h);
        took = GetTickCount() - start;
        sim.control()->Reset();  // ends the delay
    });
    std::printf("close with Unadvise stuck for %lu ms: 0x%08X after %lu ms\n", static_cast<unsigned long>(kStuckMs),
                closed, static_cast<unsigned long>(took));
    // A generous margin over the bound for the close's other calls on a busy
    // machine, and still short of the stuck call's end.
    EXPECT_LT(took, kStuckMs - 1000) << "the close waited for the stuck call, past its bound of " << kBoundMs << " ms";
    EXPECT_NE(0xFFFFFFFFu, closed);
    EXPECT_TRUE(LibraryThreadsEndWithin(30000)) << "the worker did not end once the service let the call go";
}
