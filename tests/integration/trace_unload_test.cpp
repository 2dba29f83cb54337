// The trace's buffered lines when the library goes: unloaded right after its
// termination, or left loaded by a process that ends. The trace's writer
// waits far longer than the test, so only the flushes at termination, at
// unload and at process exit can have written the lines. A child process
// does the work and is judged by its exit code within a time bound.
#include <gtest/gtest.h>

#include <string>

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
