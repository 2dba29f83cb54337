// Integration fixture: the test's own line to the device-service simulator
// (the same device model the library talks to) and COM on the test thread.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <vector>

#include "brim_sim.h"
#include "brimapi.h"

namespace integration {

using Microsoft::WRL::ComPtr;

// Method numbers of the simulator's call log.
enum : ULONG {
    kGetVersion = 1, kGetServiceObject, kGetService, kIsBound, kUnbind, kConnectDevice,
    kSend, kOpenResource, kEnableResource, kCloseResource, kAdvise, kUnadvise,
};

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
};

std::vector<uint8_t> Bytes(const VARIANT &v);
void SetBytes(const std::vector<uint8_t> &bytes, VARIANT *v);

// Waits (pumping COM where the thread needs it) until `event` is signalled.
bool WaitFor(HANDLE event, DWORD timeoutMs);

constexpr wchar_t kDefaultDevice[] = L"SIMDEV-0001";

}  // namespace integration
