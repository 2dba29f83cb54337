// Integration fixture: the test's own line to the device-service simulator
// (the same device model the library talks to) and COM on the test thread.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "brim_sim.h"
#include "brim_sim_methods.h"
#include "brimapi.h"
#include "waiting.h"

namespace integration {

using Microsoft::WRL::ComPtr;

using namespace brimsim::methods;

struct LoggedCall {
    ULONG method, resource, a1, a2, a3, a4;
    std::wstring text;
    std::vector<uint8_t> body;
    LONG result;
};

class SimSession {
public:
    // Joins COM in the given model and reaches the simulator's control.
    explicit SimSession(DWORD comModel = COINIT_MULTITHREADED);
    ~SimSession();

    IBrimSimControl *control() { return control_.Get(); }
    std::vector<LoggedCall> Calls();
    std::vector<LoggedCall> Calls(ULONG method);

private:
    HRESULT com_;
    ComPtr<IBrimSimControl> control_;
    ComPtr<IUnknown> keepAlive_;
};

// A line to the simulator's control, without resetting it.
ComPtr<IBrimSimControl> ReachSimulator();

// Runs `action` on a thread of its own (in the multithreaded apartment,
// with its own line to the simulator) while a call of `method` is in
// progress in the simulator, then ends that call's delay with a Reset of
// the simulator. Set the delay (DelayCall) before the call starts.
class DuringCall {
public:
    DuringCall(ULONG method, std::function<void(IBrimSimControl *)> action);
    ~DuringCall();  // joins the thread
    // Joins the thread: true when the action ran and the call was still in
    // progress after it.
    bool Finish();

private:
    static DWORD WINAPI Run(void *self);
    ULONG method_;
    std::function<void(IBrimSimControl *)> action_;
    HANDLE thread_ = nullptr;
    bool ranInside_ = false;
};

std::vector<uint8_t> Bytes(const VARIANT &v);
void SetBytes(const std::vector<uint8_t> &bytes, VARIANT *v);

// Waits (pumping COM where the thread needs it) until `event` is signalled.
bool WaitFor(HANDLE event, DWORD timeoutMs);

constexpr wchar_t kDefaultDevice[] = L"SIMDEV-0001";
constexpr ULONG kAnyValue = kAny;  // the simulator's "any resource / message type"

// The apartment of the thread that opens a handle decides the library's
// service mode: the multithreaded apartment gives direct mode, a
// single-threaded one worker mode (whose thread must pump COM while it
// waits; WaitFor does).
enum class Apartment { Mta, Sta };
constexpr Apartment kBothApartments[] = {Apartment::Mta, Apartment::Sta};
const char *Name(Apartment apartment);
DWORD ComModel(Apartment apartment);

// Runs body on a new thread joined to the apartment, with the apartment in
// its failure traces, and waits for its end.
void RunIn(Apartment apartment, const std::function<void()> &body);

// Makes this process reach the out-of-process simulator: the in-process
// server forwards to it when the variable is set. Call before any COM
// creation of the service in the process.
void UseOutOfProcessService();

// A call of the method is in progress in the simulator: logged, its result
// still pending.
bool CallInProgress(IBrimSimControl *control, ULONG method);

// Opens the default device with any medium; the handle, or null after an
// EXPECT failure.
BRIMAPI_HANDLE OpenDefault();

// One 0x402 request on the handle, its record zeroed but for the header: the
// send's result.
BRIMAPI_RESULT SendProbe(BRIMAPI_HANDLE h);

// Ids of the running threads of this process that the library started
// (their start address lies in the library's module): the queue thread of
// each open handle and the service worker of each handle opened in an STA.
std::set<DWORD> LibraryThreads();
// Closing and terminating never wait for the library's threads: they end by
// themselves right after. True once none is left, waiting up to timeoutMs.
bool LibraryThreadsEndWithin(DWORD timeoutMs = 10000);

// Resources of the calls of one method in the log, in order.
std::vector<ULONG> Resources(const std::vector<LoggedCall> &calls);

// The tests' event owner and bounded waits (waiting.h).
using testing_support::AwaitCondition;
using testing_support::Event;
using testing_support::ReturnsWithin;

}  // namespace integration
