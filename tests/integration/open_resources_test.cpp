// An open that cannot have a thread, an event or memory it needs fails with
// BRIMAPI_E_OUT_OF_MEMORY, rolled back: the handle out-pointer untouched, no
// sink left with the service, no thread of the library left running, no
// handle of the process left open; and the next open works. The failures are
// made in the library's own import table (CreateThread, CreateEventW and
// malloc, which operator new ends in): the n-th call made by the library
// on the opening thread during the open fails, for every n until an open
// makes fewer calls than n.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "brimapi.h"
#include "import_redirect.h"
#include "process_counts.h"
#include "sim_session.h"

using namespace integration;

namespace {

// One redirected import of the library: while armed, its calls are counted
// and the one numbered failAt fails; the rest go through.
struct Failing {
    const char *dll, *name;
    void *replacement;
    void **original;
    volatile LONG calls = 0;
    volatile LONG failAt = 0;  // 0: none
    volatile LONG armed = 0;  // the id of the opening thread; only its calls count
    bool FailsNow() {
        return static_cast<DWORD>(InterlockedCompareExchange(&armed, 0, 0)) == GetCurrentThreadId() &&
               InterlockedIncrement(&calls) == failAt;
    }
};

decltype(&CreateThread) g_createThread = nullptr;
decltype(&CreateEventW) g_createEvent = nullptr;
void *(__cdecl *g_malloc)(size_t) = nullptr;
Failing *g_thread = nullptr;
Failing *g_event = nullptr;
Failing *g_memory = nullptr;

HANDLE WINAPI FailingCreateThread(SECURITY_ATTRIBUTES *security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                  void *parameter, DWORD flags, DWORD *id) {
    if (g_thread->FailsNow()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return g_createThread(security, stack, start, parameter, flags, id);
}

HANDLE WINAPI FailingCreateEvent(SECURITY_ATTRIBUTES *security, BOOL manual, BOOL initial, const wchar_t *name) {
    if (g_event->FailsNow()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return g_createEvent(security, manual, initial, name);
}

void *__cdecl FailingMalloc(size_t size) {
    if (g_memory->FailsNow()) return nullptr;
    return g_malloc(size);
}

Failing g_threadFailure{"kernel32.dll", "CreateThread", reinterpret_cast<void *>(&FailingCreateThread),
                        reinterpret_cast<void **>(&g_createThread)};
Failing g_eventFailure{"kernel32.dll", "CreateEventW", reinterpret_cast<void *>(&FailingCreateEvent),
                       reinterpret_cast<void **>(&g_createEvent)};
Failing g_memoryFailure{"msvcrt.dll", "malloc", reinterpret_cast<void *>(&FailingMalloc),
                        reinterpret_cast<void **>(&g_malloc)};

bool Install(Failing &failing) {
    g_thread = &g_threadFailure;
    g_event = &g_eventFailure;
    g_memory = &g_memoryFailure;
    if (*failing.original != nullptr) return true;
    return testing_support::RedirectImportOf(GetModuleHandleW(L"QUIL_BRIMAPI64.DLL"), failing.dll, failing.name,
                                             failing.replacement, failing.original);
}

ULONG SinksAdvised(IBrimSimControl *control) {
    ULONG sinks = 99, a, b, c, d;
    control->GetCounters(&sinks, &a, &b, &c, &d);
    return sinks;
}

}  // namespace

TEST(OpenResources, AThreadAnEventOrMemoryTheOpenCannotHaveFailsItCleanly) {
    SimSession sim;
    ASSERT_NE(nullptr, sim.control());
    // Warm up: what the first open of the process makes once (COM's and the
    // library's own) is not counted against the failed ones.
    BRIMAPI_HANDLE warm = OpenDefault();
    ASSERT_NE(nullptr, warm);
    ASSERT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(warm));
    ASSERT_TRUE(LibraryThreadsEndWithin());

    for (Failing *failing : {&g_threadFailure, &g_eventFailure, &g_memoryFailure}) {
        SCOPED_TRACE(failing->name);
        ASSERT_TRUE(Install(*failing)) << "the library imports " << failing->name;
        int refused = 0, opened = 0, grew = 0;
        for (LONG n = 1; n < 5000; ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " fails");
            // Twice with the same call failing: what the platform makes once
            // on the way (the first exception of a kind, say) is left out of
            // the second round's count of handles.
            BRIMAPI_RESULT r = BRIMAPI_S_OK;
            bool reached = false;
            for (int round = 0; round < 2; ++round) {
                InterlockedExchange(&failing->calls, 0);
                InterlockedExchange(&failing->failAt, n);
                const DWORD handlesBefore = testing_support::OpenHandleCount();
                InterlockedExchange(&failing->armed, static_cast<LONG>(GetCurrentThreadId()));
                uint32_t media = BRIMAPI_MEDIA_ANY;
                BRIMAPI_HANDLE h = reinterpret_cast<BRIMAPI_HANDLE>(uintptr_t(0x5A5A));
                r = BRIMAPI_OpenHandle(kDefaultDevice, &media, &h);
                InterlockedExchange(&failing->armed, 0);
                reached = failing->calls >= n;
                if (r == BRIMAPI_S_OK) {
                    // A failure the open could do without (a trace line's,
                    // say): the handle works fully.
                    EXPECT_EQ(BRIMAPI_S_OK, SendProbe(h));
                    EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(h));
                    ASSERT_TRUE(LibraryThreadsEndWithin());
                    continue;
                }
                EXPECT_EQ(BRIMAPI_E_OUT_OF_MEMORY, r);
                EXPECT_EQ(reinterpret_cast<BRIMAPI_HANDLE>(uintptr_t(0x5A5A)), h) << "nothing handed out";
                EXPECT_EQ(0u, SinksAdvised(sim.control())) << "the connection was rolled back";
                EXPECT_TRUE(LibraryThreadsEndWithin()) << "no thread of the library left";
                const DWORD handlesAfter = testing_support::OpenHandleCount();
                if (round == 1 && handlesAfter > handlesBefore) {
                    ++grew;
                    std::printf("%s %ld: handles %d -> %d\n", failing->name, n, handlesBefore, handlesAfter);
                }
            }
            if (r == BRIMAPI_S_OK) {
                ++opened;
                if (!reached) break;  // every call of the open went through
            } else {
                ++refused;
            }
            if (HasFailure()) break;
        }
        EXPECT_GT(refused, 0) << "some call of the open was needed";
        // No handle of the process left behind by a refused open.
        EXPECT_EQ(0, grew) << "of " << refused << " refused opens";
        std::printf("%s: %d opens refused, %d went through a failure they could do without\n", failing->name,
                    refused, opened);

        BRIMAPI_HANDLE again = OpenDefault();
        ASSERT_NE(nullptr, again) << "the next open works";
        EXPECT_EQ(BRIMAPI_S_OK, SendProbe(again));
        EXPECT_EQ(BRIMAPI_S_OK, BRIMAPI_CloseHandle(again));
    }
}
