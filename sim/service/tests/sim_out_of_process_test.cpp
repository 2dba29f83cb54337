// The out-of-process server: the same device model reached across processes
// through the typelib marshaller, shared by every client of the machine (so
// these tests hold the machine lock), ending with its last object.
#include "sim_events_scenarios.h"

using namespace simtest;

namespace {

// The library always asks for context 21; the in-process DLL forwards to the
// host when the process has BRIM_SIM_OUT_OF_PROCESS=1.
class OutOfProcessEnvironment {
public:
    // The variable belongs to the whole process, so it affects each simulator object created while
    // this guard lives. The destructor deletes it, and later tests in the same process are no
    // longer redirected.
    OutOfProcessEnvironment() { SetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", L"1"); }
    ~OutOfProcessEnvironment() { SetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", nullptr); }
};

// Returns a handle that the caller must close, or null when the query fails, the server runs in
// this process or the process cannot be opened. It has to be called while the server is alive. The
// open handle then keeps the process object available, so its exit code can be read after it has
// ended.
HANDLE OpenServerProcess(IBrimSimControl *control, ULONG *pid) {
    ULONG outOfProcess = 0;
    if (FAILED(control->GetServerInfo(pid, &outOfProcess)) || outOfProcess != 1) return nullptr;
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
}

}  // namespace

TEST(SimOutOfProcessSerial, RoundTripAndCallbacksFromMta) {
    testing_support::PrepareLocalSimulator();
    ComScope com(COINIT_MULTITHREADED);
    RoundTripAndCallbacks(CLSCTX_LOCAL_SERVER, false);
}

TEST(SimOutOfProcessSerial, RoundTripAndCallbacksFromSta) {
    testing_support::PrepareLocalSimulator();
    ComScope com(COINIT_APARTMENTTHREADED);
    RoundTripAndCallbacks(CLSCTX_LOCAL_SERVER, true);
}

TEST(SimOutOfProcessSerial, EnvironmentRoutesTheLibraryContextToTheHost) {
    testing_support::PrepareLocalSimulator();
    ComScope com(COINIT_MULTITHREADED);
    // Set before the first object is created, and declared before the chains so that it outlives
    // them.
    OutOfProcessEnvironment environment;
    Chain chain;
    // Uses the library's own context rather than CLSCTX_LOCAL_SERVER, so only the environment
    // variable can be what leads to the host.
    ASSERT_EQ(OpenChain(kLibraryContext, &chain), S_OK);
    ULONG pid = 0, outOfProcess = 0;
    ASSERT_EQ(chain.control->GetServerInfo(&pid, &outOfProcess), S_OK);
    EXPECT_EQ(outOfProcess, 1u);
    EXPECT_NE(pid, GetCurrentProcessId());

    // A second client of the same process reaches the same device model.
    Chain second;
    ASSERT_EQ(MakeChain(kLibraryContext, &second), S_OK);
    // Clears the calls that opening the chain left in the log, so that the count checked below
    // covers the Send alone.
    ASSERT_EQ(chain.control->Reset(), S_OK);
    // The failure is set through the second client and hits the first client's Send, which shows
    // that both share one device model. The second chain was never connected to a device; its
    // control interface works without that.
    ASSERT_EQ(second.control->FailCall(kSend, 0x06, kAny, static_cast<LONG>(0x80043602), 1), S_OK);
    // The option value has its top bit set and differs in each half, so a truncated or
    // sign-changed argument would show up in the recorded call.
    EXPECT_EQ(SendBytes(chain.service.Get(), 0x06, 2, 3, Hex("00 01 00 00 00 08 09 00 00 00"), nullptr, 0xA5A5F00D),
              static_cast<HRESULT>(0x80043602));
    ULONG count = 0;
    ASSERT_EQ(second.control->GetCallCount(&count), S_OK);
    // Only the Send is logged; the control calls made since the reset do not count.
    ASSERT_EQ(count, 1u);
    ULONG method, resource, a1, a2, a3, a4;
    BSTR text = nullptr;
    VARIANT body;
    LONG result = 0;
    ASSERT_EQ(second.control->GetCall(0, &method, &resource, &a1, &a2, &a3, &a4, &text, &body, &result), S_OK);
    EXPECT_EQ(method, kSend);
    // The Send option comes back as the third recorded argument.
    EXPECT_EQ(a3, 0xA5A5F00Du);
    EXPECT_EQ(ToHex(Bytes(body)), "00 01 00 00 00 08 09 00 00 00");
    EXPECT_EQ(result, static_cast<LONG>(0x80043602));
    // The string and the variant are out parameters, so the caller owns and frees both.
    SysFreeString(text);
    VariantClear(&body);
}

TEST(SimOutOfProcessSerial, MalformedRepliesCrossTheProcessBoundary) {
    testing_support::PrepareLocalSimulator();
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    ASSERT_EQ(OpenChain(CLSCTX_LOCAL_SERVER, &chain), S_OK);
    ASSERT_EQ(chain.control->Reset(), S_OK);
    for (ULONG kind = 1; kind <= 4; ++kind) {
        SCOPED_TRACE(kind);
        // One malformed reply is queued for each Send, for whichever request comes next.
        ASSERT_EQ(chain.control->QueueMalformedReply(kAny, kAny, kind), S_OK);
        VARIANT in, out;
        SetBytes(Hex("00 00"), &in);
        VariantInit(&out);
        // Calls Send directly because SendBytes would reduce the reply to bytes and hide its
        // variant type. The call itself succeeds; only the content of the reply is wrong.
        ASSERT_EQ(chain.service->Send(4, 0x10, 2, 3, &in, &out, 0, 0), S_OK);
        // Indexed by kind, which starts at 1, so the first element is only a filler. Kind 3, for
        // example, expects an array of VT_I4 where bytes belong.
        const VARTYPE expected[] = {0, VT_BSTR, VT_ARRAY | VT_UI1, VT_ARRAY | VT_I4, VT_EMPTY};
        EXPECT_EQ(V_VT(&out), expected[kind]);
        // Kind 2 has the right variant type, so its defect is that the array holds no bytes.
        if (kind == 2) EXPECT_TRUE(Bytes(out).empty());
        VariantClear(&in);
        VariantClear(&out);
    }
}

TEST(SimOutOfProcessSerial, ServerEndsWithItsLastObject) {
    testing_support::PrepareLocalSimulator();
    ComScope com(COINIT_MULTITHREADED);
    // Declared outside the block, because the wait must come after the chain and its proxies have
    // been released at the closing brace.
    HANDLE process = nullptr;
    {
        Chain chain;
        ASSERT_EQ(OpenChain(CLSCTX_LOCAL_SERVER, &chain), S_OK);
        RecordingSink sink;
        DWORD cookie = 0;
        ASSERT_EQ(AdviseSink(chain.service.Get(), &sink, &cookie), S_OK);
        ULONG pid = 0;
        // Taken while the chain still holds the server; once the process has ended, its id could
        // no longer be opened.
        process = OpenServerProcess(chain.control.Get(), &pid);
        ASSERT_NE(process, nullptr);
        ASSERT_EQ(UnadviseSink(chain.service.Get(), cookie), S_OK);
    }
    ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    // Starts at a value other than the expected 0, so a failed query cannot pass as a normal exit.
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(process);
}

TEST(SimOutOfProcessSerial, TerminatedServerFailsLaterCalls) {
    testing_support::PrepareLocalSimulator();
    ComScope com(COINIT_MULTITHREADED);
    Chain chain;
    ASSERT_EQ(OpenChain(CLSCTX_LOCAL_SERVER, &chain), S_OK);
    ULONG pid = 0;
    HANDLE process = OpenServerProcess(chain.control.Get(), &pid);
    ASSERT_NE(process, nullptr);
    // The call returns S_OK to the client even though it ends the server. The exit code 7 checked
    // below shows that the process ended through this request and not by releasing its last
    // object.
    ASSERT_EQ(chain.control->TerminateServer(7), S_OK);
    ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(process);
    // The proxy outlives its server. Waiting for the process first makes sure that this call meets
    // a dead server and not one still shutting down; the test asks for a failure but not for a
    // particular code.
    EXPECT_TRUE(FAILED(SendBytes(chain.service.Get(), 0x10, 2, 3, Hex("00 00"), nullptr)));
}
