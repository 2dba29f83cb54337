#include "control/delivery_gate.h"

#include <objbase.h>

#include "brimapi.h"
#include "common/library_thread.h"
#include "common/sync.h"

namespace brim {

HRESULT DeliveryGate::Create() noexcept {
    if (drained_) return S_OK;
    drained_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return drained_ ? S_OK : static_cast<HRESULT>(BRIMAPI_E_OUT_OF_MEMORY);
}

bool DeliveryGate::Enter() noexcept {
    // The usual case, no call in progress and no stop, in one step; any
    // other word is what the first try saw, and the loop goes on from it.
    LONG seen = ::InterlockedCompareExchange(&word_, 1, 0);
    if (seen == 0) return true;
    for (;;) {
        if ((seen & kStopped) != 0) return false;
        const LONG before = ::InterlockedCompareExchange(&word_, seen + 1, seen);
        if (before == seen) return true;
        seen = before;
    }
}

void DeliveryGate::Leave() noexcept {
    const LONG now = ::InterlockedDecrement(&word_);
    // The last call out after a stop wakes the close. The object is kept by
    // the delivering thread until after this.
    if (now == kStopped && drained_) ::SetEvent(drained_.get());
}

LONG DeliveryGate::Stop() noexcept { return ::InterlockedOr(&word_, kStopped) & kCountMask; }

// A plain acquiring load: asked before every receiver call. A stop it does
// not see yet was made by a close that waits for this run to leave.
bool DeliveryGate::Stopped() const noexcept {
    return (__atomic_load_n(&word_, __ATOMIC_ACQUIRE) & kStopped) != 0;
}

bool DeliveryGate::StopAndWait() noexcept {
    if (Stop() == 0 || IsLibraryThread()) return false;
    if (drained_) {
        WaitDispatching(drained_.get());
    } else {
        // Not reached: no delivery runs before the event exists. Kept sound
        // all the same.
        Drain();
    }
    return true;
}

void DeliveryGate::StopAndDrain() noexcept {
    Stop();
    Drain();
}

void DeliveryGate::Drain() noexcept {
    YieldUntil([this] { return (::InterlockedCompareExchange(&word_, 0, 0) & kCountMask) == 0; });
}

namespace {

// user32 is looked up, not linked: a process that has loaded no user32 has
// no window to answer, and the library does not load it for one.
struct WindowFunctions {
    using IsGuiThreadFn = BOOL(WINAPI *)(BOOL);
    using MsgWaitFn = DWORD(WINAPI *)(DWORD, const HANDLE *, DWORD, DWORD, DWORD);
    using PeekFn = BOOL(WINAPI *)(MSG *, HWND, UINT, UINT, UINT);
    IsGuiThreadFn isGuiThread = nullptr;
    MsgWaitFn msgWait = nullptr;
    PeekFn peek = nullptr;

    WindowFunctions() {
        HMODULE user = ::GetModuleHandleW(L"user32.dll");
        if (user == nullptr) return;
        isGuiThread = reinterpret_cast<IsGuiThreadFn>(reinterpret_cast<void *>(::GetProcAddress(user, "IsGUIThread")));
        msgWait = reinterpret_cast<MsgWaitFn>(
            reinterpret_cast<void *>(::GetProcAddress(user, "MsgWaitForMultipleObjectsEx")));
        peek = reinterpret_cast<PeekFn>(reinterpret_cast<void *>(::GetProcAddress(user, "PeekMessageW")));
    }
    bool Usable() const { return isGuiThread != nullptr && msgWait != nullptr && peek != nullptr; }
};

bool InSingleThreadedApartment() {
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    if (FAILED(::CoGetApartmentType(&type, &qualifier))) return false;
    return type == APTTYPE_STA || type == APTTYPE_MAINSTA;
}

}  // namespace

void WaitDispatching(HANDLE event) noexcept {
    if (InSingleThreadedApartment()) {
        DWORD index = 0;
        // COM's modal wait: it answers COM's calls and the window messages
        // of the apartment, and returns when the event is set. A failure of
        // it falls back to the waits below.
        if (SUCCEEDED(::CoWaitForMultipleHandles(0, INFINITE, 1, &event, &index))) return;
    }
    const WindowFunctions window;
    if (window.Usable() && window.isGuiThread(FALSE)) {
        // A thread with a message queue: answer the messages other threads
        // send it (a receiver's SendMessage to this thread's window), leave
        // its posted ones where they are.
        for (;;) {
            MSG message;
            window.peek(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            const DWORD woke = window.msgWait(1, &event, INFINITE, QS_SENDMESSAGE, 0);
            if (woke == WAIT_OBJECT_0) return;
            if (woke != WAIT_OBJECT_0 + 1) break;
        }
    }
    ::WaitForSingleObject(event, INFINITE);
}

}  // namespace brim
