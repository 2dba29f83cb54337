// The steering interface of the in-process server: failure injection,
// delays, scripted and malformed replies, the call log and the profile.
#include "sim_test_support.h"

#include <cstdio>

using namespace simtest;

namespace {

// Sent to resource 0x06 as message type 2 with reply type 3. When no rule, queued reply or loaded
// profile steps in, the tests below expect the same 18-byte answer, the one starting 00 02 00 03.
const std::vector<uint8_t> kRequest601 = Hex("00 01 00 00 00 08 09 00 00 00");

// One log entry with its own copies of text and body, so it outlives the BSTR and the VARIANT that
// GetCall hands out.
struct Call {
    ULONG method, resource, a1, a2, a3, a4;
    std::wstring text;
    std::vector<uint8_t> body;
    LONG result;
};

// Reads entries by index up to the count taken at the start. A failed count gives an empty vector
// and a failed GetCall ends the loop with the entries read so far, so check the size before
// indexing. The control calls made here add no entries of their own.
std::vector<Call> Log(IBrimSimControl *control) {
    std::vector<Call> out;
    ULONG count = 0;
    if (FAILED(control->GetCallCount(&count))) return out;
    for (ULONG i = 0; i < count; ++i) {
        Call c{};
        BSTR text = nullptr;
        VARIANT body;
        if (FAILED(control->GetCall(i, &c.method, &c.resource, &c.a1, &c.a2, &c.a3, &c.a4, &text, &body, &c.result)))
            break;
        if (text) c.text = text;
        c.body = Bytes(body);
        SysFreeString(text);
        VariantClear(&body);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

// A matching rule makes Simulator::Call skip the call's body and return the rule's code, so the
// steps check which calls a rule catches and that a refused call leaves the state alone. kAny
// matches every value of its field. The last argument is how often the rule applies; 0 keeps it in
// force until ClearFailures.
TEST(SimControl, InjectedFailuresHitTheirCallsOnly) {
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    ASSERT_EQ(MakeChain(CLSCTX_INPROC_SERVER, &chain), S_OK);
    IBrimSimControl *control = chain.control.Get();
    IBrimService *service = chain.service.Get();
    const HRESULT code = static_cast<HRESULT>(0x80043609);
    BSTR id = SysAllocString(L"SIMDEV-0001");

    ASSERT_EQ(control->FailCall(kConnectDevice, kAny, kAny, code, 1), S_OK);
    EXPECT_EQ(chain.connection->ConnectDevice(id, 0, 0x101, 0, 0), code);
    EXPECT_EQ(chain.connection->ConnectDevice(id, 0, 0x101, 0, 0), S_OK);  // once only

    // OpenResource refused for 0x04 only, every EnableResource refused.
    ASSERT_EQ(control->FailCall(kOpenResource, 0x04, kAny, code, 0), S_OK);
    // Stands beside the OpenResource rule: EnableResource is refused for each resource in the
    // loop, whether its OpenResource got S_OK or not.
    ASSERT_EQ(control->FailCall(kEnableResource, kAny, kAny, static_cast<HRESULT>(0x80043606), 0), S_OK);
    for (USHORT r : kResources) {
        SCOPED_TRACE(r);
        EXPECT_EQ(service->OpenResource(r, 0xFFFF, 0xFFFF), r == 0x04 ? code : S_OK);
        EXPECT_EQ(service->EnableResource(r), static_cast<HRESULT>(0x80043606));
    }
    ASSERT_EQ(control->ClearFailures(), S_OK);
    EXPECT_EQ(service->EnableResource(0x06), S_OK);

    // Send refused for one resource and message type.
    ASSERT_EQ(control->FailCall(kSend, 0x04, 2, static_cast<HRESULT>(0x80043603), 0), S_OK);
    // Both fields must match: 0x04 with type 2 is refused, while 0x04 with type 4 and 0x06 with
    // type 2 each differ in one field and get through.
    EXPECT_EQ(SendBytes(service, 0x04, 2, 3, Hex("00 01 00 00 00 08 05 00 00 00"), nullptr),
              static_cast<HRESULT>(0x80043603));
    EXPECT_EQ(SendBytes(service, 0x04, 4, 5, Hex("00 01 00 00 00 08 05 00 00 00"), nullptr), S_OK);
    EXPECT_EQ(SendBytes(service, 0x06, 2, 3, kRequest601, nullptr), S_OK);

    ASSERT_EQ(control->FailCall(kCloseResource, kAny, kAny, static_cast<HRESULT>(0x80200008), 1), S_OK);
    // The second close shows that the refused one did nothing. Had it closed 0x06, the next call
    // would meet a resource that is not open, which the log test below sees answered with
    // 0x80043606.
    EXPECT_EQ(service->CloseResource(0x06), static_cast<HRESULT>(0x80200008));
    EXPECT_EQ(service->CloseResource(0x06), S_OK);

    RecordingSink sink;
    DWORD cookie = 0;
    // A refused Advise must leave nothing behind: the cookie stays 0 and the service holds no
    // reference to the sink, which lives only as long as this test's stack frame.
    ASSERT_EQ(control->FailCall(kAdvise, kAny, kAny, E_OUTOFMEMORY, 1), S_OK);
    EXPECT_EQ(AdviseSink(service, &sink, &cookie), E_OUTOFMEMORY);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(sink.ForeignReferences(), 0);

    ASSERT_EQ(control->FailCall(kUnbind, kAny, kAny, E_FAIL, 1), S_OK);
    // This E_FAIL comes from the rule, before the body runs, so the binding stays bound. With the
    // unbindFails choice the same code means the opposite: Unbind has done its work.
    EXPECT_EQ(chain.binding->Unbind(), E_FAIL);
    ULONG bound = 0;
    EXPECT_EQ(chain.binding->IsBound(&bound), S_OK);
    EXPECT_EQ(bound, 1u);  // a refused call changes nothing

    // 0 is not a method number, so the rule is rejected when it is set.
    EXPECT_EQ(control->FailCall(0, kAny, kAny, E_FAIL, 1), E_INVALIDARG);
    SysFreeString(id);
}

TEST(SimControl, CallLogHoldsEveryArgument) {
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    ASSERT_EQ(MakeChain(CLSCTX_INPROC_SERVER, &chain), S_OK);
    // Comes after MakeChain so that the log starts empty here. The eight service calls that follow
    // are then entries 0 to 7 in call order, failed ones included.
    ASSERT_EQ(chain.control->Reset(), S_OK);
    BSTR id = SysAllocString(L"SIMDEV-0002");
    ASSERT_EQ(chain.connection->ConnectDevice(id, 3, 1, 0, 0), S_OK);
    SysFreeString(id);
    ASSERT_EQ(chain.service->OpenResource(0x10, 0xFFFF, 0xFFFF), S_OK);
    ASSERT_EQ(chain.service->EnableResource(0x10), S_OK);
    // The last argument has its top bit set, to show that all 32 bits reach a3 unchanged.
    ASSERT_EQ(SendBytes(chain.service.Get(), 0x10, 2, 3, Hex("00 01 00 01 00 04"), nullptr, 0xFEDCBA98), S_OK);
    // No failure rule is set here: the refusal comes from the call's own body, and its code must
    // still reach the log.
    EXPECT_EQ(chain.service->CloseResource(0x0C), static_cast<HRESULT>(0x80043606));
    RecordingSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(AdviseSink(chain.service.Get(), &sink, &cookie), S_OK);
    ASSERT_EQ(UnadviseSink(chain.service.Get(), cookie), S_OK);
    ASSERT_EQ(chain.binding->Unbind(), E_FAIL);  // it unbinds, and answers as the contract lets it (unbindFails)

    const std::vector<Call> log = Log(chain.control.Get());
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[0].method, kConnectDevice);
    EXPECT_EQ(log[0].text, L"SIMDEV-0002");
    EXPECT_EQ(log[0].a1, 3u);
    EXPECT_EQ(log[0].a2, 1u);
    EXPECT_EQ(log[0].result, S_OK);
    EXPECT_EQ(log[1].method, kOpenResource);
    EXPECT_EQ(log[1].resource, 0x10u);
    EXPECT_EQ(log[1].a1, 0xFFFFu);
    EXPECT_EQ(log[1].a2, 0xFFFFu);
    EXPECT_EQ(log[2].method, kEnableResource);
    EXPECT_EQ(log[3].method, kSend);
    EXPECT_EQ(log[3].resource, 0x10u);
    EXPECT_EQ(log[3].a1, 2u);
    EXPECT_EQ(log[3].a2, 3u);
    EXPECT_EQ(log[3].a3, 0xFEDCBA98u);
    // This is 0x00040000: 4 in the upper 16 bits, zero in the lower.
    EXPECT_EQ(log[3].a4, 4u << 16);
    EXPECT_EQ(ToHex(log[3].body), "00 01 00 01 00 04");
    EXPECT_EQ(log[4].method, kCloseResource);
    EXPECT_EQ(log[4].resource, 0x0Cu);
    EXPECT_EQ(log[4].result, static_cast<LONG>(0x80043606));
    EXPECT_EQ(log[5].method, kAdvise);
    // The entry is made before the body of Advise runs, when no cookie exists yet; AmendLog puts
    // it into a1 later.
    EXPECT_EQ(log[5].a1, cookie);
    EXPECT_EQ(log[6].method, kUnadvise);
    EXPECT_EQ(log[6].a1, cookie);
    EXPECT_EQ(log[7].method, kUnbind);

    ASSERT_EQ(chain.control->ClearCallLog(), S_OK);
    EXPECT_TRUE(Log(chain.control.Get()).empty());
}

// A Send takes a queued reply only if its resource and message type fit, and a taken reply is
// gone. The queue holds one for 0x06 type 2, then a wildcard. The Send to 0x10 passes over the
// first and takes the wildcard, the next Send to 0x06 takes the first, and the third finds the
// queue empty and gets the ordinary answer.
TEST(SimControl, ScriptedAndMalformedRepliesComeInOrder) {
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    ASSERT_EQ(OpenChain(CLSCTX_INPROC_SERVER, &chain), S_OK);
    VARIANT scripted;
    SetBytes(Hex("00 01 00 0B 00 08 01 02 03 04"), &scripted);
    ASSERT_EQ(chain.control->QueueReply(0x06, 2, &scripted), S_OK);
    // The queue must hold its own copy by now, since this array is destroyed before a Send asks
    // for it.
    VariantClear(&scripted);
    ASSERT_EQ(chain.control->QueueMalformedReply(kAny, kAny, 2), S_OK);
    // A refused kind queues nothing, or the third Send below would not get the ordinary answer.
    ASSERT_EQ(chain.control->QueueMalformedReply(kAny, kAny, 9), E_INVALIDARG);

    std::vector<uint8_t> reply;
    // A scripted reply waits for its own message: this Send takes the empty array.
    ASSERT_EQ(SendBytes(chain.service.Get(), 0x10, 2, 3, Hex("00 00"), &reply), S_OK);
    EXPECT_TRUE(reply.empty());
    ASSERT_EQ(SendBytes(chain.service.Get(), 0x06, 2, 3, kRequest601, &reply), S_OK);
    EXPECT_EQ(ToHex(reply), "00 01 00 0B 00 08 01 02 03 04");
    ASSERT_EQ(SendBytes(chain.service.Get(), 0x06, 2, 3, kRequest601, &reply), S_OK);
    EXPECT_EQ(ToHex(reply), "00 02 00 03 00 08 00 03 00 00 00 04 00 08 00 55 00 00");

    // Pairs each kind with the VARIANT type it puts into the reply; elementSize 0 marks types
    // without an array. Kind 5 is labelled as bytes but has 4-byte elements, so its type alone
    // does not reveal the fault.
    struct Case {
        ULONG kind;
        VARTYPE vt;
        ULONG elementSize;
    } cases[] = {{1, VT_BSTR, 0}, {3, VT_ARRAY | VT_I4, 4}, {4, VT_EMPTY, 0}, {5, VT_ARRAY | VT_UI1, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_EQ(chain.control->QueueMalformedReply(kAny, kAny, c.kind), S_OK);
        VARIANT in, out;
        SetBytes(kRequest601, &in);
        VariantInit(&out);
        // Called directly rather than through SendBytes, so that the raw VARIANT can be examined.
        // The call still answers S_OK: a caller learns of the bad reply only by looking at it.
        ASSERT_EQ(chain.service->Send(4, 0x06, 2, 3, &in, &out, 0, 0), S_OK);
        EXPECT_EQ(V_VT(&out), c.vt);
        // V_ARRAY reads a union member that is meaningful only for VT_ARRAY types, hence the
        // guard.
        if (c.elementSize) EXPECT_EQ(SafeArrayGetElemsize(V_ARRAY(&out)), c.elementSize);
        VariantClear(&in);
        if (c.kind == 5) V_VT(&out) = VT_ARRAY | VT_I4;  // cleared by its real element type
        VariantClear(&out);
    }
}

// The delay is 600000 ms, ten minutes, while the wait below allows 30 seconds, so the Send cannot
// sit its delay out. Nothing orders Reset against the thread's Send: it may come before the call
// or during the delay, and the expected result is the same.
TEST(SimControl, ResetCutsADelayedCallShort) {
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    ASSERT_EQ(OpenChain(CLSCTX_INPROC_SERVER, &chain), S_OK);
    ASSERT_EQ(chain.control->DelayCall(kSend, 600000), S_OK);
    // The thread fills this in and the test reads the results only after the thread has ended, so
    // no lock is needed.
    struct Context {
        IBrimService *service;
        HRESULT hr;
        std::vector<uint8_t> reply;
    } context{chain.service.Get(), E_PENDING, {}};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void *p) -> DWORD {
            auto *c = static_cast<Context *>(p);
            // Joins the multithreaded apartment that the test's thread is in, so the service
            // pointer can be used here without marshalling.
            ComScope com(COINIT_MULTITHREADED);
            c->hr = SendBytes(c->service, 0x06, 2, 3, kRequest601, &c->reply);
            return 0;
        },
        &context, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(chain.control->Reset(), S_OK);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // A delay cut short is no failure: the call goes on to its body and returns the ordinary
    // reply.
    EXPECT_EQ(context.hr, S_OK);
    EXPECT_EQ(ToHex(context.reply), "00 02 00 03 00 08 00 03 00 00 00 04 00 08 00 55 00 00");
}

TEST(SimControl, ProfileComesFromTheEnvironmentOrLoadProfile) {
    wchar_t dir[MAX_PATH], path[MAX_PATH], broken[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"sim", 0, path);
    GetTempFileNameW(dir, L"sim", 0, broken);
    // The numbers return in the reply checked below, high byte first: 513 is 0x0201 and gives 02
    // 01, 1027 is 0x0403 and gives 04 03, where the built-in device gives 00 03 and 00 55.
    const char profile[] =
        "{ \"devices\": [ { \"id\": \"PHONE-9\", \"serial\": \"ignored\",\n"
        "  \"service\": { \"status\": { \"first\": 513, \"second\": 1027 }, \"listEntries\": 2 } } ],\n"
        "  \"other\": { \"ignored\": true } }";
    FILE *f = _wfopen(path, L"wb");
    ASSERT_NE(f, nullptr);
    // The - 1 keeps the terminating null out of the file.
    fwrite(profile, 1, sizeof(profile) - 1, f);
    fclose(f);
    f = _wfopen(broken, L"wb");
    ASSERT_NE(f, nullptr);
    // Ends inside the devices array, so that LoadProfile has to answer ERROR_INVALID_DATA.
    fputs("{ \"devices\": [ ", f);
    fclose(f);

    // The device model reads the variable when it is made (first use in the
    // process) and on every Reset or LoadProfile of an empty path.
    SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", path);
    ComScope com(COINIT_MULTITHREADED);
    {
        // An earlier test in this process may already have made the model, so Reset is needed to
        // have the variable read. Releasing the control object afterwards loses nothing, as the
        // profile belongs to the process-wide Simulator.
        ComPtr<IBrimSimControl> control;
        ASSERT_EQ(CoCreateInstance(CLSID_ServiceLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IBrimSimControl,
                                   reinterpret_cast<void **>(control.GetAddressOf())),
                  S_OK);
        ASSERT_EQ(control->Reset(), S_OK);
    }
    Chain chain;
    ASSERT_EQ(OpenChain(CLSCTX_INPROC_SERVER, &chain, L"PHONE-9"), S_OK);
    std::vector<uint8_t> reply;
    ASSERT_EQ(SendBytes(chain.service.Get(), 0x06, 2, 3, kRequest601, &reply), S_OK);
    EXPECT_EQ(ToHex(reply), "00 02 00 03 00 08 02 01 00 00 00 04 00 08 04 03 00 00");

    BSTR bad = SysAllocString(broken);
    EXPECT_EQ(chain.control->LoadProfile(bad), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    SysFreeString(bad);
    BSTR missing = SysAllocString(L"C:\\no\\such\\profile.json");
    EXPECT_TRUE(FAILED(chain.control->LoadProfile(missing)));
    SysFreeString(missing);

    // Without the variable the built-in devices come back.
    SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", nullptr);
    BSTR usual = SysAllocString(L"");
    ASSERT_EQ(chain.control->LoadProfile(usual), S_OK);
    SysFreeString(usual);
    Chain second;
    ASSERT_EQ(MakeChain(CLSCTX_INPROC_SERVER, &second), S_OK);
    BSTR old = SysAllocString(L"PHONE-9");
    BSTR builtIn = SysAllocString(L"simdev-0001");
    // Loading replaces the device list, so PHONE-9 is unknown again. The lower-case id still finds
    // SIMDEV-0001: ids match without regard to case.
    EXPECT_EQ(second.connection->ConnectDevice(old, 0, 1, 0, 0), static_cast<HRESULT>(0x80043609));
    EXPECT_EQ(second.connection->ConnectDevice(builtIn, 0, 1, 0, 0), S_OK);
    SysFreeString(old);
    SysFreeString(builtIn);
    DeleteFileW(path);
    DeleteFileW(broken);
}

// The choices the service's contract leaves open: harsh by default, each
// one selectable by the profile's "contract" block.
TEST(SimControl, ContractChoicesAreHarshUnlessTheProfileSaysOtherwise) {
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"sim", 0, path);
    const char profile[] =
        "{ \"devices\": [ { \"id\": \"SIMDEV-0001\" } ],\n"
        "  \"contract\": { \"replyOnFailure\": false, \"unbindFails\": false } }";
    FILE *f = _wfopen(path, L"wb");
    ASSERT_NE(f, nullptr);
    fwrite(profile, 1, sizeof(profile) - 1, f);
    fclose(f);
    ComScope com(COINIT_MULTITHREADED);
    struct Case {
        const wchar_t *profile;  // empty: the built-in one
        VARTYPE replyOnFailure;
        HRESULT unbind;
    } cases[] = {{L"", VT_ARRAY | VT_UI1, E_FAIL}, {path, VT_EMPTY, S_OK}};
    for (const Case &c : cases) {
        Chain chain;
        ASSERT_EQ(OpenChain(CLSCTX_INPROC_SERVER, &chain), S_OK);
        BSTR name = SysAllocString(c.profile);
        ASSERT_EQ(chain.control->LoadProfile(name), S_OK);
        SysFreeString(name);
        // replyOnFailure shows only on a Send that fails, so one failure is forced.
        ASSERT_EQ(chain.control->FailCall(kSend, kAny, kAny, E_FAIL, 1), S_OK);
        VARIANT request, reply;
        VariantInit(&request);
        VariantInit(&reply);
        SetBytes(kRequest601, &request);
        EXPECT_EQ(chain.service->Send(4, 0x06, 2, 3, &request, &reply, 0, 0), E_FAIL);
        // With the default choice a byte array comes back beside the failure code, so a caller has
        // to clear the reply whatever Send returned.
        EXPECT_EQ(V_VT(&reply), c.replyOnFailure);
        VariantClear(&request);
        VariantClear(&reply);
        // No rule covers Unbind here; the answer comes from the unbindFails choice alone.
        EXPECT_EQ(chain.binding->Unbind(), c.unbind);
    }
    // The built-in profile again for the tests after this one.
    Chain chain;
    if (OpenChain(CLSCTX_INPROC_SERVER, &chain) == S_OK) {
        BSTR usual = SysAllocString(L"");
        chain.control->LoadProfile(usual);
        SysFreeString(usual);
    }
    DeleteFileW(path);
}
