// Memory a stretch of code allocates, as the allocators the library and its
// converters use see it: the C runtime's malloc family (operator new and the
// containers), heap blocks (HeapAlloc, HeapReAlloc, HeapFree), BSTRs
// (SysAllocString, SysAllocStringLen, SysAllocStringByteLen,
// SysReAllocStringLen, SysFreeString) and COM task memory (CoTaskMemAlloc,
// CoTaskMemFree). The calls of a module (this executable, or a DLL such as
// the library) are redirected through its import table; from then on every
// block is counted while it lives (its size plus kBlockOverhead bytes of
// heap bookkeeping) and every allocation is counted by kind, with the bytes
// it asked for.
//
// The meter counts process-wide. The fuzz tests install it once and keep it;
// a benchmark removes it again after the stretch it counts, so its timed rows
// run through the plain imports.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace testing_support {

// Allocations since AllocationMeter::Start, by kind.
struct AllocationCounts {
    uint64_t runtimeBlocks = 0;  // malloc, calloc, realloc of a new block (operator new)
    uint64_t heapBlocks = 0;     // HeapAlloc on the process heap
    uint64_t otherHeapBlocks = 0;  // HeapAlloc on any other heap
    uint64_t strings = 0;        // BSTRs made (SysAllocString*, SysReAllocStringLen)
    uint64_t taskBlocks = 0;     // CoTaskMemAlloc
    uint64_t bytes = 0;          // bytes asked for by all of them
    uint64_t total() const { return runtimeBlocks + heapBlocks + otherHeapBlocks + strings + taskBlocks; }
};

class AllocationMeter {
public:
    static constexpr int64_t kBlockOverhead = 16;

    // Redirects the imports of module (this executable when null) once;
    // false when one it needs could not be found in it (nothing is then
    // measured there).
    static bool Install(HMODULE module = nullptr);
    // Puts back every import Install redirected, in every module.
    static void Remove();

    // Starts a stretch: what lives now counts as zero, no allocation counted.
    static void Start();
    // The most bytes that lived at once since Start, above what lived then.
    static int64_t Peak();
    // Bytes living now, above what lived at Start (negative when more was
    // freed than allocated).
    static int64_t Live();
    // Allocations since Start.
    static AllocationCounts Counts();
};

}  // namespace testing_support
