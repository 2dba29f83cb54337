// brimapi_results.h: every code the public header defines has its name and
// a description; other codes fall back to the system's text, and the
// formatter never overruns or leaves a buffer unterminated.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "brimapi_results.h"

namespace {

struct HeaderCode {
    BRIMAPI_RESULT code;
    const char *name;
};

#define BRIM_HEADER_CODE(name) {name, #name},
const HeaderCode kHeaderCodes[] = {
#include "header_codes.inc"
};
#undef BRIM_HEADER_CODE

}  // namespace

TEST(ResultNames, EveryCodeOfThePublicHeaderHasItsNameAndADescription) {
    ASSERT_GE(std::size(kHeaderCodes), 27u);  // the header was read
    for (const HeaderCode &c : kHeaderCodes) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(nullptr, BRIMAPI_ResultName(c.code));
        EXPECT_STREQ(c.name, BRIMAPI_ResultName(c.code));
        const char *description = BRIMAPI_ResultDescription(c.code);
        ASSERT_NE(nullptr, description);
        EXPECT_GT(strlen(description), 5u);
        EXPECT_EQ(nullptr, strchr(description, '\n'));

        char text[256];
        BRIMAPI_FormatResult(c.code, text, sizeof text);
        char expected[256];
        snprintf(expected, sizeof expected, "0x%08X %s: %s", static_cast<unsigned>(c.code), c.name, description);
        EXPECT_STREQ(expected, text);
    }
}

TEST(ResultNames, TheTableHoldsNothingButTheHeadersCodesEachOnce) {
    size_t count = 0;
    const BRIMAPI_ResultInfo *table = BRIMAPI_ResultTable(&count);
    std::set<BRIMAPI_RESULT> header, seen;
    for (const HeaderCode &c : kHeaderCodes) header.insert(c.code);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(seen.insert(table[i].code).second) << table[i].name << " twice";
        EXPECT_TRUE(header.count(table[i].code)) << table[i].name << " is not in brimapi.h";
    }
    EXPECT_EQ(header.size(), count);
}

TEST(ResultNames, OtherCodesFallBackToTheSystemsText) {
    struct Case {
        BRIMAPI_RESULT code;
        const char *platformName;  // null: none
    };
    const Case cases[] = {
        {0x80070490u, "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)"},
        {0x80040154u, "REGDB_E_CLASSNOTREG"},
        {0x80070005u, "E_ACCESSDENIED"},
        {0x80043609u, nullptr},  // a device service code
        {0x80100099u, nullptr},  // in the library's family but not one of its codes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(nullptr, BRIMAPI_ResultName(c.code));
        EXPECT_EQ(nullptr, BRIMAPI_ResultDescription(c.code));
        EXPECT_STREQ(c.platformName, BRIMAPI_PlatformResultName(c.code));
        char text[256];
        BRIMAPI_FormatResult(c.code, text, sizeof text);
        char prefix[96];
        snprintf(prefix, sizeof prefix, "0x%08X %s", static_cast<unsigned>(c.code), c.platformName ? c.platformName : "");
        ASSERT_EQ(0, strncmp(text, prefix, strlen(prefix))) << text;
        const std::string rest = text + strlen(prefix);
        EXPECT_EQ(std::string::npos, rest.find('\n')) << text;
        // Without a name the system's text or "(no description)" follows;
        // with one, the system's text where it has any.
        if (!c.platformName) EXPECT_FALSE(rest.empty());
        if (c.platformName && !rest.empty()) EXPECT_EQ(0u, rest.find(": ")) << text;
    }
    // The system's text, where the platform has it.
    char text[256];
    BRIMAPI_FormatResult(0x80070005u, text, sizeof text);
    EXPECT_GT(strlen(text), strlen("0x80070005 E_ACCESSDENIED: ")) << text;
}

TEST(ResultNames, TheFormatterKeepsToItsBuffer) {
    char guard[32];
    for (size_t size : {1u, 5u, 11u, 12u, 20u}) {
        memset(guard, 'x', sizeof guard);
        EXPECT_EQ(guard, BRIMAPI_FormatResult(BRIMAPI_E_INVALID_HANDLE, guard, size));
        EXPECT_EQ('\0', guard[strlen(guard)]);
        EXPECT_LT(strlen(guard), size);
        for (size_t i = size; i < sizeof guard; ++i) EXPECT_EQ('x', guard[i]) << "size " << size;
        memset(guard, 'x', sizeof guard);
        BRIMAPI_FormatResult(0x80070490u, guard, size);
        EXPECT_LT(strlen(guard), size);
        for (size_t i = size; i < sizeof guard; ++i) EXPECT_EQ('x', guard[i]) << "size " << size;
    }
    memset(guard, 'x', sizeof guard);
    EXPECT_EQ(guard, BRIMAPI_FormatResult(BRIMAPI_S_OK, guard, 0));
    EXPECT_EQ('x', guard[0]);
    EXPECT_EQ(nullptr, BRIMAPI_FormatResult(BRIMAPI_S_OK, nullptr, 10));
}

TEST(ResultNames, TheCodesOfAGoneServiceAreNamedAndRecognised) {
    struct Case {
        BRIMAPI_RESULT code;
        const char *platformName;
    } const cases[] = {
        {BRIMAPI_SERVICE_GONE_UNAVAILABLE, "HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)"},
        {BRIMAPI_SERVICE_GONE_CALL_FAILED, "HRESULT_FROM_WIN32(RPC_S_CALL_FAILED)"},
        {BRIMAPI_SERVICE_GONE_DISCONNECTED, "RPC_E_DISCONNECTED"},
        {0x800706BFu, "HRESULT_FROM_WIN32(RPC_S_CALL_FAILED_DNE)"},
        {0x80010007u, "RPC_E_SERVER_DIED"},
        {0x80010012u, "RPC_E_SERVER_DIED_DNE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.platformName);
        EXPECT_NE(BRIMAPI_IsServiceGone(c.code), 0);
        EXPECT_STREQ(BRIMAPI_PlatformResultName(c.code), c.platformName);
        EXPECT_EQ(BRIMAPI_ResultName(c.code), nullptr);  // not the library's codes
        char text[256];
        EXPECT_NE(std::string(BRIMAPI_FormatResult(c.code, text, sizeof text)).find(c.platformName), std::string::npos);
    }
    for (BRIMAPI_RESULT other : {BRIMAPI_S_OK, BRIMAPI_E_UNEXPECTED, BRIMAPI_E_NOT_CONNECTED, 0x80004005u})
        EXPECT_EQ(BRIMAPI_IsServiceGone(other), 0) << std::hex << other;
}
