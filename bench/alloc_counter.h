// Counts the record-memory allocations a step makes: process-heap blocks
// (HeapAlloc) and strings (SysAllocString, SysAllocStringLen) called from
// this program's own code, the library's objects linked in among it. Kept and
// temporary allocations alike, unlike a heap walk, which sees only what is
// left. The counting hooks are in place only while the step runs.
#pragma once

#include <functional>

namespace bench {

struct AllocationCount {
    unsigned blocks = 0;
    unsigned strings = 0;
    unsigned total() const { return blocks + strings; }
};

AllocationCount CountAllocations(const std::function<void()> &step);

}  // namespace bench
