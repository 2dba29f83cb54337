// A close (BRIMAPI_CloseHandle, or the BRIMAPI_Terminate that ends the
// handle) made on an application thread while a receiver of the handle is in
// progress returns only after that receiver has, and no receiver of the
// handle is entered after it returned. Each mode is one application:
//
//   busy close|terminate   a notification object blocks 3 s in its first
//                          call; the main thread closes, then frees the
//                          object's state at once (its pages released): a
//                          receiver still running would touch freed memory.
//   fault close|terminate  20 rounds of a notification object whose table
//                          sits on a page that faults once: the fault is held
//                          300 ms by a vectored handler, then the page is
//                          made readable again. The close starts while the
//                          fault is held, between the library's way into the
//                          receiver and the receiver's first instruction.
//   window close|terminate a UI thread (single-threaded apartment, a window)
//                          closes its handle while the receiver sends a
//                          window message to that window; the close's wait
//                          answers it.
//   window-mta close       the same from a thread with a window in the
//                          multithreaded apartment.
//
// Exit code 0 when the promise held; a fault on any thread ends the process
// with child::kFault. Run as a child process by the integration tests: a
// close that never returns shows as a child that never ends.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cwchar>

#include "brimapi.h"
#include "child_support.h"
#include "sim_session.h"

using namespace integration;

namespace {

enum Failure : int {
    kOk = 0,
    kNoSimulator = 10,
    kBadArguments,
    kOpenFailed,
    kNoDelivery,
    kCloseFailed,
    kReturnedDuringTheReceiver,
    kEnteredAfterTheClose,
    kNotEnteredOnce,
    kNoWindow,
    kMessageNotAnswered,
    kAnsweredOutsideTheClose,
    kThreadsLeft,
};

bool g_terminate = false;
volatile LONG g_closeReturned = 0;

// Ends the handle the way the mode says; the close's own result.
BRIMAPI_RESULT EndHandle(BRIMAPI_HANDLE h) {
    const BRIMAPI_RESULT r = g_terminate ? BRIMAPI_Terminate() : BRIMAPI_CloseHandle(h);
    InterlockedExchange(&g_closeReturned, 1);
    return r;
}

BRIMAPI_HANDLE OpenOne() {
    uint32_t media = BRIMAPI_MEDIA_ANY;
    BRIMAPI_HANDLE h = nullptr;
    BRIMAPI_Initialize(BRIMAPI_VERSION);
    return BRIMAPI_OpenHandle(kDefaultDevice, &media, &h) == BRIMAPI_S_OK ? h : nullptr;
}

// ---- busy: the application frees the receiver's state after the close ----

struct Listener {
    IBrimNotify object;
    HANDLE entered;
    volatile LONG calls;
    volatile LONG returned;
    volatile LONG afterClose;  // a receiver step seen after the close returned
};

void BRIMAPI_CALL BusyNotify(IBrimNotify *self, RecordHeader *) {
    auto *listener = reinterpret_cast<Listener *>(self);
    if (InterlockedIncrement(&listener->calls) != 1) {
        if (InterlockedCompareExchange(&g_closeReturned, 0, 0) != 0) InterlockedIncrement(&listener->afterClose);
        return;
    }
    SetEvent(listener->entered);
    Sleep(3000);
    // The state is touched after the wait: released memory would fault.
    if (InterlockedCompareExchange(&g_closeReturned, 0, 0) != 0) InterlockedIncrement(&listener->afterClose);
    InterlockedExchange(&listener->returned, 1);
}
void BRIMAPI_CALL Ignore(IBrimNotify *, RecordHeader *) {}
const IBrimNotifyVtbl kBusyTable = {BusyNotify, Ignore};

// Ends the process on a fault in the released pages, whoever catches it
// later (the library guards its receivers).
void *g_released = nullptr;
LONG WINAPI FaultInReleased(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *e = info->ExceptionRecord;
    if (e->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && g_released != nullptr) {
        const auto at = static_cast<uintptr_t>(e->ExceptionInformation[1]);
        const auto base = reinterpret_cast<uintptr_t>(g_released);
        if (at >= base && at < base + 4096) TerminateProcess(GetCurrentProcess(), child::kFault);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

int Busy(SimSession &sim) {
    AddVectoredExceptionHandler(1, FaultInReleased);
    auto *listener = static_cast<Listener *>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    listener->object.lpVtbl = &kBusyTable;
    listener->entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BRIMAPI_HANDLE h = OpenOne();
    if (h == nullptr) return kOpenFailed;
    BRIMAPI_RegisterNotificationIF(h, BRIMAPI_NTF_REGISTER, &listener->object);
    ULONG first = 0;
    sim.control()->EmitNumbered(0x6FF, 5, &first);
    if (WaitForSingleObject(listener->entered, 30000) != WAIT_OBJECT_0) return kNoDelivery;
    if (EndHandle(h) != BRIMAPI_S_OK) return kCloseFailed;
    const bool returned = InterlockedCompareExchange(&listener->returned, 0, 0) != 0;
    const LONG afterClose = listener->afterClose;
    const LONG calls = listener->calls;
    // What the application does next: its receiver's state goes.
    CloseHandle(listener->entered);
    g_released = listener;
    VirtualFree(listener, 0, MEM_RELEASE);
    if (!LibraryThreadsEndWithin(20000)) return kThreadsLeft;
    std::printf("busy: returned %d, calls %ld, after the close %ld\n", returned, calls, afterClose);
    if (!returned) return kReturnedDuringTheReceiver;
    if (afterClose != 0) return kEnteredAfterTheClose;
    return kOk;
}

// ---- fault: the way into the receiver held by a page that faults once ----

BYTE *g_tablePage = nullptr;
HANDLE g_faultHeld = nullptr;  // the fault is being held
HANDLE g_faultDone = nullptr;  // the page is readable again
volatile LONG g_entered = 0;
volatile LONG g_enteredAfterClose = 0;

LONG WINAPI HoldFaultOnce(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *e = info->ExceptionRecord;
    if (e->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || g_tablePage == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    const auto at = static_cast<uintptr_t>(e->ExceptionInformation[1]);
    const auto base = reinterpret_cast<uintptr_t>(g_tablePage);
    if (at < base || at >= base + 4096) return EXCEPTION_CONTINUE_SEARCH;
    SetEvent(g_faultHeld);
    Sleep(300);
    DWORD old = 0;
    VirtualProtect(g_tablePage, 4096, PAGE_READONLY, &old);
    SetEvent(g_faultDone);
    return EXCEPTION_CONTINUE_EXECUTION;
}

void BRIMAPI_CALL CountingNotify(IBrimNotify *, RecordHeader *) {
    InterlockedIncrement(&g_entered);
    if (InterlockedCompareExchange(&g_closeReturned, 0, 0) != 0) InterlockedIncrement(&g_enteredAfterClose);
}

int Fault(SimSession &sim) {
    constexpr int kRounds = 20;
    g_tablePage = static_cast<BYTE *>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    auto *table = reinterpret_cast<IBrimNotifyVtbl *>(g_tablePage);
    table->Notify = CountingNotify;
    table->NotifyServiceEvent = Ignore;
    IBrimNotify object = {table};
    g_faultHeld = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_faultDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    AddVectoredExceptionHandler(1, HoldFaultOnce);
    for (int round = 0; round < kRounds; ++round) {
        InterlockedExchange(&g_closeReturned, 0);
        InterlockedExchange(&g_entered, 0);
        ResetEvent(g_faultHeld);
        ResetEvent(g_faultDone);
        BRIMAPI_HANDLE h = OpenOne();
        if (h == nullptr) return kOpenFailed;
        // Registered while its table reads (the registration refuses one
        // that does not), then the table's page made to fault once.
        if (BRIMAPI_RegisterNotificationIF(h, BRIMAPI_NTF_REGISTER, &object) != BRIMAPI_S_OK) return kOpenFailed;
        DWORD old = 0;
        VirtualProtect(g_tablePage, 4096, PAGE_NOACCESS, &old);
        ULONG first = 0;
        sim.control()->EmitNumbered(0x6FF, 1, &first);
        if (WaitForSingleObject(g_faultHeld, 30000) != WAIT_OBJECT_0) return kNoDelivery;
        // The delivery is on its way into the receiver, held in the fault.
        if (EndHandle(h) != BRIMAPI_S_OK) return kCloseFailed;
        // A receiver entered late would be so within the fault's hold.
        if (WaitForSingleObject(g_faultDone, 30000) != WAIT_OBJECT_0) return kNoDelivery;
        if (!LibraryThreadsEndWithin(20000)) return kThreadsLeft;
        if (g_enteredAfterClose != 0) {
            std::printf("fault: round %d entered the receiver after the close returned\n", round);
            return kEnteredAfterTheClose;
        }
        if (g_entered != 1) {
            std::printf("fault: round %d entered the receiver %ld times\n", round, g_entered);
            return kNotEnteredOnce;
        }
    }
    std::printf("fault: %d rounds, every receiver entered before the close returned\n", kRounds);
    return kOk;
}

// ---- window: the receiver sends a message to the closing thread's window ----

constexpr UINT kReceiverMessage = WM_APP + 7;
HWND g_window = nullptr;
HANDLE g_receiverIn = nullptr;
volatile LONG g_inClose = 0;
volatile LONG g_answeredInClose = -1;
volatile LONG g_receiverAnswered = 0;
volatile LONG g_windowCalls = 0;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kReceiverMessage) return DefWindowProcW(window, message, wParam, lParam);
    InterlockedExchange(&g_answeredInClose, InterlockedCompareExchange(&g_inClose, 0, 0));
    return 42;
}

void BRIMAPI_CALL SendsToTheWindow(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *) {
    if (kind != BRIMAPI_NTF_MESSAGE || InterlockedIncrement(&g_windowCalls) != 1) return;
    SetEvent(g_receiverIn);
    // Waits until the UI thread is in its close (or past its bound).
    for (int i = 0; i < 3000 && InterlockedCompareExchange(&g_inClose, 0, 0) == 0; ++i) Sleep(1);
    DWORD_PTR result = 0;
    // Bounded, so a close that does not answer shows as an unanswered
    // message instead of a hang.
    if (SendMessageTimeoutW(g_window, kReceiverMessage, 0, 0, SMTO_NORMAL, 20000, &result) != 0 && result == 42)
        InterlockedExchange(&g_receiverAnswered, 1);
}

int Window(SimSession &sim) {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"ReceiverCloseChild";
    if (!RegisterClassW(&windowClass)) return kNoWindow;
    g_window = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               windowClass.hInstance, nullptr);
    if (g_window == nullptr) return kNoWindow;
    g_receiverIn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BRIMAPI_HANDLE h = OpenOne();
    if (h == nullptr) return kOpenFailed;
    BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, SendsToTheWindow);
    ULONG first = 0;
    sim.control()->EmitNumbered(0x6FF, 3, &first);
    // Not a pumping wait: the window's message comes during the close.
    if (WaitForSingleObject(g_receiverIn, 30000) != WAIT_OBJECT_0) return kNoDelivery;
    InterlockedExchange(&g_inClose, 1);
    const BRIMAPI_RESULT closed = EndHandle(h);
    InterlockedExchange(&g_inClose, 0);
    const LONG answered = g_receiverAnswered;
    std::printf("window: close 0x%08X, receiver answered %ld, answered inside the close %ld\n", closed, answered,
                g_answeredInClose);
    if (closed != BRIMAPI_S_OK) return kCloseFailed;
    if (answered == 0) return kMessageNotAnswered;
    if (g_answeredInClose != 1) return kAnsweredOutsideTheClose;
    if (!LibraryThreadsEndWithin(20000)) return kThreadsLeft;
    DestroyWindow(g_window);
    return kOk;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    SetUnhandledExceptionFilter(child::EndOnFault);
    if (argc < 3) return kBadArguments;
    g_terminate = std::wcscmp(argv[2], L"terminate") == 0;
    const bool window = std::wcscmp(argv[1], L"window") == 0;
    SimSession sim(window ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
    if (sim.control() == nullptr) return kNoSimulator;
    if (std::wcscmp(argv[1], L"busy") == 0) return Busy(sim);
    if (std::wcscmp(argv[1], L"fault") == 0) return Fault(sim);
    if (window || std::wcscmp(argv[1], L"window-mta") == 0) return Window(sim);
    return kBadArguments;
}
