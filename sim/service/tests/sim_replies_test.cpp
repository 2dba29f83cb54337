// The device model behind Send, in-process: reply bodies checked against
// vectors written out from the message formats, and the service codes of
// requests the device does not know.
#include <olectl.h>

#include "sim_test_support.h"

using namespace simtest;

namespace {

// One request and its exact reply, both as hex text. The reply type is the request type plus one
// in each row, a relation the device insists on, as the unknown-request test shows.
struct ReplyCase {
    const char *name;
    USHORT resource, type, replyType;
    const char *request;
    const char *reply;
};

// The rows rely on the first built-in device and on a list length of one, which the test sets
// before it walks the table. Changing that device's values or the list setting changes the
// expected bytes here.
const ReplyCase kReplies[] = {
    {"0x601", 0x06, 2, 3, "00 01 00 00 00 08 09 00 00 00",
     "00 02 00 03 00 08 00 03 00 00 00 04 00 08 00 55 00 00"},
    {"0x401", 0x04, 8, 9, "00 02 00 08 00 08 07 02 00 00 00 06 00 0C 81 02 00 31 00 32 00 00",
     "00 01 00 02 00 08 07 01 00 00"},
    {"0x402", 0x04, 2, 3, "00 01 00 00 00 08 05 00 00 00", "00 01 00 02 00 08 05 01 00 00"},
    {"0x403", 0x04, 4, 5, "00 01 00 00 00 08 01 00 00 00", "00 01 00 02 00 08 01 01 00 00"},
    {"0x404", 0x04, 6, 7, "00 01 00 03 00 08 07 02 00 00", "00 01 00 02 00 08 07 01 00 00"},
    {"0x405", 0x04, 10, 11, "00 00",
     "00 01 00 15 00 24 01 00 02 00 91 00 0B 00"
     " 00 2B 00 34 00 39 00 33 00 30 00 35 00 35 00 35 00 30 00 31 00 30 00 00"},
    {"0xB01 kind 1", 0x0B, 4, 5, "00 01 00 05 00 08 00 00 00 00",
     "00 01 00 01 00 20 00 0C 00 51 00 75 00 69 00 6C 00 6C 00 6D 00 61 00 72 00 6B 00 20 00 51 00 37 00 00"},
    {"0xB01 kind 2", 0x0B, 4, 5, "00 01 00 05 00 08 01 00 00 00",
     "00 01 00 02 00 0C 07 35 33 30 31 32 30 37"},
    {"0xB01 kind 3", 0x0B, 4, 5, "00 01 00 05 00 08 02 00 00 00",
     "00 01 00 03 00 14 00 06 00 51 00 37 00 2D 00 53 00 49 00 4D 00 00"},
    {"0xB01 kind 4", 0x0B, 4, 5, "00 01 00 05 00 08 03 00 00 00",
     "00 01 00 04 00 10 00 05 00 37 00 2E 00 34 00 2E 00 31"},
    {"0xB01 kind 5", 0x0B, 4, 5, "00 01 00 05 00 08 04 00 00 00",
     "00 01 00 06 00 14 00 01 00 07 00 04 00 01 00 03 A0 A1 A2 00 00 00"},
    {"0xB01 kind 6", 0x0B, 4, 5, "00 01 00 05 00 08 05 00 00 00", "00 01 00 07 00 08 04 02 00 00"},
    {"0xB01 kind 7", 0x0B, 4, 5, "00 01 00 05 00 08 06 00 00 00", "00 01 00 08 00 08 3F 00 00 00"},
    {"0xB01 kind 8", 0x0B, 4, 5, "00 01 00 05 00 08 07 00 00 00",
     "00 01 00 09 00 24 07 EA 00 0C 00 16 00 0B"
     " 00 4E 00 65 00 74 00 77 00 6F 00 72 00 6B 00 20 00 4F 00 6E 00 65 00 00"},
    {"0xB01 kind 9", 0x0B, 4, 5, "00 01 00 05 00 08 08 00 00 00",
     "00 01 00 0A 00 20 01 06 00 01 0F A1 00 09"
     " 00 43 00 65 00 6C 00 6C 00 20 00 34 00 30 00 30 00 31 00 00"},
    {"registration", 0x0B, 0, 1, "00 01 00 FF 00 08 02 FD FE 00", "00 01 00 00 00 08 01 00 00 00"},
    {"0xC01", 0x0C, 6, 7, "00 01 00 02 00 0C 00 02 00 00 00 61 00 62", "00 01 00 00 00 08 01 00 00 00"},
    {"0xC02", 0x0C, 2, 3, "00 02 00 02 00 0C 00 01 00 00 00 61 00 00 00 03 00 08 05 00 00 00",
     "00 01 00 00 00 08 01 00 00 00"},
    {"0x1001", 0x10, 2, 3, "00 00",
     "00 02 00 00 00 08 01 00 00 00 00 03 00 4C"
     " 00 00 00 01 01 00 00 00 08 01 0C 07 EA 00 00 00 64 00 00 10 00 00 00 00 00 00 09 00 0B"
     " 00 43 00 6F 00 6E 00 74 00 61 00 63 00 74 00 20 00 31"
     " 00 2B 00 34 00 39 00 33 00 30 00 35 00 35 00 35 00 31 00 30 00 30 00 00 00"},
    {"0x1002", 0x10, 2, 3, "00 01 00 01 00 04",
     "00 02 00 00 00 08 01 00 00 00 00 03 00 44"
     " 00 00 00 01 02 00 00 00 08 01 0C 07 EA 00 00 00 64 00 00 10 00 00 00 00 00 00 06 00 0B"
     " 00 43 00 61 00 6C 00 6C 00 20 00 31"
     " 00 2B 00 34 00 39 00 33 00 30 00 35 00 35 00 35 00 31 00 30 00 30 00"},
};

}  // namespace

TEST(SimReplies, EveryRequestGetsItsReplyBody) {
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    ASSERT_EQ(OpenChain(CLSCTX_INPROC_SERVER, &chain), S_OK);
    // The 0x1001 and 0x1002 rows contain exactly one list entry, so the length is fixed rather
    // than taken from whatever an earlier test left behind.
    ASSERT_EQ(chain.control->SetListEntryCount(1), S_OK);
    for (const ReplyCase &c : kReplies) {
        // Puts the row's name into the failure message, since all rows share the same assertion
        // lines.
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> reply;
        ASSERT_EQ(SendBytes(chain.service.Get(), c.resource, c.type, c.replyType, Hex(c.request), &reply), S_OK);
        // Both sides go through the same formatter, so the way the table splits and spaces its hex
        // text does not matter.
        EXPECT_EQ(ToHex(reply), ToHex(Hex(c.reply)));
    }
}

TEST(SimReplies, ListReplyHoldsTheConfiguredEntryCount) {
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    ASSERT_EQ(OpenChain(CLSCTX_INPROC_SERVER, &chain), S_OK);
    // Zero covers the empty list, which is still a successful reply with its leading sub-block.
    for (ULONG count : {0u, 3u, 50u}) {
        SCOPED_TRACE(count);
        ASSERT_EQ(chain.control->SetListEntryCount(count), S_OK);
        std::vector<uint8_t> reply;
        ASSERT_EQ(SendBytes(chain.service.Get(), 0x10, 2, 3, Hex("00 00"), &reply), S_OK);
        ASSERT_GE(reply.size(), 2u);
        // The first two bytes hold the number of sub-blocks, high byte first. One sub-block
        // precedes the entries, so 50 entries give 00 33, which is 51.
        EXPECT_EQ((reply[0] << 8 | reply[1]), static_cast<int>(count + 1));
    }
}

TEST(SimReplies, UnknownRequestsFailWithServiceCodes) {
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    ASSERT_EQ(OpenChain(CLSCTX_INPROC_SERVER, &chain), S_OK);
    // Two codes are told apart. 0x80043604 means that no such request exists, which includes a
    // wrong reply type and a kind out of range; 0x80043603 means that the request is known but its
    // body does not hold what it must.
    struct Case {
        const char *name;
        USHORT resource, type, replyType;
        const char *request;
        // In the kind case, the reply table sends bytes 00 to 08 for kinds 1 to 9, so 0C lies
        // beyond them. The short body announces one sub-block and then ends after two more bytes.
        // The body 00 00 fails for 0x04 type 6 although other requests accept it, because this one
        // needs a sub-block.
        HRESULT code;
    } cases[] = {
        {"unknown resource", 0x05, 2, 3, "00 00", static_cast<HRESULT>(0x80043604)},
        {"unknown type", 0x06, 4, 5, "00 00", static_cast<HRESULT>(0x80043604)},
        {"reply type not type + 1", 0x06, 2, 4, "00 01 00 00 00 08 09 00 00 00", static_cast<HRESULT>(0x80043604)},
        {"0xB01 kind beyond 9", 0x0B, 4, 5, "00 01 00 05 00 08 0C 00 00 00", static_cast<HRESULT>(0x80043604)},
        {"body shorter than its count", 0x04, 2, 3, "00 01 00 00", static_cast<HRESULT>(0x80043603)},
        {"required sub-block missing", 0x04, 6, 7, "00 00", static_cast<HRESULT>(0x80043603)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> reply;
        // A non-fatal check, so one wrong code does not hide the remaining cases.
        EXPECT_EQ(SendBytes(chain.service.Get(), c.resource, c.type, c.replyType, Hex(c.request), &reply), c.code);
    }
}

// Walks one chain through its states in order: not connected, connected, resource open, enabled,
// closed, unbound. Each step depends on the one before it, so the calls cannot be rearranged
// freely.
TEST(SimReplies, ConnectionStateGuardsTheCalls) {
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    // MakeChain stops before connecting, which OpenChain would not, so the first calls meet a
    // service without a device.
    ASSERT_EQ(MakeChain(CLSCTX_INPROC_SERVER, &chain), S_OK);
    const std::vector<uint8_t> request = Hex("00 01 00 00 00 08 09 00 00 00");
    EXPECT_EQ(SendBytes(chain.service.Get(), 0x06, 2, 3, request, nullptr), static_cast<HRESULT>(0x80043601));
    EXPECT_EQ(chain.service->OpenResource(0x06, 0xFFFF, 0xFFFF), static_cast<HRESULT>(0x80043601));

    BSTR unknown = SysAllocString(L"NO-SUCH-DEVICE");
    EXPECT_EQ(chain.connection->ConnectDevice(unknown, 0, 0x101, 0, 0), static_cast<HRESULT>(0x80043609));
    SysFreeString(unknown);
    BSTR second = SysAllocString(L"SIMDEV-0002");
    // The same connection object accepts a known device after it has refused an unknown one.
    EXPECT_EQ(chain.connection->ConnectDevice(second, 1, 1, 0, 0), S_OK);
    SysFreeString(second);

    // Enabling needs an open resource, and closing one that was not opened gives the same code.
    // Opening 0x07 fails differently because the device does not have that resource at all.
    EXPECT_EQ(chain.service->EnableResource(0x06), static_cast<HRESULT>(0x80043606));
    EXPECT_EQ(chain.service->OpenResource(0x07, 0xFFFF, 0xFFFF), static_cast<HRESULT>(0x80043604));
    EXPECT_EQ(chain.service->CloseResource(0x04), static_cast<HRESULT>(0x80043606));
    EXPECT_EQ(chain.service->OpenResource(0x06, 0xFFFF, 0xFFFF), S_OK);
    EXPECT_EQ(chain.service->EnableResource(0x06), S_OK);

    // The second device answers with its own profile values.
    std::vector<uint8_t> reply;
    ASSERT_EQ(SendBytes(chain.service.Get(), 0x06, 2, 3, request, &reply), S_OK);
    // The last value is 00 28, where the first device's reply has 00 55, so an answer from the
    // wrong device would be noticed.
    EXPECT_EQ(ToHex(reply), ToHex(Hex("00 02 00 03 00 08 00 03 00 00 00 04 00 08 00 28 00 00")));

    ULONG bound = 0;
    EXPECT_EQ(chain.binding->IsBound(&bound), S_OK);
    EXPECT_EQ(bound, 1u);
    EXPECT_EQ(chain.service->CloseResource(0x06), S_OK);
    // Unbind's answer is not examined; the simulator gives E_FAIL
    // (unbindFails) after unbinding.
    EXPECT_EQ(chain.binding->Unbind(), E_FAIL);
    EXPECT_EQ(chain.binding->Unbind(), E_FAIL);  // the library unbinds twice at close
    // The query itself still succeeds after unbinding; only the flag changes.
    EXPECT_EQ(chain.binding->IsBound(&bound), S_OK);
    EXPECT_EQ(bound, 0u);
    // After unbinding, Send fails with the same code as before the first connection.
    EXPECT_EQ(SendBytes(chain.service.Get(), 0x06, 2, 3, request, nullptr), static_cast<HRESULT>(0x80043601));
}

TEST(SimReplies, LocatorHandsOutOnlyServiceEight) {
    ComScope com(COINIT_MULTITHREADED);
    ComPtr<IServiceLocator> locator;
    ASSERT_EQ(CoCreateInstance(CLSID_ServiceLocator, nullptr, kLibraryContext, IID_IServiceLocator,
                               reinterpret_cast<void **>(locator.GetAddressOf())),
              S_OK);
    ComPtr<IUnknown> object;
    EXPECT_EQ(locator->GetServiceObject(7, object.GetAddressOf()), static_cast<HRESULT>(0x80043604));
    // A refused service number must also leave the output pointer null.
    EXPECT_EQ(object.Get(), nullptr);
    ASSERT_EQ(locator->GetServiceObject(8, object.GetAddressOf()), S_OK);
    ComPtr<IServiceBinding> binding;
    ComPtr<IDeviceConnection> connection;
    ComPtr<IBrimService> notService;
    // Binding and connection are two interfaces of one object, whereas the service is a separate
    // object reached only through GetService. That is why asking this object for IBrimService has
    // to fail.
    EXPECT_EQ(object.As(&binding), S_OK);
    EXPECT_EQ(object.As(&connection), S_OK);
    EXPECT_EQ(object.As(&notService), E_NOINTERFACE);
    ComPtr<IUnknown> service;
    ASSERT_EQ(binding->GetService(service.GetAddressOf()), S_OK);
    ComPtr<IBrimService> brim;
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IBrimSimControl> control;
    EXPECT_EQ(service.As(&brim), S_OK);
    EXPECT_EQ(service.As(&container), S_OK);
    EXPECT_EQ(service.As(&control), S_OK);
    // The control interface is available from the locator as well as from the service. This query
    // replaces the pointer taken from the service, so the server information below is asked
    // through the locator.
    EXPECT_EQ(locator.As(&control), S_OK);
    ComPtr<IConnectionPoint> point;
    // The container offers no connection point for an interface that is not its event interface.
    EXPECT_EQ(container->FindConnectionPoint(IID_IServiceLocator, point.GetAddressOf()), CONNECT_E_NOCONNECTION);
    // Starts at 1, so the zero checked below must have been written by the call.
    ULONG pid = 0, outOfProcess = 1;
    ASSERT_EQ(control->GetServerInfo(&pid, &outOfProcess), S_OK);
    EXPECT_EQ(pid, GetCurrentProcessId());
    EXPECT_EQ(outOfProcess, 0u);
}
