// zvxprobe: acquires the device-management library the way an open does and
// prints the path of the module that got loaded; the exit code is the
// acquisition's result. Lets a test run the loader from an application
// folder of its choosing (where a library beside the program may be absent).
#include <windows.h>

#include <cstdio>

#include "devinfo/dm_loader.h"

int main() {
    HRESULT hr = brim::AcquireDeviceManagement(brim::kZvxApiVersion, nullptr);
    char path[MAX_PATH] = {};
    if (HMODULE module = brim::LoadedDeviceManagementModule())
        GetModuleFileNameA(module, path, MAX_PATH);
    std::printf("result=0x%08lX module=%s\n", static_cast<unsigned long>(hr), path);
    brim::ReleaseDeviceManagement(nullptr);
    return static_cast<int>(hr);
}
