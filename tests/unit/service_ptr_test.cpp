// The service pointer against the in-test device service: the mode chosen by
// the opening thread's apartment, the calls of open and close, the media
// mapping, and the failures of creation and of the table.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/guard.h"
#include "service/service_ptr.h"
#include "import_redirect.h"
#include "service_fake.h"
#include "waiting.h"

namespace {

using brim::CServiceRef;
using brim::Guarded;
using fake_service::Fake;

using ServicePtr = brim::CServicePtr;

// An empty or released holder answers kUnexpected. In an STA, kNotAvailable stands in for whatever
// error stopped the creation. kInvalidPointer answers a null sink, and an Unadvise with no sink
// advised.
constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x80100010u);
constexpr HRESULT kNotAvailable = static_cast<HRESULT>(0x80100002u);
constexpr HRESULT kInvalidPointer = static_cast<HRESULT>(0x80100012u);

enum class Apartment { None, Mta, Sta };

const char *Name(Apartment a) { return a == Apartment::None ? "no apartment" : a == Apartment::Mta ? "MTA" : "STA"; }

// Runs body on a new thread that first joins the given apartment (and leaves
// it afterwards).
void OnThread(Apartment apartment, const std::function<void()> &body) {
    // The body and the locals it captures stay on the caller's stack, so the function waits for
    // the thread before it returns.
    struct Context {
        Apartment apartment;
        const std::function<void()> *body;
    } context{apartment, &body};
    // The lambda captures nothing, because only then does it convert to the plain function pointer
    // CreateThread takes; its input comes through the void pointer.
    auto thunk = [](void *p) -> DWORD {
        auto &c = *static_cast<Context *>(p);
        // Starting from a failure value means a thread asked for no apartment skips
        // CoUninitialize. S_FALSE counts as success here, since COM wants that join balanced too.
        HRESULT joined = E_FAIL;
        if (c.apartment == Apartment::Mta) joined = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (c.apartment == Apartment::Sta) joined = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        (*c.body)();
        if (SUCCEEDED(joined)) ::CoUninitialize();
        return 0;
    };
    brim::UniqueHandle thread(::CreateThread(nullptr, 0, thunk, &context, 0, nullptr));
    // A fatal assertion returns from this function only, so the calling test carries on with its
    // next statement.
    ASSERT_TRUE(thread);
    ASSERT_EQ(::WaitForSingleObject(thread.get(), 60000), WAIT_OBJECT_0);
}

// Explicitly in an apartment (not only an implicit member of the MTA).
bool InApartment() {
    APTTYPE type;
    // A thread that has not joined COM still gets S_OK while another thread keeps the MTA alive,
    // and only the qualifier tells the two apart. Without that check the worker or a neighbouring
    // test could make a bare thread look joined.
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    return ::CoGetApartmentType(&type, &qualifier) == S_OK && qualifier != APTTYPEQUALIFIER_IMPLICIT_MTA;
}

// One whole connection as the control object drives it, with the checks
// common to both modes.
void OpenUseAndClose(ServicePtr &service, fake_service::EventSink &sink) {
    // Media 2 matters to the worker-mode test, which reads index 0 and flags 1 back after this
    // function returns.
    EXPECT_EQ(service.Connect(L"dev-1", 2), S_OK);
    EXPECT_EQ(Fake().deviceId, L"dev-1");
    EXPECT_EQ(service.Advise(&sink), S_OK);
    // The fake holds the very pointer that was passed, not a proxy for it, in both modes. In
    // worker mode this works because the advise is made on the worker, in the service object's own
    // apartment.
    EXPECT_EQ(Fake().sink, static_cast<IBrimServiceEvents *>(&sink));

    // Acquire and the holder's arrow report failure by exception, which Guarded turns into an
    // HRESULT. The temporary holder lives to the end of the full expression, so a fetched pointer
    // stays valid during the call.
    EXPECT_EQ(Guarded([&] { return service.Acquire()->OpenResource(0x0B, 0xFFFF, 0xFFFF); }), S_OK);
    EXPECT_EQ(Fake().lastResource, 0x0B);

    EXPECT_EQ(service.Unadvise(), S_OK);
    EXPECT_EQ(Fake().sink, nullptr);
    EXPECT_EQ(service.Disconnect(), S_OK);
    // The exact counts 1 and 2 need unbindCalls to be zero on entry. Disconnect unbinds once, and
    // Destroy unbinds again even though the connection is already closed.
    EXPECT_EQ(Fake().unbindCalls, 1);
    EXPECT_EQ(service.Destroy(), S_OK);
    EXPECT_EQ(Fake().unbindCalls, 2) << "the release unbinds once more";
    EXPECT_EQ(Fake().liveObjects, 0);
    EXPECT_EQ(service.InterfacePointer(), nullptr);
    EXPECT_EQ(service.Worker().ThreadHandle(), nullptr);
    // One reference is the sink's own; a higher count would mean that the service still held a
    // sink about to leave the stack.
    EXPECT_EQ(sink.refs, 1);
}

TEST(ServicePtr, DirectModeWithoutApartmentOrInTheMta) {
    fake_service::Registration registration;
    ASSERT_TRUE(registration.ok());
    for (Apartment apartment : {Apartment::None, Apartment::Mta}) {
        SCOPED_TRACE(Name(apartment));
        // One registration serves both passes, so without this reset the second pass would count
        // on from 2 and miss the expected 1.
        Fake().unbindCalls = 0;
        OnThread(apartment, [&] {
            ServicePtr service;
            fake_service::EventSink sink;
            EXPECT_EQ(service.Create(), S_OK);
            if (apartment == Apartment::None)
                EXPECT_FALSE(InApartment()) << "Create undoes its own join before it returns";
            EXPECT_FALSE(service.IsWorkerMode());
            EXPECT_EQ(service.Worker().ThreadHandle(), nullptr);
            EXPECT_NE(service.InterfacePointer(), nullptr);
            EXPECT_EQ(Fake().createThread, ::GetCurrentThreadId());
            EXPECT_EQ(Fake().serviceNumber, 8u);
            {
                // In direct mode the holder only lends the stored pointer: it adds no reference
                // and so must not release one on exit.
                const LONG before = Fake().serviceRefs;
                CServiceRef ref = service.Acquire();
                EXPECT_EQ(ref.get(), service.InterfacePointer());
                EXPECT_FALSE(ref.ReleasesOnExit());
                EXPECT_EQ(Fake().serviceRefs, before);
            }
            OpenUseAndClose(service, sink);
            if (apartment == Apartment::None) {
                EXPECT_FALSE(InApartment()) << "the objects were used without a join of the thread";
            } else {
                // Create's join answered S_FALSE and was undone at once: the
                // thread's own leave takes it out of the MTA.
                ::CoUninitialize();
                // Had Create left a join behind, a single CoUninitialize would not have taken the
                // thread out. The join that follows restores the count which OnThread gives up at
                // its end.
                EXPECT_FALSE(InApartment());
                ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            }
        });
    }
}

TEST(ServicePtr, WorkerModeInAnStaFetchesAProxyPerCall) {
    fake_service::Registration registration;
    ASSERT_TRUE(registration.ok());
    OnThread(Apartment::Sta, [&] {
        ServicePtr service;
        fake_service::EventSink sink;
        EXPECT_EQ(service.Create(), S_OK);
        EXPECT_TRUE(service.IsWorkerMode());
        ASSERT_NE(service.Worker().ThreadHandle(), nullptr);
        EXPECT_NE(service.InterfacePointer(), nullptr);
        // The worker creates the service in the MTA, so the STA thread may not use the stored
        // pointer directly and has to fetch its own for each call.
        EXPECT_EQ(Fake().createThread, service.Worker().ThreadId());
        EXPECT_NE(Fake().createThread, ::GetCurrentThreadId());
        EXPECT_EQ(Fake().createApartment, APTTYPE_MTA);
        {
            const LONG before = Fake().serviceRefs;
            CServiceRef ref = service.Acquire();
            EXPECT_NE(ref.get(), nullptr);
            EXPECT_TRUE(ref.ReleasesOnExit());
            EXPECT_EQ(Fake().serviceRefs, before + 1);
            // Resetting by hand lets the test watch the reference go back while the holder is
            // still in scope.
            ref.reset();
            EXPECT_EQ(Fake().serviceRefs, before);
        }
        // A real round trip through a fetched pointer.
        {
            brim::UniqueVariant request, reply;
            // The new array is zero-filled, so 0x7E at index 2 of the reply can only be there if
            // the contents were carried both ways, not just the type and length.
            SAFEARRAY *bytes = ::SafeArrayCreateVector(VT_UI1, 0, 3);
            ASSERT_NE(bytes, nullptr);
            static_cast<unsigned char *>(bytes->pvData)[2] = 0x7E;
            request.get()->vt = VT_ARRAY | VT_UI1;
            request.get()->parray = bytes;
            EXPECT_EQ(Guarded([&] { return service.Acquire()->Send(4, 0x06, 1, 2, request.get(), reply.put(), 0, 0); }),
                      S_OK);
            ASSERT_EQ(reply.get()->vt, VT_ARRAY | VT_UI1);
            EXPECT_EQ(static_cast<unsigned char *>(reply.get()->parray->pvData)[2], 0x7E);
        }
        OpenUseAndClose(service, sink);
        EXPECT_NE(Fake().lastUnbindThread, ::GetCurrentThreadId()) << "released on the worker";
        EXPECT_EQ(Fake().mediaIndex, 0u);
        EXPECT_EQ(Fake().flags, 1u);
    });
}

TEST(ServicePtr, MediaCodesMapToIndexAndFlags) {
    fake_service::Registration registration;
    struct Case {
        uint32_t media;
        // Single bits from 2 to 16 map to their bit position less one: 4 is bit 2 and gives 1, 16
        // is bit 4 and gives 3. Media 1 shares index 0 with 2 and differs by flag 0x100. Zero, the
        // combination 3 and the out-of-range 32 fall back to index 0 with flags 1.
        ULONG index, flags;
    } cases[] = {{1, 0, 0x101}, {2, 0, 1}, {4, 1, 1}, {8, 2, 1}, {16, 3, 1}, {0, 0, 1}, {3, 0, 1}, {32, 0, 1}};
    OnThread(Apartment::Mta, [&] {
        ServicePtr service;
        ASSERT_EQ(service.Create(), S_OK);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.media);
            // Neighbouring cases expect equal values, such as 3 and 32, so the fields are spoiled
            // first; a Connect that wrote nothing would otherwise pass on the previous case's
            // results.
            Fake().mediaIndex = Fake().flags = Fake().reserved1 = Fake().reserved2 = 0xFFFF;
            // These calls follow one another with no Disconnect between them, and each must still
            // succeed.
            EXPECT_EQ(service.Connect(L"phone", c.media), S_OK);
            EXPECT_EQ(Fake().mediaIndex, c.index);
            EXPECT_EQ(Fake().flags, c.flags);
            EXPECT_EQ(Fake().reserved1, 0u);
            EXPECT_EQ(Fake().reserved2, 0u);
        }
        // A null device id has to arrive as null, not as an empty string.
        EXPECT_EQ(service.Connect(nullptr, 1), S_OK);
        EXPECT_TRUE(Fake().deviceIdNull);
        EXPECT_EQ(service.Destroy(), S_OK);
    });
}

TEST(ServicePtr, DestroyAfterAFailedCreate) {
    fake_service::Registration registration;
    for (Apartment apartment : {Apartment::Mta, Apartment::Sta}) {
        SCOPED_TRACE(Name(apartment));
        Fake().getServiceResult = E_ACCESSDENIED;  // binding and connection already obtained
        OnThread(apartment, [&] {
            ServicePtr service;
            // Direct mode passes on the service's own error, while worker mode replaces it with
            // one fixed code.
            EXPECT_EQ(service.Create(), apartment == Apartment::Sta ? kNotAvailable : E_ACCESSDENIED);
            EXPECT_EQ(service.InterfacePointer(), nullptr);
            // Destroy is still needed after a failed Create: by then the binding and connection
            // exist, and in an STA the worker may be running too.
            EXPECT_EQ(service.Destroy(), S_OK);
            EXPECT_EQ(service.Worker().ThreadHandle(), nullptr);
            EXPECT_EQ(Fake().liveObjects, 0) << "whatever was obtained is released";
            EXPECT_EQ(Guarded([&] { service.Acquire(); }), kUnexpected);
        });
    }
}

TEST(ServicePtr, ServiceThatCannotBeCreated) {
    fake_service::Registration registration;
    Fake().createResult = CO_E_SERVER_EXEC_FAILURE;
    for (Apartment apartment : {Apartment::None, Apartment::Mta, Apartment::Sta}) {
        SCOPED_TRACE(Name(apartment));
        OnThread(apartment, [&] {
            ServicePtr service;
            EXPECT_EQ(service.Create(), apartment == Apartment::Sta ? kNotAvailable : CO_E_SERVER_EXEC_FAILURE);
            // The mode follows from the apartment alone and holds even though the creation failed.
            EXPECT_EQ(service.IsWorkerMode(), apartment == Apartment::Sta);
            // Worker mode: the table holds nothing, so the fetch's failure is
            // the result; direct mode: no connection is held.
            const HRESULT connected = service.Connect(L"dev", 1);
            if (apartment == Apartment::Sta)
                EXPECT_TRUE(FAILED(connected)) << connected;
            else
                EXPECT_EQ(connected, kUnexpected);
            // The null check comes before the look for a service: with nothing held, the answer is
            // still kInvalidPointer and not kUnexpected.
            EXPECT_EQ(service.Advise(nullptr), kInvalidPointer);
            EXPECT_EQ(service.Destroy(), S_OK);
        });
    }
}

// The service object cannot be marshalled: it is created but its table
// registration fails, so each fetch gives a null holder.
TEST(ServicePtr, FailedTableFetchGivesANullHolder) {
    fake_service::Registration registration;
    Fake().serviceMarshalable = false;
    OnThread(Apartment::Sta, [&] {
        ServicePtr service;
        // A failed table registration does not fail Create; it shows only when another thread
        // fetches.
        EXPECT_EQ(service.Create(), S_OK);
        ASSERT_TRUE(service.IsWorkerMode());
        EXPECT_NE(service.InterfacePointer(), nullptr);
        {
            CServiceRef ref = service.Acquire();
            EXPECT_EQ(ref.get(), nullptr);
        }
        // The arrow of a null holder throws instead of calling through null, and the call count of
        // zero below confirms that the service was not reached.
        EXPECT_EQ(Guarded([&] { return service.Acquire()->OpenResource(0x04, 0xFFFF, 0xFFFF); }), kUnexpected);
        EXPECT_EQ(Fake().openResourceCalls, 0);
        {
            // The sink is advised on the worker, where the service object is
            // used as it is: no fetch, so no marshalling, is needed.
            fake_service::EventSink sink;
            EXPECT_EQ(service.Advise(&sink), S_OK);
            EXPECT_EQ(Fake().sink, static_cast<IBrimServiceEvents *>(&sink));
            EXPECT_EQ(service.Unadvise(), S_OK);
            EXPECT_EQ(Fake().sink, nullptr);
        }
        EXPECT_EQ(service.Connect(L"dev", 4), S_OK) << "the connection itself is marshalable";
        EXPECT_EQ(service.Disconnect(), S_OK);
        EXPECT_EQ(service.Destroy(), S_OK);
        EXPECT_EQ(Fake().liveObjects, 0);
    });
}

// CreateThread refused on the opening thread (as under memory pressure): the
// worker mode's open fails with the thread start's own code, not as a
// service that is not there, and nothing is created or left running.
namespace {
using CreateThreadFn = HANDLE(WINAPI *)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                        LPDWORD);
CreateThreadFn g_createThread = nullptr;
DWORD g_refusedFor = 0;  // the thread whose thread creations are refused

HANDLE WINAPI RefusingCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                   LPVOID param, DWORD flags, LPDWORD id) {
    if (::GetCurrentThreadId() == g_refusedFor) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return g_createThread(security, stack, start, param, flags, id);
}
}  // namespace

TEST(ServicePtr, WorkerThatCannotBeStartedFailsTheCreateWithTheStartsCode) {
    static const bool redirected = testing_support::RedirectImport(
        "kernel32.dll", "CreateThread", reinterpret_cast<void *>(&RefusingCreateThread),
        reinterpret_cast<void **>(&g_createThread));
    ASSERT_TRUE(redirected);
    fake_service::Registration registration;
    OnThread(Apartment::Sta, [&] {
        g_refusedFor = ::GetCurrentThreadId();
        // What a start gives when its thread cannot be created.
        HRESULT refused = S_OK;
        {
            brim::CHbxThread probe;
            refused = probe.Start();
        }
        ServicePtr service;
        const HRESULT created = service.Create();
        g_refusedFor = 0;
        EXPECT_TRUE(FAILED(refused));
        EXPECT_TRUE(service.IsWorkerMode());
        EXPECT_EQ(created, refused);
        EXPECT_NE(created, kNotAvailable);
        EXPECT_EQ(service.InterfacePointer(), nullptr);
        EXPECT_EQ(Guarded([&] { service.Acquire(); }), kUnexpected);
        EXPECT_EQ(service.Destroy(), S_OK);
        EXPECT_EQ(service.Worker().ThreadHandle(), nullptr);
        EXPECT_EQ(Fake().liveObjects, 0);
    });
}

// This runs without a registration or a COM join, so these answers must come from the object's own
// state. Destroy with nothing to release is a success.
TEST(ServicePtr, NothingHeldBeforeCreate) {
    ServicePtr service;
    EXPECT_EQ(Guarded([&] { service.Acquire(); }), kUnexpected);
    EXPECT_EQ(service.Connect(L"dev", 1), kUnexpected);
    EXPECT_EQ(service.Disconnect(), kUnexpected);
    EXPECT_EQ(service.Advise(nullptr), kInvalidPointer);
    EXPECT_EQ(service.Unadvise(), kInvalidPointer);
    EXPECT_EQ(service.Destroy(), S_OK);
    CServiceRef empty(nullptr, true);
    EXPECT_EQ(Guarded([&] { return empty->CloseResource(4); }), kUnexpected);
}

// Destroyed without Destroy (library shutdown): the worker still releases
// everything through the full release, binding included.
TEST(ServicePtr, DestructionReleasesEverythingInWorkerMode) {
    fake_service::Registration registration;
    OnThread(Apartment::Sta, [&] {
        // The sink is declared outside the inner scope because the service is destroyed with it
        // still advised and must be able to release it.
        fake_service::EventSink sink;
        {
            ServicePtr service;
            ASSERT_EQ(service.Create(), S_OK);
            ASSERT_EQ(service.Advise(&sink), S_OK);
        }
        // Neither Connect nor Disconnect was called, so this single unbind comes from the release
        // itself.
        EXPECT_EQ(Fake().unbindCalls, 1);
        EXPECT_EQ(Fake().liveObjects, 0);
    });
}

// A handle opened on one thread and closed on another: the closing thread's
// own COM initialisation is left alone.
TEST(ServicePtr, DestroyOnAnotherThreadLeavesThatThreadsApartment) {
    fake_service::Registration registration;
    ServicePtr service;
    // The creating thread has ended before Destroy runs, so the direct-mode objects must outlive
    // it and be releasable from a different thread.
    OnThread(Apartment::None, [&] { EXPECT_EQ(service.Create(), S_OK); });
    OnThread(Apartment::Mta, [&] {
        EXPECT_EQ(service.Destroy(), S_OK);
        EXPECT_TRUE(InApartment());
    });
    EXPECT_EQ(Fake().liveObjects, 0);
}

// Requests submitted to the worker run there one by one; an abandoned one is
// freed by the worker, and those never run are answered at destruction.
struct Operation {
    int value = 0;
    HANDLE gate = nullptr;
    // Zero means not run yet, as no Windows thread has the id 0.
    DWORD ranOn = 0;
};

class Worker : public brim::CHbxAsyncOperation<Operation> {
public:
    // The stop belongs in this destructor: once it has finished, the ExecuteOperation override is
    // gone, and a thread still running could no longer call it.
    ~Worker() override { Stop(kDestructorStopTimeout); }
    HRESULT ExecuteOperation(Operation *op) override {
        op->ranOn = ::GetCurrentThreadId();
        if (op->gate != nullptr) ::WaitForSingleObject(op->gate, INFINITE);
        // The value travels back as the HRESULT of SubmitOperation, so small non-negative numbers
        // such as 7 read as distinct successes.
        return op->value;
    }
};

TEST(HbxAsyncOperation, SubmittedRequestsRunOnTheWorker) {
    testing_support::Event gate(testing_support::Event::Manual);
    Operation first{7}, held{8, gate.get()}, late{9};
    {
        Worker worker;
        EXPECT_EQ(worker.SubmitOperation(&first, 1000), kUnexpected) << "no thread yet";
        ASSERT_EQ(worker.Start(), S_OK);
        EXPECT_EQ(worker.SubmitOperation(&first, 10000), 7);
        EXPECT_EQ(first.ranOn, worker.ThreadId());
        EXPECT_EQ(worker.SubmitOperation(&held, 50), HRESULT_FROM_WIN32(WAIT_TIMEOUT));
        EXPECT_EQ(worker.SubmitOperation(nullptr, 50), kInvalidPointer);
        ::SetEvent(gate.get());
        EXPECT_EQ(worker.SubmitOperation(&late, 10000), 9);
        EXPECT_EQ(worker.Stop(10000), S_OK);
    }
    EXPECT_NE(held.ranOn, 0u);
}


// Data a request owns (SubmitOwned): what happened to it is counted outside
// it, since it may be freed on the worker.
struct Tally {
    volatile LONG ran = 0;
    volatile LONG freed = 0;
    volatile LONG freedWhileRunning = 0;
};

struct OwnedOperation {
    HRESULT value = S_OK;
    Tally *tally = nullptr;
    HANDLE entered = nullptr;  // set when the operation begins
    HANDLE gate = nullptr;     // the operation waits for it
    ~OwnedOperation() { ::InterlockedIncrement(&tally->freed); }
};

class OwningWorker : public brim::CHbxAsyncOperation<OwnedOperation> {
public:
    ~OwningWorker() override { Stop(kDestructorStopTimeout); }
    HRESULT ExecuteOperation(OwnedOperation *op) override {
        if (op->entered != nullptr) ::SetEvent(op->entered);
        if (op->gate != nullptr) ::WaitForSingleObject(op->gate, INFINITE);
        // Still ours: freeing the data under a running operation is the
        // fault the protocol exists to prevent.
        if (op->tally->freed != 0) ::InterlockedIncrement(&op->tally->freedWhileRunning);
        ::InterlockedIncrement(&op->tally->ran);
        return op->value;
    }
};

std::unique_ptr<OwnedOperation> Owned(HRESULT value, Tally &tally, HANDLE gate = nullptr, HANDLE entered = nullptr) {
    auto op = std::make_unique<OwnedOperation>();
    op->value = value;
    op->tally = &tally;
    op->gate = gate;
    op->entered = entered;
    return op;
}

// Whoever changes a request last frees it, with the data it owns: an
// answered call gives the data back to its caller; an abandoned one leaves
// it to the worker, which frees it once the operation has returned, or
// without running it when it reaches it only after the abandon, or when the
// worker ends before reaching it. Each is freed exactly once, and never under
// a running operation.
TEST(HbxAsyncOperation, OwnedDataGoesWithWhoeverChangesTheRequestLast) {
    const HRESULT kTimedOut = HRESULT_FROM_WIN32(WAIT_TIMEOUT);
    brim::UniqueHandle gate(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    brim::UniqueHandle entered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Tally held, skipped, answered;
    bool heldBegan = false;
    {
        OwningWorker worker;
        std::unique_ptr<OwnedOperation> none;
        EXPECT_EQ(worker.SubmitOwned(none, 50), kInvalidPointer);
        ASSERT_EQ(worker.Start(), S_OK);

        // Held inside the operation past its bound: abandoned, usually while
        // it runs.
        auto heldOp = Owned(8, held, gate.get(), entered.get());
        EXPECT_EQ(worker.SubmitOwned(heldOp, 50), kTimedOut);
        EXPECT_EQ(heldOp, nullptr) << "an abandoned request keeps its data";
        heldBegan = ::WaitForSingleObject(entered.get(), 0) == WAIT_OBJECT_0;
        // Queued behind it past its bound: abandoned before it ran, for the
        // worker is held (when the held one began) or behind it.
        auto skippedOp = Owned(9, skipped);
        EXPECT_EQ(worker.SubmitOwned(skippedOp, 50), kTimedOut);
        EXPECT_EQ(skippedOp, nullptr);
        if (heldBegan) EXPECT_EQ(held.freed, 0) << "freed under the running operation";
        ::SetEvent(gate.get());

        // Answered: the data comes back to its caller, run and not freed.
        auto answeredOp = Owned(10, answered);
        EXPECT_EQ(worker.SubmitOwned(answeredOp, 60000), 10);
        ASSERT_NE(answeredOp, nullptr);
        EXPECT_EQ(answered.ran, 1);
        EXPECT_EQ(answered.freed, 0);
        // In queue order, both abandoned requests were settled before it.
        EXPECT_EQ(held.freed, 1);
        EXPECT_EQ(held.ran, heldBegan ? 1 : 0);
        EXPECT_EQ(skipped.freed, 1);
        EXPECT_EQ(skipped.ran, 0) << "an abandoned request that had not begun was run";
        answeredOp.reset();
        EXPECT_EQ(answered.freed, 1);
        EXPECT_EQ(worker.Stop(10000), S_OK);
    }
    for (const Tally *t : {&held, &skipped, &answered}) {
        EXPECT_EQ(t->freed, 1);
        EXPECT_EQ(t->freedWhileRunning, 0);
    }

    // The worker ends before it reaches an abandoned request: the queue's
    // drop frees it, unrun.
    brim::UniqueHandle gate2(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Tally first, left;
    {
        OwningWorker worker;
        ASSERT_EQ(worker.Start(), S_OK);
        auto firstOp = Owned(1, first, gate2.get());
        EXPECT_EQ(worker.SubmitOwned(firstOp, 50), kTimedOut);
        auto leftOp = Owned(2, left);
        EXPECT_EQ(worker.SubmitOwned(leftOp, 50), kTimedOut);
        worker.RequestStop();
        ::SetEvent(gate2.get());
    }
    EXPECT_EQ(first.freed, 1);
    EXPECT_EQ(first.freedWhileRunning, 0);
    EXPECT_EQ(left.freed, 1);
    EXPECT_EQ(left.ran, 0);
}

}  // namespace
