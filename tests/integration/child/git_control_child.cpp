// The control program of the worker-mode tests: the COM calls that a handle
// opened on a single-threaded-apartment thread makes, without the library.
// Each of several STA threads, round after round, starts a thread of its own
// in the multithreaded apartment (the worker) that creates the service's
// objects, registers the binding, the connection and the service interface in
// the process's global interface table and waits; the STA thread fetches a
// proxy from the table for every call (connect, subscribe, unsubscribe,
// unbind) and lets it go; then the worker revokes, unbinds and releases all
// and ends. Every thread does so at the same time as the others.
//
// Arguments: threads, milliseconds, then any of
//   oop    the out-of-process service (else the in-process one);
//   lock   one process-wide lock around every call into the table;
//   lockput the lock around registrations and revocations only;
//   lockget the lock around fetches only;
//   plain  a free-threaded object of this program instead of the service's
//          objects (the table and the marshalling alone).
// Exit code 0 when every call succeeded; a code of its own otherwise
// (kFault on a fault). Judged by its exit code and its standard error (the
// platform's heap warnings).
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "brim_sim.h"
#include "child_support.h"

namespace {

enum Failure : int {
    kOk = 0,
    kBadArguments = 10,
    kNoThread,
    kCreateFailed,
    kRegisterFailed,
    kFetchFailed,
    kCallFailed,
    kNoRounds,
};

bool g_lockTable = false;
bool g_lockPut = false;
bool g_lockGet = false;
bool g_plain = false;
CRITICAL_SECTION g_tableLock;
volatile LONG g_failedRevocations = 0;

struct TableLock {
    explicit TableLock(bool fetch) : held_(g_lockTable || (fetch ? g_lockGet : g_lockPut)) {
        if (held_) EnterCriticalSection(&g_tableLock);
    }
    ~TableLock() {
        if (held_) LeaveCriticalSection(&g_tableLock);
    }
    const bool held_;
};

// A free-threaded object that answers the three service interfaces the
// program uses, each call a success: marshalled by the standard marshaller
// through the registered type library, like the service's own objects.
class PlainObject final : public IServiceBinding, public IDeviceConnection, public IBrimService {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void **out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IServiceBinding)
            *out = static_cast<IServiceBinding *>(this);
        else if (iid == IID_IDeviceConnection)
            *out = static_cast<IDeviceConnection *>(this);
        else if (iid == IID_IBrimService)
            *out = static_cast<IBrimService *>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }
    STDMETHODIMP GetService(IUnknown **service) override {
        *service = static_cast<IServiceBinding *>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP IsBound(ULONG *bound) override {
        *bound = 1;
        return S_OK;
    }
    STDMETHODIMP Unbind() override { return S_OK; }
    STDMETHODIMP ConnectDevice(BSTR, ULONG, ULONG, ULONG, ULONG) override { return S_OK; }
    STDMETHODIMP Send(USHORT, USHORT, USHORT, USHORT, VARIANT *, VARIANT *, USHORT, ULONG) override { return S_OK; }
    STDMETHODIMP OpenResource(USHORT, USHORT, USHORT) override { return S_OK; }
    STDMETHODIMP EnableResource(USHORT) override { return S_OK; }
    STDMETHODIMP CloseResource(USHORT) override { return S_OK; }

private:
    ~PlainObject() = default;
    volatile LONG refs_ = 1;
};

struct Round {
    HANDLE ready = nullptr;
    HANDLE stop = nullptr;
    int failure = kOk;
    HRESULT code = S_OK;
    IGlobalInterfaceTable *table = nullptr;
    DWORD binding = 0, connection = 0, service = 0;
};

// The first failure and its code, kept as a round's HRESULT or a thread's
// report.
template <class Code>
void Note(int &failure, Code &code, int what, HRESULT hr) {
    if (failure == kOk) {
        failure = what;
        code = static_cast<Code>(hr);
    }
}

DWORD Register(Round &r, IUnknown *object, REFIID iid, DWORD *cookie) {
    TableLock lock(false);
    return static_cast<DWORD>(r.table->RegisterInterfaceInGlobal(object, iid, cookie));
}

HRESULT Revoke(Round &r, DWORD cookie) {
    if (cookie == 0) return S_OK;
    TableLock lock(false);
    return r.table->RevokeInterfaceFromGlobal(cookie);
}

template <class T>
HRESULT Fetch(IGlobalInterfaceTable *table, DWORD cookie, REFIID iid, T **out) {
    *out = nullptr;
    TableLock lock(true);
    return table->GetInterfaceFromGlobal(cookie, iid, reinterpret_cast<void **>(out));
}

// The worker: the service's objects in the multithreaded apartment,
// registered in the table while the STA thread uses them.
DWORD WINAPI RunWorker(void *param) {
    auto &r = *static_cast<Round *>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IServiceBinding *binding = nullptr;
    IDeviceConnection *connection = nullptr;
    IBrimService *service = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGlobalInterfaceTable, reinterpret_cast<void **>(&r.table));
    if (FAILED(hr)) Note(r.failure, r.code, kCreateFailed, hr);
    IUnknown *object = nullptr;
    if (r.failure == kOk && g_plain) {
        object = static_cast<IServiceBinding *>(new PlainObject);
    } else if (r.failure == kOk) {
        IServiceLocator *locator = nullptr;
        hr = CoCreateInstance(CLSID_ServiceLocator, nullptr,
                              CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, IID_IServiceLocator,
                              reinterpret_cast<void **>(&locator));
        if (SUCCEEDED(hr)) hr = locator->GetServiceObject(8, &object);
        if (locator) locator->Release();
        if (FAILED(hr)) Note(r.failure, r.code, kCreateFailed, hr);
    }
    if (r.failure == kOk) {
        hr = object->QueryInterface(IID_IServiceBinding, reinterpret_cast<void **>(&binding));
        if (SUCCEEDED(hr)) hr = Register(r, binding, IID_IServiceBinding, &r.binding);
        if (FAILED(hr)) Note(r.failure, r.code, kRegisterFailed, hr);
    }
    if (r.failure == kOk) {
        hr = object->QueryInterface(IID_IDeviceConnection, reinterpret_cast<void **>(&connection));
        if (SUCCEEDED(hr)) hr = Register(r, connection, IID_IDeviceConnection, &r.connection);
        if (FAILED(hr)) Note(r.failure, r.code, kRegisterFailed, hr);
    }
    if (object) object->Release();
    if (r.failure == kOk) {
        IUnknown *second = nullptr;
        hr = binding->GetService(&second);
        if (SUCCEEDED(hr)) hr = second->QueryInterface(IID_IBrimService, reinterpret_cast<void **>(&service));
        if (second) second->Release();
        if (SUCCEEDED(hr)) hr = Register(r, service, IID_IBrimService, &r.service);
        if (FAILED(hr)) Note(r.failure, r.code, kRegisterFailed, hr);
    }
    SetEvent(r.ready);
    DWORD index = 0;
    CoWaitForMultipleHandles(0, INFINITE, 1, &r.stop, &index);
    // Wine cannot release the table's marshalling of a proxy (a revocation
    // of the out-of-process service's objects fails, and the entry stays);
    // that is counted, not judged.
    const DWORD cookies[] = {r.service, r.connection, r.binding};
    for (DWORD cookie : cookies)
        if (FAILED(Revoke(r, cookie))) InterlockedIncrement(&g_failedRevocations);
    if (binding) {
        binding->Unbind();
        binding->Release();
    }
    if (connection) connection->Release();
    if (service) service->Release();
    if (r.table) r.table->Release();
    CoUninitialize();
    return 0;
}

struct Opener : child::TimedThread {};

// One handle's life as the STA thread sees it.
void OneRound(Opener &o) {
    Round r;
    r.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    r.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE worker = CreateThread(nullptr, 0, RunWorker, &r, 0, nullptr);
    if (worker == nullptr) {
        Note(o.failure, o.code, kNoThread, HRESULT_FROM_WIN32(GetLastError()));
        return;
    }
    WaitForSingleObject(r.ready, INFINITE);
    if (r.failure == kOk) {
        IGlobalInterfaceTable *table = r.table;
        IDeviceConnection *connection = nullptr;
        HRESULT hr = Fetch(table, r.connection, IID_IDeviceConnection, &connection);
        if (FAILED(hr)) Note(o.failure, o.code, kFetchFailed, hr);
        if (connection) {
            BSTR id = SysAllocString(L"SIMDEV-0001");
            hr = connection->ConnectDevice(id, 0, 0x101, 0, 0);
            SysFreeString(id);
            connection->Release();
            if (FAILED(hr)) Note(o.failure, o.code, kCallFailed, hr);
        }
        const USHORT resources[] = {0x06, 0x04, 0x0B, 0x0C, 0x10};
        for (int pass = 0; pass < 3; ++pass) {
            for (USHORT resource : resources) {
                IBrimService *service = nullptr;
                hr = Fetch(table, r.service, IID_IBrimService, &service);
                if (FAILED(hr)) {
                    Note(o.failure, o.code, kFetchFailed, hr);
                    continue;
                }
                if (pass == 0) hr = service->OpenResource(resource, 0xFFFF, 0xFFFF);
                if (pass == 1) hr = service->EnableResource(resource);
                if (pass == 2) hr = service->CloseResource(resource);
                service->Release();
                if (FAILED(hr)) Note(o.failure, o.code, kCallFailed, hr);
            }
        }
        IServiceBinding *binding = nullptr;
        hr = Fetch(table, r.binding, IID_IServiceBinding, &binding);
        if (FAILED(hr)) Note(o.failure, o.code, kFetchFailed, hr);
        if (binding) {
            binding->Unbind();  // its answer is not examined (the service may refuse it)
            binding->Release();
        }
    }
    SetEvent(r.stop);
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    CloseHandle(r.ready);
    CloseHandle(r.stop);
    if (r.failure != kOk) Note(o.failure, o.code, r.failure, r.code);
}

DWORD WINAPI RunOpener(void *param) {
    auto &o = *static_cast<Opener *>(param);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WaitForSingleObject(o.go, INFINITE);
    const DWORD start = GetTickCount();
    while (o.failure == kOk && GetTickCount() - start < o.runMs) {
        OneRound(o);
        ++o.rounds;
    }
    CoUninitialize();
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    SetUnhandledExceptionFilter(child::EndOnFault);
    if (argc < 3) return kBadArguments;
    const int threads = _wtoi(argv[1]);
    const DWORD runMs = static_cast<DWORD>(_wtoi(argv[2]));
    if (threads <= 0 || threads > 64 || runMs == 0) return kBadArguments;
    for (int i = 3; i < argc; ++i) {
        if (wcscmp(argv[i], L"oop") == 0) SetEnvironmentVariableW(L"BRIM_SIM_OUT_OF_PROCESS", L"1");
        if (wcscmp(argv[i], L"lock") == 0) g_lockTable = true;
        if (wcscmp(argv[i], L"lockput") == 0) g_lockPut = true;
        if (wcscmp(argv[i], L"lockget") == 0) g_lockGet = true;
        if (wcscmp(argv[i], L"plain") == 0) g_plain = true;
    }
    InitializeCriticalSection(&g_tableLock);
    // The process keeps its multithreaded apartment, as the library does.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    std::vector<Opener> openers(static_cast<size_t>(threads));
    const int result = child::RunTogether(openers, runMs, RunOpener, kNoThread, kNoRounds);
    std::printf("revocations refused: %ld\n", g_failedRevocations);
    std::fflush(stdout);
    return result;
}
