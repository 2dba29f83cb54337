// Heap figures over every heap of the process (the process heap, the C
// runtime's, COM's), for rows that count what a step holds or allocates.
#pragma once

#include <cstdint>
#include <functional>

namespace bench {

struct HeapFigures {
    uint64_t bytes = 0;   // in busy blocks
    uint64_t blocks = 0;  // busy blocks
};
HeapFigures AllHeaps();

// Busy blocks that one call of make() leaves behind, averaged over n calls
// whose results are kept (by make) until release() frees them all, rounded to
// a whole count. What a step allocates and does not free, such as a record's
// blocks and strings.
unsigned BlocksLeftPerCall(int n, const std::function<void()> &make, const std::function<void()> &release);

// The record-memory allocations a step makes: process-heap blocks (HeapAlloc)
// and strings (SysAllocString and its kin) called from this program's own
// code, the library's objects linked in among it. Kept and temporary
// allocations alike, unlike a heap walk, which sees only what is left. The
// allocation meter (allocation_meter.h) is in place only while the step
// runs, so timed rows run through the plain imports.
struct AllocationCount {
    unsigned blocks = 0;
    unsigned strings = 0;
    unsigned total() const { return blocks + strings; }
};
AllocationCount CountAllocations(const std::function<void()> &step);

}  // namespace bench
