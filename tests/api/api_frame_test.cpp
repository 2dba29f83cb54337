// The exported functions' argument and handle checks, through the DLL.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "brimapi.h"

namespace {

// A real function, so that the handle is the only argument RegisterNotificationCB has reason to
// refuse.
void BRIMAPI_CALL NoopCallback(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {}

struct HandleCall {
    const char *name;
    std::function<BRIMAPI_RESULT(BRIMAPI_HANDLE)> call;
};

// The lambdas capture nothing. They can name record, table and object because these are static,
// which also keeps the objects alive when the lambdas run after this function has returned.
std::vector<HandleCall> HandleFunctions() {
    static RecordHeader record = {12, 0x402};
    static IBrimNotifyVtbl table = {};
    static IBrimNotify object = {&table};
    return {
        {"CloseHandle", [](BRIMAPI_HANDLE h) { return BRIMAPI_CloseHandle(h); }},
        {"SendMessage", [](BRIMAPI_HANDLE h) { return BRIMAPI_SendMessage(h, &record, 0); }},
        {"FreeMessage", [](BRIMAPI_HANDLE h) { return BRIMAPI_FreeMessage(h, &record); }},
        {"RegisterNotification",
         [](BRIMAPI_HANDLE h) { return BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, 0xBFD); }},
        {"RegisterNotificationCB",
         [](BRIMAPI_HANDLE h) { return BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, NoopCallback); }},
        {"RegisterNotificationIF",
         [](BRIMAPI_HANDLE h) { return BRIMAPI_RegisterNotificationIF(h, BRIMAPI_NTF_REGISTER, &object); }},
    };
}

}  // namespace

TEST(ApiFrame, VersionIsTenAtAnyTime) {
    EXPECT_EQ(10u, BRIMAPI_GetAPIVersion());
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_Initialize(BRIMAPI_VERSION));
    EXPECT_EQ(10u, BRIMAPI_GetAPIVersion());
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
    EXPECT_EQ(10u, BRIMAPI_GetAPIVersion());
}

// Both neighbours of 10 are refused, so the version must match exactly; a minimum or maximum would
// let one of them through.
TEST(ApiFrame, InitializeAcceptsOnlyVersionTen) {
    EXPECT_EQ(BRIMAPI_E_VERSION_NOT_SUPPORTED, BRIMAPI_Initialize(9));
    EXPECT_EQ(BRIMAPI_E_VERSION_NOT_SUPPORTED, BRIMAPI_Initialize(11));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Initialize(10));
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_Terminate());  // more terminations than initialisations
}

TEST(ApiFrame, HandleFunctionsRefuseNullAndForeignHandles) {
    int notAHandle[16] = {};
    // Reserved but not committed, so reading it would fault. The calls must answer with a code
    // instead, the same one as for null, while readable memory that holds no handle gets
    // BRIMAPI_E_INVALID_HANDLE.
    void *unmapped = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    for (const HandleCall &f : HandleFunctions()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(BRIMAPI_E_INVALID_PARAMETER, f.call(nullptr));
        EXPECT_EQ(BRIMAPI_E_INVALID_PARAMETER, f.call(unmapped));
        EXPECT_EQ(BRIMAPI_E_INVALID_HANDLE, f.call(notAHandle));
    }
    for (int v : notAHandle) EXPECT_EQ(0, v);  // never written through
    VirtualFree(unmapped, 0, MEM_RELEASE);
}

TEST(ApiFrame, OpenHandleChecksArgumentsInOrder) {
    uint32_t media = BRIMAPI_MEDIA_ANY;
    // A marker value: the second open below gets this variable's address and fails, and the last
    // check shows that it left the variable alone.
    BRIMAPI_HANDLE handle = reinterpret_cast<BRIMAPI_HANDLE>(0x1234);
    // Name and handle pointer are both null here. A null handle pointer alone gives
    // BRIMAPI_E_INVALID_POINTER, so this code shows that the name is checked first.
    EXPECT_EQ(BRIMAPI_E_INVALID_PARAMETER, BRIMAPI_OpenHandle(nullptr, &media, nullptr));
    EXPECT_EQ(BRIMAPI_E_INVALID_PARAMETER, BRIMAPI_OpenHandle(L"dev", nullptr, &handle));
    EXPECT_EQ(BRIMAPI_E_INVALID_POINTER, BRIMAPI_OpenHandle(L"dev", &media, nullptr));
    EXPECT_EQ(reinterpret_cast<BRIMAPI_HANDLE>(0x1234), handle);
}
