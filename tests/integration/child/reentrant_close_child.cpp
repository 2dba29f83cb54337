// A UI thread closes its handle from inside a call on that handle. The
// thread is in a single-threaded apartment (so its handle is served in worker
// mode) and has a window; it is inside BRIMAPI_SendMessage of a send the
// simulator holds for two seconds when another thread sends a window message
// to it. COM's wait inside the call dispatches the message, and the window
// procedure closes the handle. The close must not wait for the call its own
// thread is in. Exit code 0 when it returned within its bound while the send
// was in flight and the handle is gone. Its result is not judged: a window
// message sent from another thread is an input-synchronous call, inside which
// COM lets no outgoing call through, so the close's calls to the service fail
// (RPC_E_CANTCALLOUT_ININPUTSYNCCALL) and it reports that. Run as a child
// process by the integration tests: a close that hangs shows as a child that
// never ends.
#include <windows.h>
#include <objbase.h>

#include <cstdio>

#include "brimapi.h"
#include "sim_session.h"

using namespace integration;

namespace {

constexpr UINT kCloseMessage = WM_APP + 1;
constexpr DWORD kSendHeldMs = 2000;
// Far above what the close needs (the held send, then its own few calls to
// the service), and below the 30 s of a close that waits for its own call.
constexpr DWORD kCloseBoundMs = 20000;

enum Failure : int {
    kOk = 0,
    kNoSimulator = 10,
    kNoWindow,
    kOpenFailed,
    kNotWorkerMode,
    kNotInsideTheSend,
    kCloseWaitedForItself,
    kHandleStillOpen,
};

BRIMAPI_HANDLE g_handle = nullptr;
volatile LONG g_inSend = 0;
bool g_closedInsideTheSend = false;
BRIMAPI_RESULT g_closed = 0xFFFFFFFF;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kCloseMessage) return DefWindowProcW(window, message, wParam, lParam);
    g_closedInsideTheSend = InterlockedCompareExchange(&g_inSend, 0, 0) == 1;
    g_closed = BRIMAPI_CloseHandle(g_handle);
    return 1;
}

BRIMAPI_RESULT SendProbe() {
    BRIMAPI_Msg0402 request = {{sizeof request, BRIMAPI_MSG_0402}, 1, 0};
    return BRIMAPI_SendMessage(g_handle, &request, 0);
}

int Run() {
    SimSession sim(COINIT_APARTMENTTHREADED);
    if (sim.control() == nullptr) return kNoSimulator;
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"ReentrantCloseChild";
    if (!RegisterClassW(&windowClass)) return kNoWindow;
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  windowClass.hInstance, nullptr);
    if (window == nullptr) return kNoWindow;

    g_handle = OpenDefault();
    if (g_handle == nullptr) return kOpenFailed;
    // Worker mode: the handle's service worker runs beside its queue thread.
    if (LibraryThreads().size() != 2) return kNotWorkerMode;

    sim.control()->DelayCall(kSend, kSendHeldMs);
    bool answered = false;
    DuringCall during(kSend, [&](IBrimSimControl *) {
        DWORD_PTR result = 0;
        answered = SendMessageTimeoutW(window, kCloseMessage, 0, 0, SMTO_NORMAL, kCloseBoundMs, &result) != 0;
    });
    InterlockedExchange(&g_inSend, 1);
    const BRIMAPI_RESULT sent = SendProbe();
    InterlockedExchange(&g_inSend, 0);
    during.Finish();
    std::printf("send 0x%08X, close 0x%08X, inside the send %d, answered %d\n", sent, g_closed,
                g_closedInsideTheSend, answered);
    if (g_closed == 0xFFFFFFFF || !g_closedInsideTheSend) return kNotInsideTheSend;
    if (!answered) return kCloseWaitedForItself;
    if (SendProbe() != BRIMAPI_E_INVALID_HANDLE) return kHandleStillOpen;
    DestroyWindow(window);
    return kOk;
}

}  // namespace

int wmain() { return Run(); }
