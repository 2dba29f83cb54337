// example.cpp - the library from C++ through brimapi.hpp: open the simulated
// device, send one request, receive indications on a lambda, close.
//   example_cpp [SECONDS]   (waits until no indication came for SECONDS, default 2)
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "brimapi.hpp"
#include "brimapi_simulator.h"

int main(int argc, char **argv) try {
    const DWORD seconds = argc > 1 ? DWORD(std::atoi(argv[1])) : 2;
    brimapi::Library library;
    brimapi::Device device(L"SIMDEV-0001");
    std::atomic<long> count{0};
    HANDLE arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    brimapi::Receiver receiver(device, [&](const brimapi::Notification &n) {
        std::printf("  %s 0x%X\n", n.IsServiceEvent() ? "service event" : "indication", unsigned(n.id()));
        ++count;
        SetEvent(arrived);
    });
    device.RequestIndications(BRIMAPI_MSG_0BFE);  // 0x0B indications come only when asked for

    brimapi::Request<BRIMAPI_Msg1001> list;  // the reply's entries are freed with the request
    device.Send(list);
    for (uint32_t i = 0; i < list->entryCount; ++i)
        std::printf("entry %u: %ls\n", unsigned(i), list->entries[i].firstText ? list->entries[i].firstText : L"");

    // The call returns once the indications have reached the library, so
    // they may print before it does: announce them first.
    std::printf("asking the simulated device for one indication of each kind\n");
    std::fflush(stdout);
    if (!simulator_emit_all_indications()) std::printf("  no simulator: only a real device's indications come\n");
    while (WaitForSingleObject(arrived, seconds * 1000) == WAIT_OBJECT_0) {}
    std::printf("indications received: %ld\n", count.load());
    receiver.Unregister();  // before the event it signals goes
    CloseHandle(arrived);
    return 0;
} catch (const brimapi::Error &e) {
    std::printf("%s\n", e.what());
    return 1;
}
