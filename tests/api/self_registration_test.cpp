// DllRegisterServer / DllUnregisterServer against the prefix's registry.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "test_support.h"

using namespace testing_support;

namespace {

using RegisterFn = HRESULT(STDAPICALLTYPE *)();

class SelfRegistrationSerial : public ::testing::Test {
protected:
    void SetUp() override {
        // GetModuleHandleW finds a library that is already loaded and adds no reference, so the
        // fixture has nothing to free afterwards.
        module_ = GetModuleHandleW(L"QUIL_BRIMAPI64.DLL");
        ASSERT_NE(nullptr, module_);
        reg_ = reinterpret_cast<RegisterFn>(GetProcAddress(module_, "DllRegisterServer"));
        unreg_ = reinterpret_cast<RegisterFn>(GetProcAddress(module_, "DllUnregisterServer"));
        ASSERT_NE(nullptr, reg_);
        ASSERT_NE(nullptr, unreg_);
        char path[MAX_PATH] = {};
        GetModuleFileNameA(module_, path, MAX_PATH);
        path_ = path;
    }
    // Returns "<absent>" for a missing value. A Windows path cannot contain < or >, so the marker
    // cannot be mistaken for path_.
    std::string Registered() {
        DWORD type = 0;
        std::vector<uint8_t> data;
        if (!ReadProductValue("BRIMAPI64", &type, &data)) return "<absent>";
        EXPECT_EQ(DWORD(REG_SZ), type);
        EXPECT_EQ(path_.size() + 1, data.size());  // the length plus the terminator
        // Construction stops at the first null byte, so the stored terminator stays out of the
        // string and the result can equal path_.
        return std::string(reinterpret_cast<const char *>(data.data()));
    }

    ProductKeySnapshot snapshot_;
    HMODULE module_ = nullptr;
    RegisterFn reg_ = nullptr;
    RegisterFn unreg_ = nullptr;
    std::string path_;
};

}  // namespace

TEST_F(SelfRegistrationSerial, WritesRewritesAndDeletesOnlyItsOwnValue) {
    // Two other values, a string and a DWORD, are in place first; they must come through both
    // registrations and both removals unchanged.
    WriteProductString("KORAPI64", "C:\\some\\Zorvex64.dll");
    WriteProductDword("Options", 1);

    EXPECT_EQ(S_OK, reg_());
    EXPECT_EQ(path_, Registered());
    EXPECT_EQ(S_OK, reg_());
    EXPECT_EQ(path_, Registered());

    EXPECT_EQ(S_OK, unreg_());
    EXPECT_EQ("<absent>", Registered());
    EXPECT_EQ(S_OK, unreg_());  // a missing value is not an error

    std::vector<uint8_t> data;
    ASSERT_TRUE(ReadProductValue("KORAPI64", nullptr, &data));
    EXPECT_STREQ("C:\\some\\Zorvex64.dll", reinterpret_cast<const char *>(data.data()));
    DWORD type = 0;
    ASSERT_TRUE(ReadProductValue("Options", &type, &data));
    EXPECT_EQ(DWORD(REG_DWORD), type);
    EXPECT_EQ(1u, *reinterpret_cast<const DWORD *>(data.data()));
}

TEST_F(SelfRegistrationSerial, UnregisterCreatesNoKey) {
    // The result goes unchecked, as a key that is already missing serves as well. With the key
    // still there, the last check could not tell whether unreg_ had created it.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kProductKey);
    EXPECT_EQ(S_OK, unreg_());
    HKEY key = nullptr;
    EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key));
}
