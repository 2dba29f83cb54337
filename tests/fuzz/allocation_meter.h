// Peak memory of a stretch of code, as the allocators the converters use see
// it: the C runtime's malloc family (operator new and the containers), heap
// blocks (HeapAlloc, HeapFree) and BSTRs (SysAllocString, SysAllocStringLen,
// SysFreeString). The calls of this executable are redirected through its
// import table once; from then on every block is counted with its size plus
// kBlockOverhead bytes of heap bookkeeping while it lives.
//
// The meter counts process-wide and is meant for one thread at a time: the
// fuzz cases run on the test's own thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

class AllocationMeter {
public:
    static constexpr int64_t kBlockOverhead = 16;

    // Redirects the imports once; false when one of them could not be found
    // (nothing is then measured and Peak stays 0).
    static bool Install();

    // Starts a stretch: what lives now counts as zero.
    static void Start();
    // The most bytes that lived at once since Start, above what lived then.
    static int64_t Peak();
    // Bytes living now, above what lived at Start (negative when more was
    // freed than allocated).
    static int64_t Live();
};

}  // namespace fuzz
