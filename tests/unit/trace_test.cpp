// The trace of the device-management library's life: the load, every call
// through a wrapper, the unload and reload another process asks for, and the
// last release. Also the settings: the registry value beside KORAPI64 and
// the environment variable that overrides it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "brimapi.h"
#include "common/guard.h"
#include "common/result.h"
#include "common/trace.h"
#include "devinfo/dm_loader.h"
#include "devinfo_support.h"
#include "test_support.h"
#include "trace_capture.h"

using namespace devinfo_test;
using brim::UniqueHandle;
using testing_support::Json;
using testing_support::TraceCapture;

namespace {

class TraceDeviceManagementSerial : public DevinfoFixture {
protected:
    void TearDown() override {
        testing_support::SwitchTraceOff();
        brim::trace::Reload();
        DevinfoFixture::TearDown();
    }
};

std::vector<std::string> Reasons(const std::vector<Json> &lines) {
    std::vector<std::string> reasons;
    for (const Json &line : lines) reasons.push_back(line.value("reason", ""));
    return reasons;
}

}  // namespace

TEST_F(TraceDeviceManagementSerial, LoadCallsUnloadAndReloadByRequest) {
    PinnedSimulator sim;
    WatchLibraryCalls(sim);
    TraceCapture trace("steps");
    brim::trace::Reload();

    ASSERT_EQ(brim::AcquireDeviceManagement(brim::kZvxApiVersion, nullptr), S_OK);
    ASSERT_TRUE(WaitForLibraryCall());
    ASSERT_EQ(SignalFromAnotherProcess("unload"), 0u);
    ASSERT_TRUE(WaitForLibraryCall());
    EXPECT_EQ(brim::dm::KORAPI_GetAPIVersion(), brim::Hr(BRIMAPI_E_NOT_INITIALIZED));
    ASSERT_EQ(SignalFromAnotherProcess("reload"), 0u);
    ASSERT_TRUE(WaitForLibraryCall());
    EXPECT_EQ(brim::dm::KORAPI_GetAPIVersion(), 30);
    ASSERT_EQ(brim::ReleaseDeviceManagement(nullptr), S_OK);
    brim::trace::Flush();

    ASSERT_EQ(2u, trace.Events("dm.load").size());  // the acquisition's load and the reload's
    EXPECT_EQ("0x00000000", trace.Events("dm.load")[0].value("result", ""));
    std::vector<Json> unloads = trace.Events("dm.unload");
    EXPECT_EQ((std::vector<std::string>{"unload request", "last release"}), Reasons(unloads));
    std::vector<Json> reloads = trace.Events("dm.reload");
    ASSERT_EQ(1u, reloads.size());
    EXPECT_EQ("0x00000000", reloads[0].value("load_result", ""));
    EXPECT_EQ("0x00000000", reloads[0].value("initialize_result", ""));

    std::vector<std::string> calls;
    for (const Json &line : trace.Events("dm.call")) calls.push_back(line.value("function", "") + " " + line.value("result", ""));
    EXPECT_EQ((std::vector<std::string>{"KORAPI_Initialize 0x00000000", "KORAPI_GetAPIVersion 0x80100004",
                                        "KORAPI_GetAPIVersion 0x0000001E"}),
              calls);
}

TEST_F(TraceDeviceManagementSerial, AFailingLoadNamesThePathItTried) {
    testing_support::WriteProductString("KORAPI64", "C:\\no-such-folder\\Zorvex64.dll");
    PinnedSimulator sim;  // the default name still loads
    TraceCapture trace("steps");
    brim::trace::Reload();
    ASSERT_EQ(brim::AcquireDeviceManagement(brim::kZvxApiVersion, nullptr), S_OK);
    ASSERT_EQ(brim::ReleaseDeviceManagement(nullptr), S_OK);
    brim::trace::Flush();
    std::vector<Json> loads = trace.Events("dm.load");
    ASSERT_EQ(1u, loads.size());
    EXPECT_EQ("C:\\no-such-folder\\Zorvex64.dll", loads[0].value("registry_path", ""));
    EXPECT_TRUE(loads[0].contains("registry_path_error")) << loads[0].dump();
    EXPECT_EQ("Zorvex64.dll", loads[0].value("fallback", ""));
}

TEST_F(TraceDeviceManagementSerial, TheRegistryValueSwitchesTheTraceOnUnlessTheVariableSaysOtherwise) {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    const std::string file = std::string(folder) + "brim-trace-registry.jsonl";
    DeleteFileA(file.c_str());
    SetEnvironmentVariableA("BRIMAPI_TRACE", nullptr);
    SetEnvironmentVariableA("BRIMAPI_TRACE_FILE", nullptr);

    struct Case {
        DWORD registryLevel;
        const char *variable;  // null: not set
        int level;
    };
    const Case cases[] = {
        {2, nullptr, brim::trace::kSteps}, {1, nullptr, brim::trace::kCalls}, {3, nullptr, brim::trace::kWire},
        {7, nullptr, brim::trace::kSteps},  // only an explicit 3 shows bodies
        {0, nullptr, brim::trace::kOff},   {3, "0", brim::trace::kOff},     {0, "calls", brim::trace::kCalls},
    };
    for (const Case &c : cases) {
        testing_support::WriteProductDword("TraceLevel", c.registryLevel);
        testing_support::WriteProductString("TraceFile", file);
        SetEnvironmentVariableA("BRIMAPI_TRACE", c.variable);
        brim::trace::Reload();
        EXPECT_EQ(c.level >= brim::trace::kCalls, brim::trace::Enabled(brim::trace::kCalls)) << c.registryLevel;
        EXPECT_EQ(c.level >= brim::trace::kSteps, brim::trace::Enabled(brim::trace::kSteps)) << c.registryLevel;
        EXPECT_EQ(c.level >= brim::trace::kWire, brim::trace::Enabled(brim::trace::kWire)) << c.registryLevel;
        if (c.level != brim::trace::kOff && !c.variable) EXPECT_EQ(file, brim::trace::Destination());
    }
    SetEnvironmentVariableA("BRIMAPI_TRACE", nullptr);
    testing_support::DeleteProductValue("TraceLevel");
    testing_support::DeleteProductValue("TraceFile");
    brim::trace::Reload();
    DeleteFileA(file.c_str());
}

TEST(TraceLines, DroppedLinesAreCountedAndToldInTheNextLineWritten) {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    {
        TraceCapture unwritable("steps", "C:\\no-such-folder\\trace.jsonl");
        brim::trace::Reload();
        const uint64_t before = brim::trace::DroppedLines();
        BRIM_TRACE_STEP("a step", S_OK);
        BRIM_TRACE_STEP("another", E_FAIL);
        EXPECT_EQ(before + 2, brim::trace::DroppedLines());
    }
    TraceCapture trace("steps");
    brim::trace::Reload();
    BRIM_TRACE_STEP("after", S_OK);
    brim::trace::Flush();
    std::vector<Json> told = trace.Events("trace.dropped");
    ASSERT_EQ(1u, told.size());
    EXPECT_GE(told[0].value("count", 0), 2);
    ASSERT_EQ(1u, trace.Steps("after").size());
    testing_support::SwitchTraceOff();
    brim::trace::Reload();
}

TEST(TraceLines, NamesAndTextsOfCodes) {
    TraceCapture trace("steps");
    brim::trace::Reload();
    BRIM_TRACE_STEP("library code", static_cast<HRESULT>(BRIMAPI_E_INVALID_HANDLE));
    BRIM_TRACE_STEP("platform code", REGDB_E_CLASSNOTREG);
    BRIM_TRACE_STEP("service code", static_cast<HRESULT>(0x80043609));
    BRIM_TRACE(brim::trace::kSteps, "text", brim::trace::Wide("device", L"\"quoted\"\n\u00e9"),
               brim::trace::Wide("unreadable", reinterpret_cast<const wchar_t *>(16)));
    testing_support::SwitchTraceOff();
    brim::trace::Reload();
    EXPECT_EQ("BRIMAPI_E_INVALID_HANDLE", trace.Steps("library code")[0].value("name", ""));
    EXPECT_EQ("REGDB_E_CLASSNOTREG", trace.Steps("platform code")[0].value("name", ""));
    EXPECT_TRUE(trace.Steps("service code")[0]["name"].is_null());
    std::vector<Json> text = trace.Events("text");
    ASSERT_EQ(1u, text.size());
    EXPECT_EQ("\"quoted\"\n\xc3\xa9", text[0].value("device", ""));
    EXPECT_TRUE(text[0]["unreadable"].is_null());
}

namespace {

// Every line of a trace file, parsed; a line that does not parse fails the
// test.
std::vector<Json> FileLines(const std::string &path) {
    std::vector<Json> lines;
    std::ifstream file(path, std::ios::binary);
    std::string text;
    while (std::getline(file, text)) {
        Json line = Json::parse(text, nullptr, false);
        EXPECT_FALSE(line.is_discarded()) << "not a whole JSON line in " << path << ": " << text;
        if (!line.is_discarded()) lines.push_back(std::move(line));
    }
    return lines;
}

uint64_t FileSize(const std::string &path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// A trace setting in the environment for one test.
class TraceSetting {
public:
    TraceSetting(const char *name, const char *value) : name_(name) { SetEnvironmentVariableA(name, value); }
    ~TraceSetting() { SetEnvironmentVariableA(name_, nullptr); }

private:
    const char *name_;
};

class TraceWriter : public ::testing::Test {
protected:
    void TearDown() override {
        testing_support::SwitchTraceOff();
        brim::trace::Reload();
    }
};

}  // namespace

TEST_F(TraceWriter, AFullFileIsKeptAsDotOneAndTheLinesGoOnInANewOne) {
    TraceCapture trace("steps");
    const std::string kept = trace.path() + ".1";
    DeleteFileA(kept.c_str());
    {
        TraceSetting limit("BRIMAPI_TRACE_FILE_LIMIT_KB", "1");
        brim::trace::Reload();
        for (int n = 0; n < 60; ++n) BRIM_TRACE(brim::trace::kSteps, "numbered", brim::trace::Number("n", n));
        brim::trace::Flush();
    }
    const std::vector<Json> older = FileLines(kept), newer = trace.Lines();
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    EXPECT_LE(FileSize(kept), 1024u);
    EXPECT_LE(FileSize(trace.path()), 1024u);
    // The two files hold the last lines written, in order, none cut.
    std::vector<int> numbers;
    for (const std::vector<Json> *lines : {&older, &newer})
        for (const Json &line : *lines)
            if (line.contains("n")) numbers.push_back(line.value("n", -1));
    EXPECT_EQ(59, numbers.back());
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i - 1] + 1, numbers[i]) << i;
    EXPECT_LT(numbers.size(), 60u);  // the first lines went with the rotations before
    DeleteFileA(kept.c_str());
}

TEST_F(TraceWriter, ALineReachesTheFileAtOnceOnlyWhenEveryLineIsWrittenOtherwiseAtAFlush) {
    struct Case {
        const char *flushMs;
        bool atOnce;
    };
    // 600000: the writer's interval is far beyond the test, so only the
    // flush can have written the line.
    for (const Case &c : {Case{"0", true}, Case{"600000", false}}) {
        TraceCapture trace("steps");
        TraceSetting flush("BRIMAPI_TRACE_FLUSH_MS", c.flushMs);
        brim::trace::Reload();
        BRIM_TRACE(brim::trace::kSteps, "made");
        EXPECT_EQ(c.atOnce ? 1u : 0u, trace.Events("made").size()) << c.flushMs;
        brim::trace::Flush();
        EXPECT_EQ(1u, trace.Events("made").size()) << c.flushMs;
        const std::vector<Json> start = trace.Events("trace.start");
        ASSERT_EQ(1u, start.size());
        EXPECT_EQ(std::stoul(c.flushMs), start[0].value("flush_ms", 1u));
    }
}

TEST_F(TraceWriter, TheWriterThreadWritesABufferedLineWithinItsInterval) {
    TraceCapture trace("steps");
    TraceSetting flush("BRIMAPI_TRACE_FLUSH_MS", "20");
    brim::trace::Reload();
    BRIM_TRACE(brim::trace::kSteps, "waiting");
    // No flush: only the writer can write it. Awaited with a bound far
    // beyond the interval, for a busy machine.
    testing_support::AwaitCondition([&] { return !trace.Events("waiting").empty(); }, 20000);
    EXPECT_EQ(1u, trace.Events("waiting").size());
}

TEST_F(TraceWriter, AFaultCaughtByAGuardIsReportedAndTheLinesBeforeItAreWrittenAtOnce) {
    TraceCapture trace("calls");
    TraceSetting flush("BRIMAPI_TRACE_FLUSH_MS", "600000");
    brim::trace::Reload();
    BRIM_TRACE(brim::trace::kCalls, "before");
    const HRESULT r = brim::Guarded([] { *static_cast<volatile int *>(nullptr) = 1; });
    EXPECT_EQ(brim::kUnexpected, r);
    // No flush here: the report wrote them.
    ASSERT_EQ(1u, trace.Events("before").size());
    const std::vector<Json> faults = trace.Events("fault");
    ASSERT_EQ(1u, faults.size());
    EXPECT_EQ("0xC0000005", faults[0].value("code", ""));
}
