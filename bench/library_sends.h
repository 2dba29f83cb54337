// Sends and opens through the library as the rows make them, beside the raw
// client's, and the threads that send side by side: what the benchmark
// programs that link the DLL share. Every send is a Send+Free of a record
// filled anew, as an application makes it.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "brimapi.h"
#include "raw_service.h"

namespace bench {

// A handle on the simulated device (kDevice) through the library, any
// medium; null when the open fails.
BRIMAPI_HANDLE OpenDevice();

// Entries of the list reply the simulator is set to for every program.
constexpr ULONG kListEntries = 50;

// The request records the send rows measure, and their names in the rows.
extern const uint32_t kSendIds[3];
const char *Label(uint32_t id);

// n sends + frees of prepared records; seconds per pair. The records are
// filled before the clock starts.
double LibrarySends(IBrimSimControl *sim, BRIMAPI_HANDLE h, uint32_t id, int n, int *failures);
// n raw Sends of the prebuilt body; seconds per send.
double RawSends(IBrimSimControl *sim, IBrimService *service, const Wire &w, PrebuiltRequest &request, int n,
                int *failures);

// n opens and closes; seconds per pair (the slowest close kept).
double LibraryOpenClose(int n, int *failures, double *slowestClose);
// n raw connect sequences (with a sink) and their reverse.
double RawOpenClose(int n, int *failures);
// The fair floor of an open and a close: what any client must do to reach
// the device the way the library does. The raw connect sequence (with a
// sink), the device-management simulator loaded, asked for the device, its
// general information and its properties, and unloaded, and one thread
// started and joined (the handle's delivery thread).
double FairOpenClose(const std::string &dmPath, int n, int *failures);

// While it lives, this process's creations of the service reach the
// out-of-process simulator (the in-process one forwards creation while the
// variable is set), and a service object held here keeps the server and its
// device model alive between handles. sim() is the server's steering
// interface, reset; null when it could not be reached.
class OutOfProcessSimulator {
public:
    OutOfProcessSimulator();
    ~OutOfProcessSimulator();
    OutOfProcessSimulator(const OutOfProcessSimulator &) = delete;
    OutOfProcessSimulator &operator=(const OutOfProcessSimulator &) = delete;
    IBrimSimControl *sim() const { return sim_.Get(); }

private:
    ComPtr<IServiceLocator> locator_;
    ComPtr<IUnknown> keepAlive_;
    ComPtr<IBrimSimControl> sim_;
};

// The main of a program that links the DLL: the options, the multithreaded
// apartment, one library user, the simulator reset and set to kListEntries,
// the header, then the program's groups. 1 when the simulator is missing.
int RunThroughLibrary(int argc, char **argv, const std::function<void(const Options &, IBrimSimControl *)> &groups);

// What the library sends for a request of this id, read back from the
// simulator's call log, so the raw client sends the same body with the same
// types.
Wire CaptureWire(IBrimSimControl *sim, BRIMAPI_HANDLE h, uint32_t id);

// One sending thread: on the library's handle, or with raw set, the raw
// client's Send of the wire's prebuilt request.
struct Sender {
    BRIMAPI_HANDLE handle = nullptr;
    uint32_t id = BRIMAPI_MSG_0402;  // the library's record
    IBrimService *raw = nullptr;
    const Wire *wire = nullptr;
    VARIANT *request = nullptr;
    int count = 0;
    volatile LONG *failures = nullptr;
    HANDLE go = nullptr;  // set by AggregateRate
};

// Sends per second, all senders together, each on a thread of its own in the
// multithreaded apartment, started at once.
double AggregateRate(IBrimSimControl *sim, std::vector<Sender> senders);

}  // namespace bench
