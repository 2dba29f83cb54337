#include "heap_figures.h"

#include <windows.h>

#include <cmath>
#include <vector>

#include "allocation_meter.h"

namespace bench {

AllocationCount CountAllocations(const std::function<void()> &step) {
    using testing_support::AllocationMeter;
    AllocationMeter::Install();
    AllocationMeter::Start();
    step();
    const testing_support::AllocationCounts counts = AllocationMeter::Counts();
    AllocationMeter::Remove();
    return {static_cast<unsigned>(counts.heapBlocks), static_cast<unsigned>(counts.strings)};
}


HeapFigures AllHeaps() {
    HeapFigures f;
    std::vector<HANDLE> heaps(64);
    DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    // The return value is the full number of heaps even when the array is too small. With 70
    // heaps, the array grows to 86, is filled again and is then trimmed to 70.
    if (count > heaps.size()) {
        heaps.resize(count + 16);
        count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    }
    heaps.resize(count < heaps.size() ? count : heaps.size());
    for (HANDLE heap : heaps) {
        if (!HeapLock(heap)) continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heap, &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                f.bytes += entry.cbData;
                ++f.blocks;
            }
        }
        HeapUnlock(heap);
    }
    return f;
}

unsigned BlocksLeftPerCall(int n, const std::function<void()> &make, const std::function<void()> &release) {
    make();  // first-use allocations of the step itself are not the step's
    release();
    const HeapFigures before = AllHeaps();
    for (int i = 0; i < n; ++i) make();
    const HeapFigures after = AllHeaps();
    release();
    // Doubles let a drop come out negative, and so return 0, where unsigned subtraction would
    // wrap.
    const double perCall = (double(after.blocks) - double(before.blocks)) / n;
    return perCall > 0 ? static_cast<unsigned>(std::lround(perCall)) : 0;
}

}  // namespace bench
