// The device service's process killed hard (TerminateProcess, no shutdown of
// its own) while a handle is open:
//   service_death_child SCENARIO MODE
// SCENARIO: idle, send (inside a send the service holds), register (inside
// the registration's call), delivery (while a receiver runs, with more
// indications handed over and still queued). MODE: direct (the handle
// opened on a thread of the multithreaded apartment) or worker (on a
// single-threaded-apartment thread).
// Every call made after the death, and the one it interrupts, must return
// within kCallBoundMs with the code the troubleshooting guide documents;
// the queued indications are delivered; close and termination return; a
// new open works once the service is started again; the process ends by
// itself. Exit code 0 then, another code saying what failed (printed too).
// A call that does not return ends the process with kHung.
#include <windows.h>
#include <objbase.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "brimapi.h"
#include "brimapi_results.h"
#include "child_support.h"
#include "sim_session.h"

using namespace integration;

namespace {

// Far above what a call against a dead process takes (milliseconds: the
// platform reports the broken connection at once), far below a time-out.
constexpr DWORD kCallBoundMs = 10000;
constexpr ULONG kQueued = 5;  // indications handed over before the death

enum Failure : int {
    kOk = 0,
    kUsage = 2,
    kNoSimulator = 10,
    kNotOutOfProcess,
    kOpenFailed,
    kKillFailed,
    kNotInsideTheCall,
    kWrongCode,
    kNotDelivered,
    kNoNewOpen,
    kHung = 0x4E6,
};

// Runs the call on this thread; a watchdog ends the process with kHung when
// it does not return within the bound.
BRIMAPI_RESULT Bounded(const char *what, const std::function<BRIMAPI_RESULT()> &call) {
    struct Watch {
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const char *what;
    } watch;
    watch.what = what;
    HANDLE dog = CreateThread(
        nullptr, 0,
        [](void *p) -> DWORD {
            auto *w = static_cast<Watch *>(p);
            if (WaitForSingleObject(w->done, kCallBoundMs) != WAIT_OBJECT_0) {
                std::printf("%s did not return within %lu ms\n", w->what, kCallBoundMs);
                std::fflush(stdout);
                TerminateProcess(GetCurrentProcess(), kHung);
            }
            return 0;
        },
        &watch, 0, nullptr);
    const ULONGLONG start = GetTickCount64();
    const BRIMAPI_RESULT r = call();
    const ULONGLONG took = GetTickCount64() - start;
    SetEvent(watch.done);
    WaitForSingleObject(dog, INFINITE);
    CloseHandle(dog);
    CloseHandle(watch.done);
    std::printf("%-22s 0x%08X (%llu ms)\n", what, r, took);
    return r;
}

bool EndProcess(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!process) return false;
    const bool killed = TerminateProcess(process, 0xDEAD) && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return killed;
}

// Windows' RPC service forgets the class registrations of a process that
// died; Wine's keeps them, and every later activation of the class fails
// with RPC_S_SERVER_UNAVAILABLE. Under Wine the child ends that service
// too (it starts again with the next activation), so that the suite's
// later tests, and this child's new open, find the service as a machine
// would after such a death.
void ForgetTheDeadServer() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, L"rpcss.exe") == 0) EndProcess(entry.th32ProcessID);
    CloseHandle(snapshot);
}

bool KillProcess(DWORD pid) {
    const bool killed = EndProcess(pid);
    ForgetTheDeadServer();
    return killed;
}

// Kills the service's process from a thread of its own once a call of
// `method` is in progress there.
class KillDuring {
public:
    KillDuring(ULONG method, DWORD pid) : method_(method), pid_(pid) {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~KillDuring() { Join(); }
    // True when the kill came while the call was in progress.
    bool Join() {
        if (thread_) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = nullptr;
        }
        return killedInside_;
    }

private:
    static DWORD WINAPI Run(void *p) {
        auto *self = static_cast<KillDuring *>(p);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            ComPtr<IBrimSimControl> control = ReachSimulator();
            bool started = false;
            for (int i = 0; control && i < 5000 && !started; ++i) {
                started = CallInProgress(control.Get(), self->method_);
                if (!started) Sleep(2);
            }
            self->killedInside_ = started && KillProcess(self->pid_);
        }
        CoUninitialize();
        return 0;
    }
    ULONG method_;
    DWORD pid_;
    HANDLE thread_ = nullptr;
    bool killedInside_ = false;
};

// What an application meets from a service whose process is gone: COM's
// codes for a broken connection, as brimapi_results.h names them. A send
// reports them translated (a service code outside the translation table is
// BRIMAPI_E_UNEXPECTED), the registration of indication types and the close
// the service's own code.
bool IsDeadServiceCode(BRIMAPI_RESULT r) { return BRIMAPI_IsServiceGone(r) != 0; }

// The service's own code in both modes is what the handle's calls report.
// One failure, one code: worker mode passes the service's code on as direct
// mode does.
bool IsServiceCodeInMode(BRIMAPI_RESULT r, bool worker) {
    if (IsDeadServiceCode(r)) return true;
    std::printf("  (%s mode: 0x%08lX in place of the service's code)\n", worker ? "worker" : "direct",
                static_cast<unsigned long>(r));
    return false;
}

std::atomic<long> g_delivered{0};
HANDLE g_entered = nullptr;
HANDLE g_release = nullptr;

void BRIMAPI_CALL Receiver(BRIMAPI_HANDLE, uint32_t kind, RecordHeader *record) {
    if (kind != BRIMAPI_NTF_MESSAGE || !record || record->id != BRIMAPI_MSG_04FE) return;
    if (g_delivered.fetch_add(1) == 0) {
        SetEvent(g_entered);
        WaitForSingleObject(g_release, INFINITE);
    }
}

int Run(const std::wstring &scenario, bool worker) {
    UseOutOfProcessService();
    SimSession sim(worker ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
    if (!sim.control()) return kNoSimulator;
    ULONG pid = 0, outOfProcess = 0;
    if (FAILED(sim.control()->GetServerInfo(&pid, &outOfProcess)) || !outOfProcess) return kNotOutOfProcess;
    g_entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    BRIMAPI_HANDLE h = OpenDefault();
    if (!h) return kOpenFailed;
    if (BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_REGISTER, Receiver) != BRIMAPI_S_OK) return kOpenFailed;

    int failure = kOk;
    auto expect = [&](bool ok, const char *what) {
        if (!ok && failure == kOk) {
            std::printf("unexpected: %s\n", what);
            failure = kWrongCode;
        }
    };

    if (scenario == L"idle") {
        if (!KillProcess(pid)) return kKillFailed;
    } else if (scenario == L"send") {
        sim.control()->DelayCall(kSend, 60000);
        KillDuring kill(kSend, pid);
        const BRIMAPI_RESULT r = Bounded("send in flight", [&] { return SendProbe(h); });
        if (!kill.Join()) return kNotInsideTheCall;
        expect(r == BRIMAPI_E_UNEXPECTED, "the send in flight: BRIMAPI_E_UNEXPECTED");
    } else if (scenario == L"register") {
        sim.control()->DelayCall(kSend, 60000);
        KillDuring kill(kSend, pid);
        const BRIMAPI_RESULT r = Bounded("registration in flight", [&] {
            return BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, BRIMAPI_MSG_0BFD);
        });
        if (!kill.Join()) return kNotInsideTheCall;
        expect(IsDeadServiceCode(r), "the registration in flight: the platform's code for a broken connection");
    } else if (scenario == L"delivery") {
        ULONG first = 0;
        if (FAILED(sim.control()->EmitNumbered(BRIMAPI_MSG_04FE, kQueued, &first)) ||
            FAILED(sim.control()->WaitIdle(10000)))
            return kNoSimulator;
        if (WaitForSingleObject(g_entered, 10000) != WAIT_OBJECT_0) return kNotDelivered;
        if (!KillProcess(pid)) return kKillFailed;
        SetEvent(g_release);
        // Everything handed over before the death is delivered.
        for (int i = 0; i < 1000 && g_delivered.load() < static_cast<long>(kQueued); ++i) Sleep(10);
        std::printf("delivered %ld of %lu\n", g_delivered.load(), kQueued);
        if (g_delivered.load() != static_cast<long>(kQueued)) return kNotDelivered;
    } else {
        return kUsage;
    }
    SetEvent(g_release);

    // After the death: every call returns at once with its documented code.
    expect(Bounded("send", [&] { return SendProbe(h); }) == BRIMAPI_E_UNEXPECTED, "a send: BRIMAPI_E_UNEXPECTED");
    expect(IsServiceCodeInMode(Bounded("registration", [&] {
               return BRIMAPI_RegisterNotification(h, BRIMAPI_NTF_REGISTER, BRIMAPI_MSG_0BFE);
           }), worker),
           "a registration: the platform's code");
    // Registering receivers touches no service: it works as before.
    expect(Bounded("callback registration",
                   [&] { return BRIMAPI_RegisterNotificationCB(h, BRIMAPI_NTF_UNREGISTER, Receiver); }) ==
               BRIMAPI_S_OK,
           "a receiver's registration: BRIMAPI_S_OK");
    const BRIMAPI_RESULT closed = Bounded("close", [&] { return BRIMAPI_CloseHandle(h); });
    // The close reports what the dead service's connection answered, in both
    // modes; success where the close sequence met nothing to report.
    expect(closed == BRIMAPI_S_OK || IsServiceCodeInMode(closed, worker), "the close: the service's code or success");
    expect(Bounded("send after the close", [&] { return SendProbe(h); }) == BRIMAPI_E_INVALID_HANDLE,
           "the closed handle: BRIMAPI_E_INVALID_HANDLE");

    // The service comes back with the next activation: a new open works.
    BRIMAPI_HANDLE again = nullptr;
    Bounded("open again", [&] {
        again = OpenDefault();
        return again ? BRIMAPI_S_OK : BRIMAPI_E_UNEXPECTED;
    });
    if (!again && failure == kOk) failure = kNoNewOpen;
    if (again) {
        expect(Bounded("send on the new handle", [&] { return SendProbe(again); }) == BRIMAPI_S_OK,
               "a send on the new handle: BRIMAPI_S_OK");
        expect(Bounded("close the new handle", [&] { return BRIMAPI_CloseHandle(again); }) == BRIMAPI_S_OK,
               "the new handle's close: BRIMAPI_S_OK");
    }
    Bounded("terminate", [] { return BRIMAPI_Terminate(); });
    CloseHandle(g_entered);
    CloseHandle(g_release);
    return failure;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    SetUnhandledExceptionFilter(child::EndOnFault);
    if (argc != 3) return kUsage;
    const std::wstring mode = argv[2];
    if (mode != L"direct" && mode != L"worker") return kUsage;
    const int code = Run(argv[1], mode == L"worker");
    std::printf("exit %d\n", code);
    std::fflush(stdout);
    return code;
}
