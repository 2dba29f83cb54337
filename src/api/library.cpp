#include "api/library.h"

#include <objbase.h>

#include "api/handle_registry.h"
#include "api/module.h"
#include "brimapi.h"
#include "common/result.h"

namespace brim {

HRESULT InitializeLibrary(uint32_t version) {
    THROW_HR_IF(BRIMAPI_E_VERSION_NOT_SUPPORTED, version != BRIMAPI_VERSION);
    ++g_initCount;
    return S_OK;
}

HRESULT TerminateLibrary() {
    if (g_initCount != 0) {
        --g_initCount;
        if (g_initCount != 0) return S_OK;
    }
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (com == RPC_E_CHANGED_MODE) com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HandleRegistry::CloseAll();
    if (com == S_OK) ::CoUninitialize();
    return S_OK;
}

}  // namespace brim
