// brimapi::Request sent twice: the second send carries the request fields as
// the caller left them, for every request type. What reached the device
// service is read from the simulator's call log and compared with a fresh
// record set to the same values and sent once.
#include <gtest/gtest.h>
#include <windows.h>
#include <oleauto.h>

#include <functional>
#include <string>
#include <vector>

#include "brimapi.hpp"
#include "sim_session.h"

namespace {

using integration::LoggedCall;
using integration::SimSession;

// A 0x401 number item as the record wants it: a process-heap TextItem with a
// BSTR text; the library frees it once it was sent.
TextItem *NumberItem(const wchar_t *digits) {
    auto *item = static_cast<TextItem *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(TextItem)));
    item->size = sizeof(TextItem);
    item->kind = 1;
    item->numberType = 0x01;
    item->detail = 0xFF;
    item->text = SysAllocString(digits);
    return item;
}

std::vector<uint8_t> LastSendBody(SimSession &sim) {
    std::vector<LoggedCall> sends = sim.Calls(integration::kSend);
    EXPECT_FALSE(sends.empty());
    return sends.empty() ? std::vector<uint8_t>{} : sends.back().body;
}

struct ResendCase {
    const char *name;
    // Sends the first request, changes the record to the second, sends it
    // again, then sends a fresh record set as the second: gives the two
    // bodies that must agree, and the first one.
    std::function<void(brimapi::Device &, SimSession &, std::vector<uint8_t> *first, std::vector<uint8_t> *again,
                       std::vector<uint8_t> *fresh)>
        run;
    bool requestHasFields;  // false: the header is the whole request
};

// set(record, which) fills the request fields: which 0 the first values,
// 1 the second.
template <class Record>
ResendCase Case(const char *name, std::function<void(Record &, int)> set, bool requestHasFields = true) {
    return {name,
            [set](brimapi::Device &device, SimSession &sim, std::vector<uint8_t> *first, std::vector<uint8_t> *again,
                  std::vector<uint8_t> *fresh) {
                brimapi::Request<Record> request;
                set(request.get(), 0);
                EXPECT_EQ(request.TrySend(device), BRIMAPI_S_OK);
                *first = LastSendBody(sim);
                set(request.get(), 1);
                EXPECT_EQ(request.TrySend(device), BRIMAPI_S_OK);
                *again = LastSendBody(sim);
                EXPECT_EQ(request->header.id, brimapi::Request<Record>::kId);
                EXPECT_EQ(request->header.size, sizeof(Record));

                brimapi::Request<Record> second;
                set(second.get(), 1);
                EXPECT_EQ(second.TrySend(device), BRIMAPI_S_OK);
                *fresh = LastSendBody(sim);
            },
            requestHasFields};
}

const wchar_t kFirstText[] = L"first text";
const wchar_t kSecondText[] = L"the second text";

std::vector<ResendCase> Cases() {
    return {
        Case<BRIMAPI_Msg0401>("0x401, a new number item",
                              [](BRIMAPI_Msg0401 &r, int which) {
                                  r.option = which ? 2 : 1;
                                  r.reference = which ? 7 : 5;
                                  r.number = NumberItem(which ? L"+4455" : L"0123");  // the first one is freed
                              }),
        Case<BRIMAPI_Msg0401>("0x401, the same number item again",
                              [](BRIMAPI_Msg0401 &r, int which) {
                                  r.option = which ? 3 : 1;
                                  r.reference = which ? 9 : 5;
                                  if (!which || !r.number) r.number = NumberItem(L"0123");
                              }),
        Case<BRIMAPI_Msg0402>("0x402", [](BRIMAPI_Msg0402 &r, int which) { r.reference = which ? 7 : 5; }),
        Case<BRIMAPI_Msg0403>("0x403", [](BRIMAPI_Msg0403 &r, int which) { r.reference = which ? 200 : 3; }),
        Case<BRIMAPI_Msg0404>("0x404",
                              [](BRIMAPI_Msg0404 &r, int which) {
                                  r.reference = which ? 8 : 4;
                                  r.option = which ? 1 : 0;
                              }),
        Case<BRIMAPI_Msg0405>("0x405", [](BRIMAPI_Msg0405 &, int) {}, false),
        Case<BRIMAPI_Msg0601>("0x601", [](BRIMAPI_Msg0601 &r, int which) { r.requestValue = which ? 9 : 2; }),
        Case<BRIMAPI_Msg0B01>("0xB01", [](BRIMAPI_Msg0B01 &r, int which) { r.kind = which ? 3 : 1; }),
        Case<BRIMAPI_Msg0C01>("0xC01", [](BRIMAPI_Msg0C01 &r, int which) { r.text = which ? kSecondText : kFirstText; }),
        Case<BRIMAPI_Msg0C02>("0xC02",
                              [](BRIMAPI_Msg0C02 &r, int which) {
                                  r.value = which ? 6 : 1;
                                  r.text = which ? kSecondText : kFirstText;
                              }),
        Case<BRIMAPI_Msg1001>("0x1001", [](BRIMAPI_Msg1001 &, int) {}, false),
        Case<BRIMAPI_Msg1002>("0x1002", [](BRIMAPI_Msg1002 &, int) {}, false),
    };
}

TEST(CppRequest, ASecondSendCarriesTheRequestAsSetForEveryRequestType) {
    SimSession sim;
    brimapi::Library library;
    brimapi::Device device(L"SIMDEV-0001");
    std::vector<ResendCase> cases = Cases();
    ASSERT_EQ(cases.size(), 12u);  // the eleven request types, 0x401 twice
    for (const ResendCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> first, again, fresh;
        c.run(device, sim, &first, &again, &fresh);
        ASSERT_FALSE(again.empty());
        EXPECT_EQ(again, fresh) << "the second send did not carry the record as set";
        if (c.requestHasFields) EXPECT_NE(first, again) << "the case sets no different request";
    }
}

TEST(CppRequest, FreeStillMakesTheRecordFresh) {
    SimSession sim;
    brimapi::Library library;
    brimapi::Device device(L"SIMDEV-0001");
    brimapi::Request<BRIMAPI_Msg0402> ping;
    ping->reference = 5;
    device.Send(ping);
    EXPECT_EQ(ping->reference, 5);  // the reply gives the reference back
    EXPECT_EQ(ping.Free(), BRIMAPI_S_OK);
    EXPECT_EQ(ping->reference, 0);
    EXPECT_EQ(ping->header.id, BRIMAPI_MSG_0402);
    EXPECT_EQ(ping->header.size, sizeof(BRIMAPI_Msg0402));
}

}  // namespace
