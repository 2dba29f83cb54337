// The profile reader of the service simulator: the profile format shared with
// the device-management simulator (comments allowed), and a rejected profile
// that says why instead of falling back to the built-in devices.
#include <windows.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "sim_test_support.h"

using namespace simtest;

namespace {

// A profile file in the temporary folder, removed at the end of the test;
// BRIM_SIM_PROFILE names it while it lives.
class ProfileFile {
public:
    explicit ProfileFile(const std::string &text) {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        // Passing 0 makes Windows choose a unique name and create the file, so the destructor has
        // something to delete even if the open below fails.
        GetTempFileNameW(dir, L"prf", 0, path_);
        // Binary mode writes the text byte for byte, without turning \n into \r\n.
        FILE *f = _wfopen(path_, L"wb");
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        // Set after the file has been closed, so a reader that follows the variable finds the
        // complete text.
        SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", path_);
    }
    ~ProfileFile() {
        // The variable goes first, so that it never names a file already deleted here.
        SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", nullptr);
        DeleteFileW(path_);
    }
    const wchar_t *path() const { return path_; }

private:
    wchar_t path_[MAX_PATH] = {};
};

// The answer of GetProfileStatus copied into owned strings, so that the tests need not manage
// BSTRs.
struct Status {
    std::wstring source;
    LONG result = 0;
    std::wstring problem;
};

Status ProfileStatus(IBrimSimControl *control) {
    Status status;
    BSTR source = nullptr, problem = nullptr;
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void. The pointers start as null, so after a failed call the strings stay empty and the
    // frees do nothing.
    EXPECT_EQ(control->GetProfileStatus(&source, &status.result, &problem), S_OK);
    if (source) status.source.assign(source, SysStringLen(source));
    if (problem) status.problem.assign(problem, SysStringLen(problem));
    SysFreeString(source);
    SysFreeString(problem);
    return status;
}

// Builds a new chain for each attempt and drops it on return, so no connection state carries over
// from one device to the next. The caller must have entered a COM apartment. A failure to create
// the chain is returned as it is and will not match kUnknownDevice.
HRESULT Connect(const wchar_t *device) {
    Chain chain;
    HRESULT hr = MakeChain(CLSCTX_INPROC_SERVER, &chain);
    if (FAILED(hr)) return hr;
    BSTR id = SysAllocString(device);
    hr = chain.connection->ConnectDevice(id, 0, 1, 0, 0);
    SysFreeString(id);
    return hr;
}

const std::vector<uint8_t> kRequest601 = Hex("00 01 00 00 00 08 09 00 00 00");
constexpr HRESULT kUnknownDevice = static_cast<HRESULT>(0x80043609);

}  // namespace

TEST(SimProfile, CommentsAreAllowedAsInTheDeviceManagementProfile) {
    // Has comments of both kinds before, inside and after the JSON, so each position is covered by
    // one parse.
    ProfileFile file(
        "// two phones for the field test\n"
        "{ \"devices\": [\n"
        "    { \"id\": \"PHONE-C\", /* the one on the desk */\n"
        "      \"service\": { \"status\": { \"first\": 513, \"second\": 1027 } } } // trailing note\n"
        "] }\n"
        "/* end */\n");
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    ASSERT_EQ(MakeChain(CLSCTX_INPROC_SERVER, &chain), S_OK);
    // Reset makes the simulator read the profile that the variable names at that moment, so the
    // file must exist before this line.
    ASSERT_EQ(chain.control->Reset(), S_OK);

    Status status = ProfileStatus(chain.control.Get());
    EXPECT_EQ(status.source, file.path());
    EXPECT_EQ(status.result, S_OK);
    EXPECT_EQ(status.problem, L"");

    Chain opened;
    // A separate chain, opened after the reset, sees the loaded devices: the profile belongs to
    // the server in this process and not to one session.
    ASSERT_EQ(OpenChain(CLSCTX_INPROC_SERVER, &opened, L"PHONE-C"), S_OK);
    std::vector<uint8_t> reply;
    ASSERT_EQ(SendBytes(opened.service.Get(), 0x06, 2, 3, kRequest601, &reply), S_OK);
    // The profile's decimal values show up as big-endian byte pairs: 513 is 0x0201 and gives 02
    // 01, 1027 is 0x0403 and gives 04 03.
    EXPECT_EQ(ToHex(reply), "00 02 00 03 00 08 02 01 00 00 00 04 00 08 04 03 00 00");
    EXPECT_EQ(Connect(L"SIMDEV-0001"), kUnknownDevice);  // the profile replaces the built-in devices

    ASSERT_EQ(chain.control->LoadProfile(nullptr), S_OK);
}

TEST(SimProfile, ARejectedProfileLeavesNoDeviceAndSaysWhy) {
    // Each case pairs a rejected text with the result code and a fragment that the problem message
    // must contain.
    struct Case {
        const char *what;
        std::string text;
        LONG result;
        const wchar_t *problemHas;
    };
    const Case cases[] = {
        {"syntax error", "{ \"devices\": [\n  { \"id\": \"PHONE-D\" },\n  oops ] }", HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
         L"line 3, column"},
        {"unterminated comment", "{ \"devices\": [] } /* no end", HRESULT_FROM_WIN32(ERROR_INVALID_DATA), L"comment"},
        {"no devices array", "{ \"device\": [ { \"id\": \"PHONE-D\" } ] }", HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
         L"\"devices\""},
        {"not an object", "[ 1, 2 ]", HRESULT_FROM_WIN32(ERROR_INVALID_DATA), L"not a JSON object"},
    };
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    ASSERT_EQ(MakeChain(CLSCTX_INPROC_SERVER, &chain), S_OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one pass of the loop, so each case has its own file and the variable is
        // cleared before the next one is set.
        ProfileFile file(c.text);
        ASSERT_EQ(chain.control->Reset(), S_OK);
        Status status = ProfileStatus(chain.control.Get());
        EXPECT_EQ(status.source, file.path());
        EXPECT_EQ(status.result, c.result);
        // The wide text is narrowed character by character only to print it when the check fails.
        EXPECT_NE(status.problem.find(c.problemHas), std::wstring::npos) << std::string(status.problem.begin(), status.problem.end());
        // Neither the profile's device nor a built-in one: the open fails.
        EXPECT_EQ(Connect(L"PHONE-D"), kUnknownDevice);
        EXPECT_EQ(Connect(L"SIMDEV-0001"), kUnknownDevice);
    }
    {
        ProfileFile file("{}");
        // The file is gone but the variable still names it. A configured profile that is missing
        // counts as an error, not as having no profile.
        DeleteFileW(file.path());
        ASSERT_EQ(chain.control->Reset(), S_OK);
        Status status = ProfileStatus(chain.control.Get());
        EXPECT_EQ(status.result, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        EXPECT_NE(status.problem.find(L"cannot be read"), std::wstring::npos);
        EXPECT_EQ(Connect(L"SIMDEV-0001"), kUnknownDevice);
    }
    // Without a configured file the built-in devices are back.
    ASSERT_EQ(chain.control->Reset(), S_OK);
    // The last ProfileFile has been destroyed by now, so the preceding reset found no variable and
    // the status names the built-in source.
    Status status = ProfileStatus(chain.control.Get());
    EXPECT_EQ(status.source, L"built-in");
    EXPECT_EQ(status.result, S_OK);
    EXPECT_EQ(Connect(L"SIMDEV-0001"), S_OK);
}
