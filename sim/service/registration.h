// Registration of the simulator in the registry: the ServiceLocator class
// (InprocServer32 for the DLL, LocalServer32 for the host) and the type
// library embedded in the module, which the typelib marshaller reads.
#pragma once

#include <windows.h>

namespace brimsim {

enum class ServerKind { InProcess, OutOfProcess };

HRESULT RegisterServer(ServerKind kind, HMODULE module);
HRESULT UnregisterServer(ServerKind kind);

}  // namespace brimsim
