// The trace of the device-management library's life: the load, every call
// through a wrapper, the unload and reload another process asks for, and the
// last release. Also the settings: the registry value beside KORAPI64 and
// the environment variable that overrides it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <regex>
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

// A line without a reason gives an empty string rather than an exception, so it shows up as a
// mismatch in the comparison.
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

// A bad registry path must not stop the acquisition: the load falls back to the default name, and
// the trace tells both attempts.
TEST_F(TraceDeviceManagementSerial, AFailingLoadNamesThePathItTried) {
    // Written before the acquisition, because the load it triggers is what uses the path.
    testing_support::WriteProductString("KORAPI64", "C:\\no-such-folder\\Zorvex64.dll");
    PinnedSimulator sim;  // the default name still loads
    TraceCapture trace("steps");
    brim::trace::Reload();
    ASSERT_EQ(brim::AcquireDeviceManagement(brim::kZvxApiVersion, nullptr), S_OK);
    ASSERT_EQ(brim::ReleaseDeviceManagement(nullptr), S_OK);
    brim::trace::Flush();
    std::vector<Json> loads = trace.Events("dm.load");
    // One line covers the whole load, with the failed path and the fallback as members of it, not
    // one line for each attempt.
    ASSERT_EQ(1u, loads.size());
    EXPECT_EQ("C:\\no-such-folder\\Zorvex64.dll", loads[0].value("registry_path", ""));
    EXPECT_TRUE(loads[0].contains("registry_path_error")) << loads[0].dump();
    EXPECT_EQ("Zorvex64.dll", loads[0].value("fallback", ""));
}

// Each row sets the registry level and the variable, reloads and checks which levels are enabled.
// A set variable wins in both directions: registry 3 with "0" is off, registry 0 with "calls"
// traces calls.
TEST_F(TraceDeviceManagementSerial, TheRegistryValueSwitchesTheTraceOnUnlessTheVariableSaysOtherwise) {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    const std::string file = std::string(folder) + "brim-trace-registry.jsonl";
    DeleteFileA(file.c_str());
    // Variables inherited from the environment of the test run would override the registry values
    // under test.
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
        // A null value deletes the variable, so a row without one does not inherit the setting of
        // the row before it.
        SetEnvironmentVariableA("BRIMAPI_TRACE", c.variable);
        brim::trace::Reload();
        // The levels are ordered, and a level enables itself and those below it. For registry 7
        // the expected level is kSteps: calls and steps must be enabled, wire must not.
        EXPECT_EQ(c.level >= brim::trace::kCalls, brim::trace::Enabled(brim::trace::kCalls)) << c.registryLevel;
        EXPECT_EQ(c.level >= brim::trace::kSteps, brim::trace::Enabled(brim::trace::kSteps)) << c.registryLevel;
        EXPECT_EQ(c.level >= brim::trace::kWire, brim::trace::Enabled(brim::trace::kWire)) << c.registryLevel;
        // Checked only where the registry alone decides and there is a trace to send somewhere.
        if (c.level != brim::trace::kOff && !c.variable) EXPECT_EQ(file, brim::trace::Destination());
    }
    // The settings go first and the reload after them, so the trace no longer points at the file
    // when it is deleted.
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
        // The folder does not exist, so the file cannot be opened and lines made in this scope are
        // dropped.
        TraceCapture unwritable("steps", "C:\\no-such-folder\\trace.jsonl");
        brim::trace::Reload();
        // The counter runs on across tests, so only the difference counts. It is read after the
        // reload, which may drop a start line of its own.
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
    // The loss is told once; later lines do not repeat it.
    ASSERT_EQ(1u, told.size());
    // At least 2 and not exactly 2, since lines dropped outside the two steps, such as a start
    // line, are counted too.
    EXPECT_GE(told[0].value("count", 0), 2);
    ASSERT_EQ(1u, trace.Steps("after").size());
    testing_support::SwitchTraceOff();
    brim::trace::Reload();
}

// A result code is written with its symbolic name when the trace knows one, and text is written as
// valid JSON in UTF-8 whatever it contains.
TEST(TraceLines, NamesAndTextsOfCodes) {
    TraceCapture trace("steps");
    brim::trace::Reload();
    BRIM_TRACE_STEP("library code", static_cast<HRESULT>(BRIMAPI_E_INVALID_HANDLE));
    BRIM_TRACE_STEP("platform code", REGDB_E_CLASSNOTREG);
    BRIM_TRACE_STEP("service code", static_cast<HRESULT>(0x80043609));
    // The first text needs escaping and a two-byte UTF-8 letter. The second pointer is not null
    // but lies in the lowest addresses, which Windows keeps unmapped; reading it must cost only
    // that member, not the line.
    BRIM_TRACE(brim::trace::kSteps, "text", brim::trace::Wide("device", L"\"quoted\"\n\u00e9"),
               brim::trace::Wide("unreadable", reinterpret_cast<const wchar_t *>(16)));
    testing_support::SwitchTraceOff();
    // No Flush here: the checks below rely on the reload to write out what was buffered.
    brim::trace::Reload();
    EXPECT_EQ("BRIMAPI_E_INVALID_HANDLE", trace.Steps("library code")[0].value("name", ""));
    EXPECT_EQ("REGDB_E_CLASSNOTREG", trace.Steps("platform code")[0].value("name", ""));
    EXPECT_TRUE(trace.Steps("service code")[0]["name"].is_null());
    std::vector<Json> text = trace.Events("text");
    ASSERT_EQ(1u, text.size());
    EXPECT_EQ("\"quoted\"\n\xc3\xa9", text[0].value("device", ""));
    // Holds for a member written as null and for one left out, since operator[] adds a missing
    // member as null.
    EXPECT_TRUE(text[0]["unreadable"].is_null());
}

namespace {

// What follows the frame of a line: its members as the file has them, and
// the frame itself checked on the way.
std::string MembersAfterFrame(const std::string &line, const void *handle) {
    char thread[64];
    std::snprintf(thread, sizeof thread, ",\"thread\":%lu", GetCurrentThreadId());
    std::string handleText;
    if (handle) {
        char text[64];
        std::snprintf(text, sizeof text, ",\"handle\":\"0x%016llX\"",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
        handleText = text;
    }
    const std::regex frame(std::string("^\\{\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\","
                                       "\"t_us\":[1-9][0-9]*") +
                           thread + handleText + ",\"event\":\"format\"(.*)\\}$");
    std::smatch match;
    if (!std::regex_match(line, match, frame)) return "frame not as expected: " + line;
    return match[1].str();
}

}  // namespace

// Each kind of member, byte for byte: tools and tests downstream read these
// lines as text as well as JSON.
TEST(TraceLines, EachKindOfMemberIsWrittenByteForByte) {
    using namespace brim::trace;
    static const uint8_t kBytes[] = {0x00, 0x01, 0x2A, 0x7F, 0x80, 0xFF};
    static const wchar_t kWide[] = L"caf\u00e9 \"x\"";
    struct Case {
        std::function<void()> write;
        const char *members;
    };
    const Case cases[] = {
        {[] { BRIM_TRACE(kSteps, "format"); }, ""},
        {[] { BRIM_TRACE(kSteps, "format", Number("n", 0)); }, ",\"n\":0"},
        {[] { BRIM_TRACE(kSteps, "format", Number("n", 9)); }, ",\"n\":9"},
        {[] { BRIM_TRACE(kSteps, "format", Number("n", 10)); }, ",\"n\":10"},
        {[] { BRIM_TRACE(kSteps, "format", Number("n", 99)); }, ",\"n\":99"},
        {[] { BRIM_TRACE(kSteps, "format", Number("n", 100)); }, ",\"n\":100"},
        {[] { BRIM_TRACE(kSteps, "format", Number("n", 1000000007)); }, ",\"n\":1000000007"},
        {[] { BRIM_TRACE(kSteps, "format", Number("n", UINT64_MAX)); }, ",\"n\":18446744073709551615"},
        {[] { BRIM_TRACE(kSteps, "format", Hex("h", 0)); }, ",\"h\":\"0x0\""},
        {[] { BRIM_TRACE(kSteps, "format", Hex("h", 0xF)); }, ",\"h\":\"0xF\""},
        {[] { BRIM_TRACE(kSteps, "format", Hex("h", 0x10)); }, ",\"h\":\"0x10\""},
        {[] { BRIM_TRACE(kSteps, "format", Hex("h", 0x402)); }, ",\"h\":\"0x402\""},
        {[] { BRIM_TRACE(kSteps, "format", Hex("h", 0xABCDEF0123456789ull)); }, ",\"h\":\"0xABCDEF0123456789\""},
        {[] { BRIM_TRACE(kSteps, "format", Hex("h", UINT64_MAX)); }, ",\"h\":\"0xFFFFFFFFFFFFFFFF\""},
        {[] { BRIM_TRACE(kSteps, "format", Pointer("p", nullptr)); }, ",\"p\":\"0x0000000000000000\""},
        {[] { BRIM_TRACE(kSteps, "format", Pointer("p", reinterpret_cast<const void *>(0x1F2A40))); },
         ",\"p\":\"0x00000000001F2A40\""},
        {[] { BRIM_TRACE(kSteps, "format", Pointer("p", reinterpret_cast<const void *>(UINTPTR_MAX))); },
         ",\"p\":\"0xFFFFFFFFFFFFFFFF\""},
        {[] { BRIM_TRACE(kSteps, "format", Bool("b", true), Bool("c", false)); }, ",\"b\":true,\"c\":false"},
        {[] { BRIM_TRACE(kSteps, "format", Code("result", S_OK)); },
         ",\"result\":\"0x00000000\",\"name\":\"BRIMAPI_S_OK\""},
        {[] { BRIM_TRACE(kSteps, "format", Code("service_result", S_OK)); },
         ",\"service_result\":\"0x00000000\",\"service_result_name\":\"BRIMAPI_S_OK\""},
        {[] { BRIM_TRACE(kSteps, "format", Code("result", static_cast<HRESULT>(BRIMAPI_E_INVALID_HANDLE))); },
         ",\"result\":\"0x80100014\",\"name\":\"BRIMAPI_E_INVALID_HANDLE\""},
        {[] { BRIM_TRACE(kSteps, "format", Code("load_result", static_cast<HRESULT>(BRIMAPI_E_INVALID_HANDLE))); },
         ",\"load_result\":\"0x80100014\",\"load_result_name\":\"BRIMAPI_E_INVALID_HANDLE\""},
        {[] { BRIM_TRACE(kSteps, "format", Code("result", REGDB_E_CLASSNOTREG)); },
         ",\"result\":\"0x80040154\",\"name\":\"REGDB_E_CLASSNOTREG\""},
        {[] { BRIM_TRACE(kSteps, "format", brim::trace::Text("t", "plain name")); }, ",\"t\":\"plain name\""},
        {[] { BRIM_TRACE(kSteps, "format", brim::trace::Text("t", "")); }, ",\"t\":\"\""},
        {[] { BRIM_TRACE(kSteps, "format", brim::trace::Text("t", nullptr)); }, ",\"t\":null"},
        {[] { BRIM_TRACE(kSteps, "format", brim::trace::Text("t", "q\"b\\s/\n\r\t\x01\x1f\x7f end")); },
         ",\"t\":\"q\\\"b\\\\s/\\n\\r\\t\\u0001\\u001f\x7f end\""},
        {[] { BRIM_TRACE(kSteps, "format", brim::trace::Text("t", "caf\xc3\xa9")); }, ",\"t\":\"caf\xc3\xa9\""},
        {[] { BRIM_TRACE(kSteps, "format", Wide("w", kWide)); }, ",\"w\":\"caf\xc3\xa9 \\\"x\\\"\""},
        {[] { BRIM_TRACE(kSteps, "format", Wide("w", nullptr)); }, ",\"w\":null"},
        {[] { BRIM_TRACE(kSteps, "format", Bytes("b", kBytes, sizeof kBytes)); }, ",\"b\":\"00 01 2A 7F 80 FF\""},
        {[] { BRIM_TRACE(kSteps, "format", Bytes("b", kBytes, 0)); }, ",\"b\":\"\""},
        {[] { BRIM_TRACE(kSteps, "format", Bytes("b", reinterpret_cast<const void *>(16), 4)); }, ",\"b\":null"},
        {[] { BRIM_TRACE(kSteps, "format", Number("a_rather_long_key_of_many_letters", 1), Hex("k", 2)); },
         ",\"a_rather_long_key_of_many_letters\":1,\"k\":\"0x2\""},
    };
    for (const void *handle : {static_cast<const void *>(nullptr), reinterpret_cast<const void *>(0x0001000000BB89A0)}) {
        TraceCapture trace("steps");
        brim::trace::Reload();
        {
            HandleScope scope(handle);
            for (const Case &c : cases) c.write();
        }
        brim::trace::Flush();
        std::vector<std::string> lines;
        for (const std::string &line : trace.TextLines())
            if (line.find("\"event\":\"format\"") != std::string::npos) lines.push_back(line);
        ASSERT_EQ(std::size(cases), lines.size());
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(cases[i].members, MembersAfterFrame(lines[i], handle)) << i;
        // Every one is JSON as well.
        for (const Json &line : trace.Lines()) EXPECT_TRUE(line.contains("event"));
    }
    testing_support::SwitchTraceOff();
    brim::trace::Reload();
}

// A code without a name: its value, a null name, and the system's text
// when the system has one.
TEST(TraceLines, ACodeWithoutANameHasANullName) {
    TraceCapture trace("steps");
    brim::trace::Reload();
    BRIM_TRACE(brim::trace::kSteps, "format", brim::trace::Code("result", static_cast<HRESULT>(0x80043609)));
    brim::trace::Flush();
    std::vector<std::string> lines;
    for (const std::string &line : trace.TextLines())
        if (line.find("\"event\":\"format\"") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(1u, lines.size());
    const std::string members = MembersAfterFrame(lines[0], nullptr);
    const std::string expected = ",\"result\":\"0x80043609\",\"name\":null";
    EXPECT_EQ(expected, members.substr(0, expected.size()));
    const std::string rest = members.substr(std::min(expected.size(), members.size()));
    EXPECT_TRUE(rest.empty() || rest.rfind(",\"text\":\"", 0) == 0) << members;
    testing_support::SwitchTraceOff();
    brim::trace::Reload();
}

namespace {

// Every line of a trace file, parsed; a line that does not parse fails the
// test.
std::vector<Json> FileLines(const std::string &path) {
    std::vector<Json> lines;
    std::ifstream file(path, std::ios::binary);
    std::string text;
    while (std::getline(file, text)) {
        // With exceptions off a bad line comes back as discarded, so reading goes on and each bad
        // line is reported.
        Json line = Json::parse(text, nullptr, false);
        EXPECT_FALSE(line.is_discarded()) << "not a whole JSON line in " << path << ": " << text;
        if (!line.is_discarded()) lines.push_back(std::move(line));
    }
    return lines;
}

// A file that is missing or cannot be queried counts as size 0, like an empty one.
uint64_t FileSize(const std::string &path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    // The high half is widened before the shift; high 1 and low 0 give 4294967296.
    return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// A trace setting in the environment for one test.
class TraceSetting {
public:
    TraceSetting(const char *name, const char *value) : name_(name) { SetEnvironmentVariableA(name, value); }
    // Deletes the variable rather than restoring an earlier value, and does not reload: the trace
    // keeps its settings until the next Reload.
    ~TraceSetting() { SetEnvironmentVariableA(name_, nullptr); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char *name_;
};

class TraceWriter : public ::testing::Test {
protected:
    // Runs even when an ASSERT has ended the test early, after the test's own captures and
    // settings are destroyed.
    void TearDown() override {
        testing_support::SwitchTraceOff();
        brim::trace::Reload();
    }
};

}  // namespace

TEST_F(TraceWriter, AFullFileIsKeptAsDotOneAndTheLinesGoOnInANewOne) {
    TraceCapture trace("steps");
    const std::string kept = trace.path() + ".1";
    // A file left by an earlier run would be read as this run's older lines.
    DeleteFileA(kept.c_str());
    {
        TraceSetting limit("BRIMAPI_TRACE_FILE_LIMIT_KB", "1");
        brim::trace::Reload();
        // The two files together hold at most 2048 bytes, about 34 for each of 60 lines. Longer
        // lines cannot all fit, so the oldest must be lost.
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
    // Also checks the step between the files: if the kept one ends with 50, the new one must begin
    // with 51.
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
        // Read before the flush: an interval of 0 has already written the line, 600000 still holds
        // it back.
        EXPECT_EQ(c.atOnce ? 1u : 0u, trace.Events("made").size()) << c.flushMs;
        brim::trace::Flush();
        EXPECT_EQ(1u, trace.Events("made").size()) << c.flushMs;
        const std::vector<Json> start = trace.Events("trace.start");
        ASSERT_EQ(1u, start.size());
        // The default 1 matches neither case, so a start line without flush_ms fails.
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
    // Ten minutes, so the writer's interval cannot be what brings the lines to the file.
    TraceSetting flush("BRIMAPI_TRACE_FLUSH_MS", "600000");
    brim::trace::Reload();
    BRIM_TRACE(brim::trace::kCalls, "before");
    // The write through a null pointer raises an access violation, 0xC0000005 on Windows; volatile
    // keeps the compiler from removing it. Guarded must turn it into a result.
    const HRESULT r = brim::Guarded([] { *static_cast<volatile int *>(nullptr) = 1; });
    EXPECT_EQ(brim::kUnexpected, r);
    // No flush here: the report wrote them.
    ASSERT_EQ(1u, trace.Events("before").size());
    const std::vector<Json> faults = trace.Events("fault");
    ASSERT_EQ(1u, faults.size());
    EXPECT_EQ("0xC0000005", faults[0].value("code", ""));
}
