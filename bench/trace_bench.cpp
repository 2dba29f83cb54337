// The library's trace: Send+Free with the trace at each level against the
// trace off, in the same process and the same rounds.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "brimapi.h"
#include "library_sends.h"
#include "raw_service.h"
#include "send_request.h"

using namespace bench;

namespace {

// The library's trace: off it is one compare per exported call; the rows
// show what switching it on to a file costs against it, at each level (every
// call; its steps too; the wire's bodies too): the lines are buffered and
// written by the trace's own thread.
void BenchTrace(const Options &o, IBrimSimControl *sim) {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    const std::string file = std::string(folder) + "trace_bench.jsonl";
    auto setTrace = [&](const char *level) {
        SetEnvironmentVariableA("BRIMAPI_TRACE", level);
        SetEnvironmentVariableA("BRIMAPI_TRACE_FILE", file.c_str());
        BRIMAPI_Initialize(BRIMAPI_VERSION);  // reads the settings again
        BRIMAPI_Terminate();                  // one user less, the handle stays
    };
    BRIMAPI_HANDLE h = OpenDevice();
    if (h == nullptr) {
        PrintNote("trace: the open failed");
        return;
    }
    int failures = 0;
    const int n = o.Batch(500);
    // Every send made with the trace on must have its line in the file: the
    // rows are a load the trace promises to keep up with.
    auto countLines = [&](const std::string &path, const char *needle) {
        uint64_t count = 0;
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) return count;
        std::vector<char> line(1 << 16);
        while (std::fgets(line.data(), static_cast<int>(line.size()), f))
            if (std::strstr(line.data(), needle)) ++count;
        std::fclose(f);
        return count;
    };
    LibrarySends(sim, h, BRIMAPI_MSG_0402, o.Batch(50), &failures);  // warm-up
    for (const char *level : {"calls", "steps", "wire"}) {
        const bool calls = std::strcmp(level, "calls") == 0;
        DeleteFileA(file.c_str());
        DeleteFileA((file + ".1").c_str());
        uint64_t traced = 0;
        Row row = MeasureTime(
            std::string("Send+Free 0x402, trace on (") + level + ", to a file) vs off", o.rounds,
            calls ? Target::TraceOn : Target::TraceLevel,
            [&] {
                setTrace(level);
                const double t = LibrarySends(sim, h, BRIMAPI_MSG_0402, n, &failures);
                traced += static_cast<uint64_t>(n);
                setTrace("0");
                return t;
            },
            [&] { return LibrarySends(sim, h, BRIMAPI_MSG_0402, n, &failures); });
        PrintRow(row);
        if (failures) PrintNote(std::to_string(failures) + " sends failed in " + row.name);
        // The trace was switched off through an initialisation: everything
        // buffered is in the file.
        const char *sendLine = "\"call\":\"BRIMAPI_SendMessage\"";
        const uint64_t lines = countLines(file, sendLine) + countLines(file + ".1", sendLine);
        const uint64_t dropped = countLines(file, "\"trace.dropped\"") + countLines(file + ".1", "\"trace.dropped\"");
        PrintNote(std::string("trace (") + level + "): " + std::to_string(lines) + " SendMessage lines for " +
                  std::to_string(traced) + " traced sends" +
                  (lines == traced && dropped == 0 ? ", none lost" : ", LINES LOST") +
                  (dropped ? ", " + std::to_string(dropped) + " drop notes" : std::string()));
    }
    SetEnvironmentVariableA("BRIMAPI_TRACE", nullptr);
    SetEnvironmentVariableA("BRIMAPI_TRACE_FILE", nullptr);
    BRIMAPI_CloseHandle(h);
    DeleteFileA(file.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    return RunThroughLibrary(argc, argv, [](const Options &o, IBrimSimControl *sim) {
        if (o.Wants("trace")) BenchTrace(o, sim);
    });
}
