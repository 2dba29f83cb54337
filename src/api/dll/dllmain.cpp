#include <windows.h>

#include "api/dll/runtime_tls.h"
#include "api/module.h"
#include "api/self_registration.h"
#include "common/trace.h"

namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++: frees the runtime's emergency pool
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    brim::SetModuleHandle(instance);
    // A thread that ends: the C++ runtime's state of the thread (its
    // exception state) goes with it.
    if (reason == DLL_THREAD_DETACH) brim::runtime_tls::ThreadDetach();
    if (reason != DLL_PROCESS_DETACH) return TRUE;
    if (reserved != nullptr) {
        // The process ends: every other thread is gone, wherever it was
        // (the trace's writer perhaps in the middle of a batch). The
        // buffered trace lines are written without asking for a lock and
        // nothing is freed.
        brim::trace::WriteAtProcessExit();
        return TRUE;
    }
    // Unloaded by FreeLibrary: the buffered trace lines are written (unless
    // a thread of the application is in the middle of tracing: nothing is
    // waited for under the loader lock) and the file goes with the module.
    brim::trace::CloseOutput();
    // What the statically linked C++ runtime keeps per loaded copy goes
    // too: the emergency exception pool it allocated when the module
    // loaded, and every thread's exception state (with the TLS of its
    // emulation), so that an application that loads the library per device
    // does not grow by them with every load. Every thread of the library
    // has left its code by now: each holds a reference on the module until
    // it has.
    __gnu_cxx::__freeres();
    brim::runtime_tls::Unload();
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    return brim::RegisterLibraryPath(brim::ModuleHandle());
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return brim::UnregisterLibraryPath(); }
