// Each code that brimapi.h documents for a function (its @return list) is
// matched by a row here that makes the function give that code, through the
// DLL against the simulators. The list is read from the header's own text:
// a code documented without a row, or a row for a code the header does not
// document, fails.
#include <gtest/gtest.h>
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "brimapi.h"
#include "brimapi_results.h"
#include "sim_session.h"

namespace {

using namespace integration;

const char kHeader[] =
#include "header_text.inc"
    ;

// function name ("BRIMAPI_SendMessage") -> codes named after its @return.
std::map<std::string, std::set<std::string>> DocumentedCodes() {
    std::map<std::string, std::set<std::string>> documented;
    const std::string text = kHeader;
    const std::regex declaration(R"(BRIMAPI_API [^;]*?BRIMAPI_CALL (BRIMAPI_[A-Za-z]+)\()");
    const std::regex code(R"(BRIMAPI_[SE]_[A-Z0-9_]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), declaration); it != std::sregex_iterator(); ++it) {
        const size_t at = static_cast<size_t>(it->position(0));
        const size_t open = text.rfind("/**", at), close = text.rfind("*/", at);
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        const std::string comment = text.substr(open, close - open);
        const size_t returns = comment.find("@return");
        std::set<std::string> &codes = documented[(*it)[1].str()];
        if (returns == std::string::npos) continue;
        const std::string list = comment.substr(returns);
        for (auto c = std::sregex_iterator(list.begin(), list.end(), code); c != std::sregex_iterator(); ++c)
            codes.insert(c->str());
    }
    return documented;
}

void BRIMAPI_CALL Callback(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {}
IBrimNotifyVtbl gTable = {};
IBrimNotify gObject = {&gTable};
IBrimNotify gObjectWithoutTable = {nullptr};

// The world a row runs in: an open handle of the default device (direct
// mode) and the simulator's control.
struct World {
    SimSession *sim;
    BRIMAPI_HANDLE h;
};

BRIMAPI_RESULT Open(const wchar_t *device, uint32_t media) {
    BRIMAPI_HANDLE h = nullptr;
    BRIMAPI_RESULT r = BRIMAPI_OpenHandle(device, &media, &h);
    if (BRIMAPI_SUCCEEDED(r)) BRIMAPI_CloseHandle(h);
    return r;
}

BRIMAPI_RESULT OpenWithServiceFailing(World &w, ULONG method, uint32_t code) {
    w.sim->control()->FailCall(method, kAnyValue, kAnyValue, static_cast<LONG>(code), 1);
    BRIMAPI_RESULT r = Open(kDefaultDevice, BRIMAPI_MEDIA_ANY);
    w.sim->control()->ClearFailures();
    return r;
}

BRIMAPI_RESULT SendFailing(World &w, ULONG resource, uint32_t code, void *record) {
    w.sim->control()->FailCall(kSend, resource, kAnyValue, static_cast<LONG>(code), 1);
    BRIMAPI_RESULT r = BRIMAPI_SendMessage(w.h, record, 0);
    w.sim->control()->ClearFailures();
    return r;
}

std::vector<uint8_t> HexBytes(const char *hex) {
    std::vector<uint8_t> bytes;
    for (const char *p = hex; *p;) {
        unsigned value = 0;
        int used = 0;
        if (std::sscanf(p, "%2x%n", &value, &used) != 1) break;
        bytes.push_back(static_cast<uint8_t>(value));
        p += used;
        while (*p == ' ') ++p;
    }
    return bytes;
}

BRIMAPI_RESULT SendWithReply(World &w, ULONG resource, ULONG type, const char *hex, void *record) {
    VARIANT reply;
    SetBytes(HexBytes(hex), &reply);
    w.sim->control()->QueueReply(resource, type, &reply);
    VariantClear(&reply);
    BRIMAPI_RESULT r = BRIMAPI_SendMessage(w.h, record, 0);
    BRIMAPI_FreeMessage(w.h, record);
    return r;
}

BRIMAPI_RESULT OpenWithProfile(const char *profile) {
    wchar_t folder[MAX_PATH], path[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"brp", 0, path);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, profile, static_cast<DWORD>(strlen(profile)), &written, nullptr);
    CloseHandle(file);
    SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", path);
    BRIMAPI_RESULT r = Open(L"SIMDEV-0009", BRIMAPI_MEDIA_ANY);
    SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", nullptr);
    DeleteFileW(path);
    return r;
}

struct Row {
    const char *function;
    BRIMAPI_RESULT code;
    const char *how;
    // Makes the call; null where this process cannot build the world that
    // gives the code (how says which tests show it, or that none does).
    std::function<BRIMAPI_RESULT(World &)> call;
};

#define ROW(function, code, how, ...) {#function, code, how, __VA_ARGS__}

std::vector<Row> Rows() {
    static BRIMAPI_Msg0402 ping = {{sizeof(BRIMAPI_Msg0402), BRIMAPI_MSG_0402}, 0, 0};
    static RecordHeader wrongSize = {5, BRIMAPI_MSG_0402};
    static BRIMAPI_Msg0C01 noText = {{sizeof(BRIMAPI_Msg0C01), BRIMAPI_MSG_0C01}, nullptr};
    static BRIMAPI_Msg0403 ask = {{sizeof(BRIMAPI_Msg0403), BRIMAPI_MSG_0403}, 0, 0};
    static BRIMAPI_Msg0C01 text = {{sizeof(BRIMAPI_Msg0C01), BRIMAPI_MSG_0C01}, L"hello"};
    static BRIMAPI_Msg1001 list = {{sizeof(BRIMAPI_Msg1001), BRIMAPI_MSG_1001}, 0, nullptr};
    static RecordHeader indication = {sizeof(BRIMAPI_Msg04FE), BRIMAPI_MSG_04FE};
    static RecordHeader shortB01 = {12, BRIMAPI_MSG_0B01};
    static RecordHeader notAMessage = {8, 0x7777};
    auto *bad = reinterpret_cast<BRIMAPI_HANDLE>(&ping);  // readable, not a handle

    return {
        ROW(BRIMAPI_Initialize, BRIMAPI_S_OK, "version 10",
            [](World &) {
                BRIMAPI_RESULT r = BRIMAPI_Initialize(BRIMAPI_VERSION);
                if (BRIMAPI_SUCCEEDED(r)) BRIMAPI_Terminate();  // back to the test's one user
                return r;
            }),
        ROW(BRIMAPI_Initialize, BRIMAPI_E_VERSION_NOT_SUPPORTED, "version 9",
            [](World &) { return BRIMAPI_Initialize(9); }),
        ROW(BRIMAPI_Terminate, BRIMAPI_S_OK, "one user of two",
            [](World &) {
                BRIMAPI_Initialize(BRIMAPI_VERSION);
                return BRIMAPI_Terminate();
            }),

        ROW(BRIMAPI_OpenHandle, BRIMAPI_S_OK, "the default device", [](World &) { return Open(kDefaultDevice, 1); }),
        ROW(BRIMAPI_OpenHandle, BRIMAPI_E_INVALID_PARAMETER, "no device identifier",
            [](World &) { return Open(nullptr, 1); }),
        ROW(BRIMAPI_OpenHandle, BRIMAPI_E_INVALID_POINTER, "no handle out-pointer",
            [](World &) { uint32_t media = 1; return BRIMAPI_OpenHandle(kDefaultDevice, &media, nullptr); }),
        ROW(BRIMAPI_OpenHandle, BRIMAPI_E_NOT_CONNECTED, "a medium the device has no connection for",
            [](World &) { return Open(kDefaultDevice, BRIMAPI_MEDIA_8); }),
        ROW(BRIMAPI_OpenHandle, BRIMAPI_E_DEVICE_NOT_SUPPORTED, "a device of a type the library does not support",
            [](World &) {
                return OpenWithProfile(R"({"devices":[{"id":"SIMDEV-0009","type":"0x7000007",)"
                                       R"("connections":[{"media":16}]}]})");
            }),
        ROW(BRIMAPI_OpenHandle, BRIMAPI_E_DM_LIBRARY_NOT_FOUND,
            "no device-management library: the loader tests (LoaderSerial) take it away, which this process cannot",
            nullptr),
        ROW(BRIMAPI_OpenHandle, BRIMAPI_E_DM_FUNCTION_NOT_FOUND,
            "a device-management library without a function: the loader tests (LoaderSerial)", nullptr),
        ROW(BRIMAPI_OpenHandle, BRIMAPI_E_NOT_INITIALIZED, "the service answers the connection with 0x360C",
            [](World &w) { return OpenWithServiceFailing(w, kConnectDevice, 0x8004360C); }),
        ROW(BRIMAPI_OpenHandle, BRIMAPI_E_SERVICE_NOT_AVAILABLE,
            "on a single-threaded-apartment thread, the service object not created",
            [](World &w) {
                BRIMAPI_RESULT r = 0;
                w.sim->control()->FailCall(kGetServiceObject, kAnyValue, kAnyValue, static_cast<LONG>(0x80004005), 1);
                RunIn(Apartment::Sta, [&] { r = Open(kDefaultDevice, BRIMAPI_MEDIA_ANY); });
                w.sim->control()->ClearFailures();
                return r;
            }),
        ROW(BRIMAPI_OpenHandle, BRIMAPI_E_OUT_OF_MEMORY,
            "no thread, event or memory for the open: the open's resource tests (OpenResources) take each away "
            "through the DLL's imports",
            nullptr),
        ROW(BRIMAPI_OpenHandle, BRIMAPI_E_NO_SERVICE_INTERFACE,
            "no test makes it: no interface for the calling thread, which the simulators always give", nullptr),
        ROW(BRIMAPI_OpenHandle, BRIMAPI_E_UNEXPECTED, "a service code outside the translation",
            [](World &w) { return OpenWithServiceFailing(w, kConnectDevice, 0x80040777); }),

        ROW(BRIMAPI_CloseHandle, BRIMAPI_S_OK, "an open handle", [](World &) {
            uint32_t media = 1;
            BRIMAPI_HANDLE h = nullptr;
            BRIMAPI_OpenHandle(kDefaultDevice, &media, &h);
            return BRIMAPI_CloseHandle(h);
        }),
        ROW(BRIMAPI_CloseHandle, BRIMAPI_E_INVALID_PARAMETER, "a null handle",
            [](World &) { return BRIMAPI_CloseHandle(nullptr); }),
        ROW(BRIMAPI_CloseHandle, BRIMAPI_E_INVALID_HANDLE, "readable memory that is no handle",
            [bad](World &) { return BRIMAPI_CloseHandle(bad); }),

        ROW(BRIMAPI_SendMessage, BRIMAPI_S_OK, "0x402", [](World &w) { return BRIMAPI_SendMessage(w.h, &ping, 0); }),
        ROW(BRIMAPI_SendMessage, BRIMAPI_E_INVALID_PARAMETER, "a size field that is not the record's",
            [](World &w) { return BRIMAPI_SendMessage(w.h, &wrongSize, 0); }),
        ROW(BRIMAPI_SendMessage, BRIMAPI_E_INVALID_HANDLE, "readable memory that is no handle",
            [bad](World &) { return BRIMAPI_SendMessage(bad, &ping, 0); }),
        ROW(BRIMAPI_SendMessage, BRIMAPI_E_INVALID_POINTER, "0xC01 without its text",
            [](World &w) { return BRIMAPI_SendMessage(w.h, &noText, 0); }),
        ROW(BRIMAPI_SendMessage, BRIMAPI_E_UNEXPECTED, "a null record",
            [](World &w) { return BRIMAPI_SendMessage(w.h, nullptr, 0); }),
        ROW(BRIMAPI_SendMessage, BRIMAPI_E_REPLY_ERROR, "a reply with an error sub-block",
            [](World &w) {
                return SendWithReply(w, 0x04, 4, "00 02 00 02 00 08 05 01 00 00 00 17 00 08 12 00 00 00", &ask);
            }),
        ROW(BRIMAPI_SendMessage, BRIMAPI_E_NOT_ACCEPTED, "a 0xC01 reply whose status is 0",
            [](World &w) { return SendWithReply(w, 0x0C, kAnyValue, "00 01 00 00 00 08 00 00 00 00", &text); }),
        ROW(BRIMAPI_SendMessage, BRIMAPI_E_DATA_00, "a list reply with status 1, then data",
            [](World &w) {
                return SendWithReply(w, 0x10, kAnyValue, "00 02 00 00 00 08 01 00 00 00 00 02 00 04", &list);
            }),
        ROW(BRIMAPI_SendMessage, BRIMAPI_E_OUT_OF_MEMORY,
            "no test makes it: an allocation that reports failure by an empty result (the request's array)", nullptr),
        ROW(BRIMAPI_SendMessage, BRIMAPI_E_NOT_CONNECTED, "the service answers with 0x3601, translated",
            [](World &w) { return SendFailing(w, 0x04, 0x80043601, &ping); }),

        ROW(BRIMAPI_FreeMessage, BRIMAPI_S_OK, "a record whose id is no request",
            [](World &w) {
                BRIMAPI_RESULT a = BRIMAPI_FreeMessage(w.h, &indication);
                BRIMAPI_RESULT b = BRIMAPI_FreeMessage(w.h, &notAMessage);
                return a == b ? a : BRIMAPI_E_UNEXPECTED;
            }),
        ROW(BRIMAPI_FreeMessage, BRIMAPI_E_INVALID_PARAMETER, "a null handle",
            [](World &) { return BRIMAPI_FreeMessage(nullptr, &ping); }),
        ROW(BRIMAPI_FreeMessage, BRIMAPI_E_INVALID_HANDLE, "readable memory that is no handle",
            [bad](World &) { return BRIMAPI_FreeMessage(bad, &ping); }),
        ROW(BRIMAPI_FreeMessage, BRIMAPI_E_INVALID_POINTER, "a 0xB01 record of 12 bytes",
            [](World &w) { return BRIMAPI_FreeMessage(w.h, &shortB01); }),
        ROW(BRIMAPI_FreeMessage, BRIMAPI_E_UNEXPECTED, "a null record",
            [](World &w) { return BRIMAPI_FreeMessage(w.h, nullptr); }),

        ROW(BRIMAPI_RegisterNotification, BRIMAPI_S_OK, "0xBFD, and an action that is neither",
            [](World &w) {
                BRIMAPI_RESULT a = BRIMAPI_RegisterNotification(w.h, BRIMAPI_NTF_REGISTER, BRIMAPI_MSG_0BFD);
                BRIMAPI_RESULT b = BRIMAPI_RegisterNotification(w.h, 0x30, BRIMAPI_MSG_0BFD);
                return a == b ? a : BRIMAPI_E_UNEXPECTED;
            }),
        ROW(BRIMAPI_RegisterNotification, BRIMAPI_E_INVALID_PARAMETER, "a registration reply that is a BSTR",
            [](World &w) {
                w.sim->control()->QueueMalformedReply(0x0B, kAnyValue, 1);
                return BRIMAPI_RegisterNotification(w.h, BRIMAPI_NTF_REGISTER, BRIMAPI_MSG_0BFE);
            }),
        ROW(BRIMAPI_RegisterNotification, BRIMAPI_E_INVALID_HANDLE, "readable memory that is no handle",
            [bad](World &) { return BRIMAPI_RegisterNotification(bad, BRIMAPI_NTF_REGISTER, BRIMAPI_MSG_0BFD); }),
        ROW(BRIMAPI_RegisterNotification, BRIMAPI_E_OUT_OF_MEMORY,
            "no test makes it: an allocation that reports failure by an empty result (the list)", nullptr),

        ROW(BRIMAPI_RegisterNotificationCB, BRIMAPI_S_OK, "a callback",
            [](World &w) { return BRIMAPI_RegisterNotificationCB(w.h, BRIMAPI_NTF_REGISTER, Callback); }),
        ROW(BRIMAPI_RegisterNotificationCB, BRIMAPI_E_INVALID_PARAMETER, "a null callback",
            [](World &w) { return BRIMAPI_RegisterNotificationCB(w.h, BRIMAPI_NTF_REGISTER, nullptr); }),
        ROW(BRIMAPI_RegisterNotificationCB, BRIMAPI_E_INVALID_HANDLE, "readable memory that is no handle",
            [bad](World &) { return BRIMAPI_RegisterNotificationCB(bad, BRIMAPI_NTF_REGISTER, Callback); }),
        ROW(BRIMAPI_RegisterNotificationCB, BRIMAPI_E_OUT_OF_MEMORY,
            "no test makes it: an allocation that reports failure by an empty result (the set)", nullptr),

        ROW(BRIMAPI_RegisterNotificationIF, BRIMAPI_S_OK, "an object",
            [](World &w) { return BRIMAPI_RegisterNotificationIF(w.h, BRIMAPI_NTF_REGISTER, &gObject); }),
        ROW(BRIMAPI_RegisterNotificationIF, BRIMAPI_E_INVALID_PARAMETER, "an object whose table is null",
            [](World &w) { return BRIMAPI_RegisterNotificationIF(w.h, BRIMAPI_NTF_REGISTER, &gObjectWithoutTable); }),
        ROW(BRIMAPI_RegisterNotificationIF, BRIMAPI_E_INVALID_HANDLE, "readable memory that is no handle",
            [bad](World &) { return BRIMAPI_RegisterNotificationIF(bad, BRIMAPI_NTF_REGISTER, &gObject); }),
        ROW(BRIMAPI_RegisterNotificationIF, BRIMAPI_E_OUT_OF_MEMORY,
            "no test makes it: an allocation that reports failure by an empty result (the set)", nullptr),
    };
}

}  // namespace

TEST(DocumentedCodes, EveryCodeTheHeaderDocumentsHasItsRowAndNoOther) {
    const auto documented = DocumentedCodes();
    ASSERT_EQ(documented.size(), 10u) << "the header's ten functions were read";
    std::map<std::string, std::set<std::string>> rows;
    for (const Row &row : Rows()) {
        const char *name = BRIMAPI_ResultName(row.code);
        ASSERT_NE(name, nullptr) << row.function << " " << row.how;
        rows[row.function].insert(name);
    }
    for (const auto &[function, codes] : documented)
        for (const std::string &code : codes)
            EXPECT_TRUE(rows[function].count(code)) << function << " documents " << code << " but no row gives it";
    for (const auto &[function, codes] : rows)
        for (const std::string &code : codes)
            EXPECT_TRUE(documented.count(function) && documented.at(function).count(code))
                << function << " gives " << code << " but its comment does not name it";
}

TEST(DocumentedCodes, EachCallGivesTheCodeItsRowNames) {
    SimSession sim;
    ASSERT_NE(sim.control(), nullptr);
    BRIMAPI_HANDLE h = OpenDefault();
    ASSERT_NE(h, nullptr);
    World world{&sim, h};
    // One user counted for the whole test, so that the rows' own
    // initialisations and terminations never close the handle.
    ASSERT_EQ(BRIMAPI_Initialize(BRIMAPI_VERSION), BRIMAPI_S_OK);
    for (const Row &row : Rows()) {
        SCOPED_TRACE(std::string(row.function) + ": " + row.how);
        if (!row.call) {
            // A row without a call names the tests that show the code, or
            // says that none does.
            const std::string how = row.how;
            EXPECT_TRUE(how.find("tests (") != std::string::npos || how.rfind("no test makes it", 0) == 0) << how;
            continue;
        }
        EXPECT_EQ(row.call(world), row.code) << BRIMAPI_ResultName(row.code);
        sim.control()->ClearFailures();
    }
    // What the header says in words: a registration passes the service's
    // own code on, where a send translates the same code.
    sim.control()->FailCall(kSend, 0x0B, kAnyValue, static_cast<LONG>(0x80043601), 1);
    EXPECT_EQ(BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, BRIMAPI_MSG_0BFF), 0x80043601u);
    sim.control()->ClearFailures();
    static BRIMAPI_Msg0402 ping = {{sizeof(BRIMAPI_Msg0402), BRIMAPI_MSG_0402}, 0, 0};
    EXPECT_EQ(SendFailing(world, 0x04, 0x80043601, &ping), BRIMAPI_E_NOT_CONNECTED);
    EXPECT_EQ(BRIMAPI_CloseHandle(h), BRIMAPI_S_OK);
    BRIMAPI_Terminate();
}
