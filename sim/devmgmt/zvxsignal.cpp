// zvxsignal unload|reload: asks every client of the device-management
// library to unload it, or to load and initialise it again, by signalling
// the matching named global event. Exit code 0 when the event was signalled.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr char kUnloadRequestEvent[] = "Global\\9D14093C-8B2C-49aa-A328-35C1BDB2BC15";
constexpr char kReloadRequestEvent[] = "Global\\8427ACED-9495-4cb7-A13D-B98012DF6654";
constexpr DWORD kEventAllAccess = 0x1F0003;
}  // namespace

int main(int argc, char **argv) {
    const char *name = nullptr;
    if (argc == 2 && std::strcmp(argv[1], "unload") == 0) name = kUnloadRequestEvent;
    if (argc == 2 && std::strcmp(argv[1], "reload") == 0) name = kReloadRequestEvent;
    if (!name) {
        std::fprintf(stderr, "usage: zvxsignal unload|reload\n");
        return 2;
    }
    // Without a client holding the event there is nobody to ask; opening
    // (not creating) keeps a request from lingering for a later client.
    HANDLE event = OpenEventA(kEventAllAccess, FALSE, name);
    if (!event) {
        std::fprintf(stderr, "zvxsignal: no client is listening (%lu)\n", GetLastError());
        return 1;
    }
    BOOL ok = SetEvent(event);
    CloseHandle(event);
    return ok ? 0 : 1;
}
