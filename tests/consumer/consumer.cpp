// A consumer of the installed SDK in C++, through brimapi.hpp: the same job
// as consumer.c. Prints "consumer: ok" at the end.
#include <cstdio>

#include "brimapi.hpp"
/* Included and not called: it must cost a program no warning. */
#include "brimapi_simulator.h"

int main() try {
    brimapi::Library library;
    brimapi::Device device(L"SIMDEV-0001");
    brimapi::Request<BRIMAPI_Msg1001> list;
    device.Send(list);
    std::printf("consumer: %u entries, the first text %u characters\n", unsigned(list->entryCount),
                unsigned(list->entryCount ? SysStringLen(list->entries[0].firstText) : 0));
    brimapi::Request<BRIMAPI_Msg0405> number;
    device.Send(number);
    std::printf("consumer: number %ls\n", number->number);
    std::printf("consumer: ok\n");
    return 0;
} catch (const brimapi::Error &e) {
    std::printf("%s\n", e.what());
    return 1;
}
