// brimctl's view of the library's trace: --trace switches the trace on for
// the run (through its environment variables, before the library is first
// called), and the lines it wrote are printed as they come: readable one-line
// summaries in text, the trace's own objects with --json, message bodies
// with their sub-blocks split out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output.h"

namespace brimctl {

// A wire body as hex with its sub-blocks split out: a big-endian count word,
// then per sub-block a 2-byte id and a 2-byte length that includes the four
// header bytes, the payload padded to a multiple of 4.
Value SplitBody(const std::vector<uint8_t> &body);

class TraceReader {
public:
    // level: "calls", "steps" or "wire"; file: where the library writes (a
    // temporary file, removed at the end, when empty).
    TraceReader(const std::string &level, const std::string &file);
    ~TraceReader();
    TraceReader(const TraceReader &) = delete;
    TraceReader &operator=(const TraceReader &) = delete;

    // Prints the lines written since the last call.
    void PrintNew(Printer &out);

private:
    std::string path_;
    bool temporary_ = false;
    uint64_t offset_ = 0;
    std::string partial_;
    uint64_t firstUs_ = 0;
};

}  // namespace brimctl
