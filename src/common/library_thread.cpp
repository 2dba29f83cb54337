#include "common/library_thread.h"

#include <memory>
#include <new>
#include <utility>

#include "brimapi.h"
#include "common/guard.h"
#include "common/result.h"

namespace brim {

namespace {

// Set as every thread of the library starts, never cleared: the thread runs
// the library's code to its end.
thread_local bool t_libraryThread = false;

// What a new thread starts with; the thread frees it before its body runs.
struct StartBlock {
    LibraryThread::Body body;
    void *context;
    HMODULE module;
};

DWORD WINAPI ThreadEntry(void *parameter) {
    t_libraryThread = true;
    auto *start = static_cast<StartBlock *>(parameter);
    const StartBlock copy = *start;
    delete start;
    Guarded([&] { copy.body(copy.context); });
    // The last of the library's code this thread runs: the module may be
    // unmapped the moment the reference is given back.
    if (copy.module != nullptr) ::FreeLibraryAndExitThread(copy.module, 0);
    return 0;
}

}  // namespace

bool IsLibraryThread() noexcept { return t_libraryThread; }

HRESULT LibraryThread::Start(Body body, void *context) {
    Forget();
    std::unique_ptr<StartBlock> start(new (std::nothrow) StartBlock{body, context, nullptr});
    if (!start) return Hr(BRIMAPI_E_OUT_OF_MEMORY);
    // The reference the thread gives back as it leaves.
    UniqueModule module;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThreadEntry),
                              module.put()))
        return Hr(BRIMAPI_E_UNEXPECTED);
    // Suspended until the handle and id are recorded, which the thread's
    // body may ask for (IsCurrent).
    DWORD id = 0;
    UniqueHandle thread(::CreateThread(nullptr, 0, &ThreadEntry, start.get(), CREATE_SUSPENDED, &id));
    if (!thread) return Hr(BRIMAPI_E_OUT_OF_MEMORY);
    start->module = module.release();
    start.release();  // the thread's now
    thread_ = std::move(thread);
    id_ = id;
    ::ResumeThread(thread_.get());
    return S_OK;
}

bool LibraryThread::Ended() const { return !thread_ || ::WaitForSingleObject(thread_.get(), 0) == WAIT_OBJECT_0; }

bool LibraryThread::WaitEnded(DWORD timeoutMs) const {
    return !thread_ || ::WaitForSingleObject(thread_.get(), timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace brim
