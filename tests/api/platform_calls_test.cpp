// What the library calls in the platform for the calls an application makes
// most: counted exactly through the DLL's import table (the same counter
// the benchmarks use), so a lock or a probe added to these paths shows here.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "brimapi.h"
#include "import_calls.h"
#include "sim_session.h"

namespace {

const std::vector<std::string> kPlatform = {"kernel32.dll", "kernelbase.dll", "ntdll.dll", "advapi32.dll",
                                            "ole32.dll",    "combase.dll",    "oleaut32.dll"};

std::string Names(const testing_support::CallCounts &calls) {
    std::string out;
    for (const auto &c : calls) out += c.first + " x" + std::to_string(c.second) + " ";
    return out;
}

BRIMAPI_Msg0402 Request0402() {
    BRIMAPI_Msg0402 request = {};
    request.header.size = sizeof request;
    request.header.id = BRIMAPI_MSG_0402;
    return request;
}

}  // namespace

// A handle is found without a lock: Send+Free on a live handle takes no
// lock of any kind in the library, and a call refused at its handle or its
// record check makes no call into the platform at all.
TEST(ApiFrame, HandleCallsTakeNoLockAndRefusalsCallNothing) {
    integration::SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    BRIMAPI_HANDLE open = integration::OpenDefault();
    ASSERT_NE(nullptr, open);
    BRIMAPI_HANDLE stale = integration::OpenDefault();
    ASSERT_NE(nullptr, stale);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(stale));
    testing_support::ImportCallCounter calls(GetModuleHandleW(L"QUIL_BRIMAPI64.DLL"), kPlatform);
    ASSERT_GT(calls.imports(), 0u);

    BRIMAPI_Msg0402 warm = Request0402();  // what a first send makes once
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_SendMessage(open, &warm.header, 0));
    BRIMAPI_FreeMessage(open, &warm.header);

    RecordHeader unknownId = {sizeof(RecordHeader), 0xFFFF};
    calls.Start();
    const BRIMAPI_RESULT onStale = BRIMAPI_SendMessage(stale, &unknownId, 0);
    const BRIMAPI_RESULT noRow = BRIMAPI_SendMessage(open, &unknownId, 0);
    calls.Stop();
    EXPECT_EQ(BRIMAPI_E_INVALID_HANDLE, onStale);
    EXPECT_EQ(BRIMAPI_E_INVALID_PARAMETER, noRow);
    EXPECT_TRUE(calls.Counts().empty()) << Names(calls.Counts());

    BRIMAPI_Msg0402 request = Request0402();
    calls.Start();
    const BRIMAPI_RESULT sent = BRIMAPI_SendMessage(open, &request.header, 0);
    const BRIMAPI_RESULT freed = BRIMAPI_FreeMessage(open, &request.header);
    calls.Stop();
    EXPECT_EQ(BRIMAPI_S_OK, sent);
    EXPECT_EQ(BRIMAPI_S_OK, freed);
    const testing_support::CallCounts made = calls.Counts();
    EXPECT_FALSE(made.empty());  // the send's own calls are counted
    for (const auto &c : made) {
        EXPECT_EQ(std::string::npos, c.first.find("SRWLock")) << Names(made);
        EXPECT_EQ(std::string::npos, c.first.find("CriticalSection")) << Names(made);
    }
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(open));
}
