// What every command shares: the parsed arguments, the printer, the optional
// line to the simulator, and one library session with one open handle.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "args.h"
#include "brimapi.h"
#include "output.h"
#include "request.h"
#include "sim_link.h"
#include "trace.h"

namespace brimctl {

constexpr const char *kDefaultDevice = "SIMDEV-0001";

struct Context {
    Args &args;
    Printer &out;
    std::unique_ptr<SimLink> sim;  // null unless a command needs the simulator
    std::string simUnavailable;    // why sim is null
    bool openFailed = false;       // an open of this run failed: the run ends with a hint
    std::unique_ptr<TraceReader> trace;  // with --trace: the library's trace of this run
    CRITICAL_SECTION traceLock;    // the main thread and the notification thread both trace

    Context(Args &a, Printer &p) : args(a), out(p) { InitializeCriticalSection(&traceLock); }
    ~Context() { DeleteCriticalSection(&traceLock); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    // Connects the simulator link; false (with simUnavailable set) when it
    // cannot be reached.
    bool ConnectSim();
    // With --trace: prints the trace lines the library wrote since the last call.
    void PrintTrace();
};

// --device and --media, consumed from the arguments.
struct DeviceChoice {
    std::wstring device;
    uint32_t media = BRIMAPI_MEDIA_ANY;
};
DeviceChoice TakeDeviceChoice(Args &args);

// BRIMAPI_Initialize .. BRIMAPI_Terminate around one handle, closed when the
// session ends (also when a command stops early).
class Session {
public:
    explicit Session(Context &context);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Opens the device and prints the "open" event.
    BRIMAPI_RESULT Open(const DeviceChoice &choice);
    BRIMAPI_RESULT Close();
    BRIMAPI_HANDLE handle() const { return handle_; }
    bool IsOpen() const { return handle_ != nullptr; }

private:
    Context &context_;
    BRIMAPI_HANDLE handle_ = nullptr;
    bool initialized_ = false;
};

// Sends one request record, prints the reply fields, frees the record the
// way its owner rules say; returns the send's result.
BRIMAPI_RESULT SendAndPrint(Context &context, BRIMAPI_HANDLE handle, RequestRecord &record,
                            uint32_t option);

}  // namespace brimctl
