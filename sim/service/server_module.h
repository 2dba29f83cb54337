// What differs between the two builds of the simulator: how the server's
// lifetime is counted and whether it runs in its own process. The in-process
// DLL and the out-of-process host each define these.
#pragma once

#include <windows.h>

namespace brimsim {

// One live object (or a LockServer(TRUE)) keeps the server alive.
void ServerAddRef();
void ServerRelease();
// An object that must keep the module loaded but not the server process
// alive (the DLL counts it for DllCanUnloadNow, the host does not).
void ModuleAddRef();
void ModuleRelease();
// Keeps the module loaded for the rest of the process, once the simulator's
// own thread runs code in it.
void PinServerModule();
bool IsOutOfProcessServer();
// Withdraws the server's class objects from COM (the host only), so that the
// next activation starts a new server process.
void RevokeClassObjects();

// Counts one object for the server's lifetime while it lives.
class ServerReference {
public:
    ServerReference() { ServerAddRef(); }
    ~ServerReference() { ServerRelease(); }
    ServerReference(const ServerReference &) = delete;
    ServerReference &operator=(const ServerReference &) = delete;
};

class ModuleReference {
public:
    ModuleReference() { ModuleAddRef(); }
    ~ModuleReference() { ModuleRelease(); }
    ModuleReference(const ModuleReference &) = delete;
    ModuleReference &operator=(const ModuleReference &) = delete;
};

}  // namespace brimsim
