// The simulator's entry point. An application may load and free the
// device-management library for every device it opens, so an unload by
// FreeLibrary leaves nothing behind: the request headers still kept are
// freed, and so is the emergency exception pool that the statically linked
// C++ runtime allocates when the module loads. At process exit nothing is
// freed: other threads may still be inside the runtime then.
#include <windows.h>

#include "sim_state.h"
#include "test_hooks.h"

namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++: frees the runtime's emergency pool
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void *reserved) {
    if (reason == DLL_THREAD_ATTACH) zvxsim::ReportThreadAttach();
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        {
            zvxsim::StateLock state;
            state->FreeKeptHeaders();
        }
        __gnu_cxx::__freeres();
    }
    return TRUE;
}
