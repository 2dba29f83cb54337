// example.cpp - the library from C++: an IBrimNotify object receives the
// indications, a small owner closes the handle, one request lists entries.
//
//   example_cpp [SECONDS]
//
// It waits for indications until none came for SECONDS (default 2).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brimapi.h"
#include "simulator.h"

namespace {

// IBrimNotify as a C++ class: its only virtual functions, in this order,
// Notify and NotifyServiceEvent, declared BRIMAPI_CALL, no virtual destructor.
class Notify {
public:
    Notify() : arrived(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Notify() { CloseHandle(arrived); }
    virtual void BRIMAPI_CALL OnMessage(RecordHeader *record) {
        std::printf("  indication 0x%X (%u bytes)\n", unsigned(record->id), unsigned(record->size));
        std::fflush(stdout);
        ++count;
        SetEvent(arrived);
    }
    virtual void BRIMAPI_CALL OnServiceEvent(RecordHeader *) {
        std::printf("  service event\n");
        std::fflush(stdout);
        ++count;
        SetEvent(arrived);
    }
    IBrimNotify *AsNotify() { return reinterpret_cast<IBrimNotify *>(this); }
    std::atomic<long> count{0};
    HANDLE arrived;
};

// Closes the handle when it goes out of scope.
class Device {
public:
    BRIMAPI_RESULT Open(const wchar_t *id) {
        uint32_t media = BRIMAPI_MEDIA_ANY;
        return BRIMAPI_OpenHandle(id, &media, &handle_);
    }
    ~Device() {
        if (handle_) std::printf("BRIMAPI_CloseHandle: 0x%08X\n", unsigned(BRIMAPI_CloseHandle(handle_)));
    }
    BRIMAPI_HANDLE get() const { return handle_; }

private:
    BRIMAPI_HANDLE handle_ = nullptr;
};

}  // namespace

int main(int argc, char **argv) {
    DWORD seconds = argc > 1 ? DWORD(std::atoi(argv[1])) : 2;
    BRIMAPI_Initialize(BRIMAPI_VERSION);
    int status = 1;
    {
        Notify receiver;
        Device device;
        BRIMAPI_RESULT r = device.Open(L"SIMDEV-0001");
        std::printf("BRIMAPI_OpenHandle: 0x%08X\n", unsigned(r));
        if (BRIMAPI_SUCCEEDED(r)) {
            BRIMAPI_RegisterNotificationIF(device.get(), BRIMAPI_NTF_REGISTER, receiver.AsNotify());

            // 0x1001 asks for a list: the reply hangs an array of ListEntry
            // from the record, which BRIMAPI_FreeMessage releases.
            BRIMAPI_Msg1001 request{};
            request.header = RecordHeader{sizeof request, BRIMAPI_MSG_1001};
            r = BRIMAPI_SendMessage(device.get(), &request, 0);
            std::printf("BRIMAPI_SendMessage 0x1001: 0x%08X, %u entries\n", unsigned(r),
                        unsigned(request.entryCount));
            for (uint32_t i = 0; BRIMAPI_SUCCEEDED(r) && i < request.entryCount; ++i) {
                const ListEntry &entry = request.entries[i];
                std::printf("  entry %u: %ls / %ls\n", unsigned(i),
                            entry.firstText ? entry.firstText : L"", entry.secondText ? entry.secondText : L"");
            }
            BRIMAPI_FreeMessage(device.get(), &request);  // frees the array and its strings

            // Indications arrive on the library's thread while this one waits;
            // against the simulator, ask it to send some.
            if (simulator_emit_all_indications())
                std::printf("the simulated device sends one indication of each kind\n");
            while (WaitForSingleObject(receiver.arrived, seconds * 1000) == WAIT_OBJECT_0) {
            }
            std::printf("indications received: %ld\n", receiver.count.load());
            BRIMAPI_RegisterNotificationIF(device.get(), BRIMAPI_NTF_UNREGISTER, receiver.AsNotify());
            status = BRIMAPI_SUCCEEDED(r) ? 0 : 1;
        }
    }
    BRIMAPI_Terminate();
    return status;
}
