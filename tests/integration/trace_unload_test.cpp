// The trace's buffered lines when the library goes: unloaded right after its
// termination, or left loaded by a process that ends. The trace's writer
// waits far longer than the test, so only the flushes at termination, at
// unload and at process exit can have written the lines. A child process
// does the work and is judged by its exit code within a time bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"
#include "trace_capture.h"

using testing_support::Json;
using testing_support::TraceCapture;

namespace {

// Runs the child with its arguments; its exit code, or a note of why there
// is none. The child inherits the trace's settings from this process.
DWORD RunTraceChild(const std::wstring &arguments, std::string *why) {
    return integration::RunChild(L"trace_child.exe", arguments, 120000, why);
}

size_t CallLines(const TraceCapture &trace, const std::string &call) {
    size_t n = 0;
    for (const Json &line : trace.Events("call"))
        if (line.value("call", "") == call) ++n;
    return n;
}

class TraceAtTheEnd : public ::testing::Test {
protected:
    TraceAtTheEnd() { SetEnvironmentVariableA("BRIMAPI_TRACE_FLUSH_MS", "600000"); }
    ~TraceAtTheEnd() override { SetEnvironmentVariableA("BRIMAPI_TRACE_FLUSH_MS", nullptr); }
};

}  // namespace

TEST_F(TraceAtTheEnd, FreeLibraryRightAfterTerminateUnloadsTheModuleAndKeepsEveryLine) {
    TraceCapture trace("calls");
    std::string why;
    const int rounds = 20;
    const DWORD code = RunTraceChild(L"unload " + std::to_wstring(rounds), &why);
    EXPECT_EQ(0u, code) << std::hex << "exit code 0x" << code << " " << why;
    EXPECT_EQ(static_cast<size_t>(rounds), CallLines(trace, "BRIMAPI_Initialize"));
    EXPECT_EQ(static_cast<size_t>(rounds), CallLines(trace, "BRIMAPI_OpenHandle"));
    EXPECT_EQ(static_cast<size_t>(rounds), CallLines(trace, "BRIMAPI_Terminate"));
}

TEST_F(TraceAtTheEnd, AProcessThatEndsWithoutTerminatingKeepsItsLines) {
    TraceCapture trace("calls");
    std::string why;
    const int calls = 300;
    const DWORD code = RunTraceChild(L"exit " + std::to_wstring(calls), &why);
    EXPECT_EQ(0u, code) << std::hex << "exit code 0x" << code << " " << why;
    EXPECT_EQ(1u, CallLines(trace, "BRIMAPI_Initialize"));
    EXPECT_EQ(static_cast<size_t>(calls), CallLines(trace, "BRIMAPI_SendMessage"));
}

// The process ends while another thread is in the middle of the trace's
// work, held there by the child (through the library's imports) until the
// end: the writer thread in its write of a batch, before or after the
// write landed, with the lock on the file held; or a thread of the
// application buffering its line, with the lock on the buffer taken. Every
// line of a call that returned is in the file, and none twice. Each case
// five times: 20 exits.
TEST_F(TraceAtTheEnd, AnExitThatCutsOffAThreadInTheMiddleOfTheTraceKeepsEveryLineOnce) {
    const wchar_t *cases[] = {L"exit", L"cut-before", L"cut-after", L"cut-buffer"};
    for (int run = 0; run < 20; ++run) {
        const std::wstring mode = cases[run % 4];
        SCOPED_TRACE(testing::Message() << "run " << run << " " << std::string(mode.begin(), mode.end()));
        TraceCapture trace("calls");
        std::string why;
        const int calls = 200;
        const DWORD code = RunTraceChild(mode + L" " + std::to_wstring(calls), &why);
        ASSERT_EQ(0u, code) << std::hex << "exit code 0x" << code << " " << why;
        // The calls that returned: all of them for a plain exit; the
        // child's count otherwise.
        long returned = calls;
        if (mode != L"exit") {
            FILE *f = std::fopen((trace.path() + ".returned").c_str(), "r");
            ASSERT_NE(nullptr, f);
            ASSERT_EQ(1, std::fscanf(f, "%ld", &returned));
            std::fclose(f);
            std::remove((trace.path() + ".returned").c_str());
            EXPECT_GE(returned, calls);
        }
        // Each send's line by its record's id; with the plain exit the ids
        // are all the same, so there the count alone is judged.
        std::vector<int> seen(static_cast<size_t>(returned) + 1, 0);
        size_t sends = 0;
        for (const Json &line : trace.Events("call")) {
            if (line.value("call", "") != "BRIMAPI_SendMessage") continue;
            ++sends;
            const unsigned long id = std::stoul(line.value("record_id", "0x0"), nullptr, 16);
            if (id < seen.size()) ++seen[id];
        }
        EXPECT_EQ(1u, CallLines(trace, "BRIMAPI_Initialize"));
        if (mode == L"exit") {
            EXPECT_EQ(static_cast<size_t>(calls), sends);
            continue;
        }
        // The call that was cut off (cut-buffer) may have its line or not.
        EXPECT_LE(static_cast<size_t>(returned), sends);
        EXPECT_GE(static_cast<size_t>(returned) + 1, sends);
        for (long id = 0; id < returned; ++id)
            if (seen[static_cast<size_t>(id)] != 1) {
                ADD_FAILURE() << "the line of call " << id << " is in the file " << seen[static_cast<size_t>(id)]
                              << " times";
                break;
            }
    }
}
