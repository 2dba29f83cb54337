// The exported functions' argument and handle checks, through the DLL.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "brimapi.h"
#include "sim_session.h"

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

namespace {

// Counts the C++ exceptions raised in the process while it lives (a thrown
// C++ object reaches the platform's exception dispatch first, with a code of
// its runtime's own), leaving every other exception, such as the faults the
// platform's pointer probes take on unreadable memory, to be dispatched as
// before.
class CppThrowCounter {
public:
    CppThrowCounter() { handler_ = AddVectoredExceptionHandler(1, &CppThrowCounter::Seen); }
    ~CppThrowCounter() { RemoveVectoredExceptionHandler(handler_); }
    CppThrowCounter(const CppThrowCounter &) = delete;
    CppThrowCounter &operator=(const CppThrowCounter &) = delete;
    LONG Count() const { return InterlockedCompareExchange(&count_, 0, 0); }

private:
    static LONG CALLBACK Seen(EXCEPTION_POINTERS *info) {
        const DWORD code = info->ExceptionRecord->ExceptionCode;
        // GCC's runtime ('GCC\x20') and the Microsoft one ('msc' | 0xE0000000).
        if (code == 0x20474343 || code == 0xE06D7363) InterlockedIncrement(&count_);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    static volatile LONG count_;
    void *handler_ = nullptr;
};

volatile LONG CppThrowCounter::count_ = 0;

}  // namespace

// A refusal at an argument, version or handle check is an answer, not an
// accident: it comes back as its code without anything raised inside the
// library (raising it would cost a refused call more than a whole send).
TEST(ApiFrame, RefusalsAtTheChecksRaiseNothing) {
    integration::SimSession sim;
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE open = nullptr, stale = nullptr;
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_OpenHandle(integration::kDefaultDevice, &media, &open));
    media = BRIMAPI_MEDIA_ANY;
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_OpenHandle(integration::kDefaultDevice, &media, &stale));
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(stale));
    void *unmapped = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    int notAHandle[16] = {};
    RecordHeader unknownId = {sizeof(RecordHeader), 0xFFFF};
    RecordHeader indication = {sizeof(RecordHeader), 0x0BFD};  // a row with no reply: no request

    struct Case {
        const char *name;
        BRIMAPI_RESULT expected;
        std::function<BRIMAPI_RESULT()> call;
    };
    const std::vector<Case> cases = {
        {"Initialize(9)", BRIMAPI_E_VERSION_NOT_SUPPORTED, [] { return BRIMAPI_Initialize(9); }},
        {"OpenHandle, null device", BRIMAPI_E_INVALID_PARAMETER,
         [] {
             uint32_t m = BRIMAPI_MEDIA_ANY;
             BRIMAPI_HANDLE h = nullptr;
             return BRIMAPI_OpenHandle(nullptr, &m, &h);
         }},
        {"OpenHandle, null media", BRIMAPI_E_INVALID_PARAMETER,
         [] {
             BRIMAPI_HANDLE h = nullptr;
             return BRIMAPI_OpenHandle(integration::kDefaultDevice, nullptr, &h);
         }},
        {"OpenHandle, null out-pointer", BRIMAPI_E_INVALID_POINTER,
         [] {
             uint32_t m = BRIMAPI_MEDIA_ANY;
             return BRIMAPI_OpenHandle(integration::kDefaultDevice, &m, nullptr);
         }},
        {"SendMessage, null handle", BRIMAPI_E_INVALID_PARAMETER,
         [&] { return BRIMAPI_SendMessage(nullptr, &unknownId, 0); }},
        {"SendMessage, unmapped handle", BRIMAPI_E_INVALID_PARAMETER,
         [&] { return BRIMAPI_SendMessage(unmapped, &unknownId, 0); }},
        {"SendMessage, stale handle", BRIMAPI_E_INVALID_HANDLE,
         [&] { return BRIMAPI_SendMessage(stale, &unknownId, 0); }},
        {"SendMessage, foreign memory", BRIMAPI_E_INVALID_HANDLE,
         [&] { return BRIMAPI_SendMessage(notAHandle, &unknownId, 0); }},
        {"SendMessage, null record", BRIMAPI_E_UNEXPECTED, [&] { return BRIMAPI_SendMessage(open, nullptr, 0); }},
        {"SendMessage, unreadable record", BRIMAPI_E_UNEXPECTED,
         [&] { return BRIMAPI_SendMessage(open, unmapped, 0); }},
        {"SendMessage, id in no row", BRIMAPI_E_INVALID_PARAMETER,
         [&] { return BRIMAPI_SendMessage(open, &unknownId, 0); }},
        {"SendMessage, indication record", BRIMAPI_E_INVALID_PARAMETER,
         [&] { return BRIMAPI_SendMessage(open, &indication, 0); }},
        {"FreeMessage, null record", BRIMAPI_E_UNEXPECTED, [&] { return BRIMAPI_FreeMessage(open, nullptr); }},
        {"FreeMessage, stale handle", BRIMAPI_E_INVALID_HANDLE,
         [&] { return BRIMAPI_FreeMessage(stale, &unknownId); }},
        {"CloseHandle, null handle", BRIMAPI_E_INVALID_PARAMETER, [] { return BRIMAPI_CloseHandle(nullptr); }},
        {"CloseHandle, stale handle", BRIMAPI_E_INVALID_HANDLE, [&] { return BRIMAPI_CloseHandle(stale); }},
        {"RegisterNotification, stale handle", BRIMAPI_E_INVALID_HANDLE,
         [&] { return BRIMAPI_RegisterNotification(stale, BRIMAPI_NTF_REGISTER, 0x0BFD); }},
        {"RegisterNotificationCB, null handle", BRIMAPI_E_INVALID_PARAMETER,
         [] { return BRIMAPI_RegisterNotificationCB(nullptr, BRIMAPI_NTF_REGISTER, NoopCallback); }},
        {"RegisterNotificationIF, stale handle", BRIMAPI_E_INVALID_HANDLE,
         [&] { return BRIMAPI_RegisterNotificationIF(stale, BRIMAPI_NTF_REGISTER, nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CppThrowCounter throws;
        EXPECT_EQ(c.expected, c.call());
        EXPECT_EQ(0, throws.Count());
    }
    // The counter sees a C++ exception when one is raised.
    {
        CppThrowCounter throws;
        try {
            throw std::string("seen");
        } catch (const std::string &) {
        }
        EXPECT_EQ(1, throws.Count());
    }
    VirtualFree(unmapped, 0, MEM_RELEASE);
    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(open));
}
