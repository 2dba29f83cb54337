// A device profile with comments, as both simulators' documentation allows,
// opens through the library; a profile neither simulator can read fails the
// open instead of falling back to devices the profile does not list.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "brimapi.hpp"

namespace {

// BRIM_SIM_PROFILE names a file with this text while the object lives. Each
// test runs in a process of its own, so the simulators read it afresh.
class ProfileFile {
public:
    explicit ProfileFile(const char *text) {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        GetTempFileNameW(dir, L"prf", 0, path_);
        FILE *f = _wfopen(path_, L"wb");
        if (f) {
            std::fputs(text, f);
            std::fclose(f);
        }
        SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", path_);
    }
    ~ProfileFile() {
        SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", nullptr);
        DeleteFileW(path_);
    }

private:
    wchar_t path_[MAX_PATH] = {};
};

}  // namespace

TEST(ProfileOpen, AProfileWithCommentsOpensItsDevice) {
    ProfileFile profile(
        "// the phone on the desk\n"
        "{ \"devices\": [ { \"id\": \"PHONE-C\", \"type\": \"0x1000001\", /* a phone */\n"
        "    \"connections\": [ { \"id\": 1, \"media\": 16, \"name\": \"USB\", \"address\": \"USB1\", \"state\": 1 } ],\n"
        "    \"service\": { \"listEntries\": 2 } } ] }\n");
    brimapi::Library library;
    brimapi::Device device(L"PHONE-C");
    EXPECT_EQ(device.media(), BRIMAPI_MEDIA_16);
    brimapi::Request<BRIMAPI_Msg1001> list;
    device.Send(list);
    EXPECT_EQ(list->entryCount, 2u);  // the profile's value, not the built-in one
}

TEST(ProfileOpen, AnUnreadableProfileFailsTheOpen) {
    ProfileFile profile("{ \"devices\": [ { \"id\": \"PHONE-C\" }, oops ] }\n");
    brimapi::Library library;
    for (const wchar_t *id : {L"PHONE-C", L"SIMDEV-0001"}) {
        brimapi::Device device;
        EXPECT_TRUE(BRIMAPI_FAILED(brimapi::Device::TryOpen(id, &device)));
        EXPECT_FALSE(device);
    }
}
