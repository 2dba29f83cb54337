/*
 * Counts allocations by redirecting entries of the running program's import table to small hooks,
 * which add to a shared counter and pass the call on. CountAllocations patches the entries, zeroes
 * the counter, runs the step, copies the result and puts the old entries back. Calls that other
 * modules make through their own import tables go uncounted, so a heap block taken inside
 * SysAllocString is not added to blocks.
 */
#include "alloc_counter.h"

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <cstring>

namespace bench {

namespace {

using HeapAllocFn = LPVOID(WINAPI *)(HANDLE, DWORD, SIZE_T);
using SysAllocStringFn = BSTR(WINAPI *)(const OLECHAR *);
using SysAllocStringLenFn = BSTR(WINAPI *)(const OLECHAR *, UINT);

// The hooks call through these pointers, so they must hold the real functions before the step
// runs.
HeapAllocFn g_heapAlloc = nullptr;
SysAllocStringFn g_sysAllocString = nullptr;
SysAllocStringLenFn g_sysAllocStringLen = nullptr;
AllocationCount g_count;

LPVOID WINAPI CountingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    // Blocks from other heaps are passed on uncounted: two process-heap calls and one on a private
    // heap give blocks = 2.
    if (heap == GetProcessHeap()) ++g_count.blocks;
    return g_heapAlloc(heap, flags, size);
}
BSTR WINAPI CountingSysAllocString(const OLECHAR *text) {
    // Counted before the call, so a request that returns null counts too.
    ++g_count.strings;
    return g_sysAllocString(text);
}
BSTR WINAPI CountingSysAllocStringLen(const OLECHAR *text, UINT length) {
    ++g_count.strings;
    return g_sysAllocStringLen(text, length);
}

// Swaps the program's import of module!name for replacement; the import it
// replaced goes to *original (when original is given). False when the
// program does not import it.
bool Patch(const char *module, const char *name, void *replacement, void **original) {
    auto *base = reinterpret_cast<uint8_t *>(GetModuleHandleW(nullptr));
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return false;
    bool patched = false;
    for (auto *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); d->Name; ++d) {
        if (_stricmp(reinterpret_cast<const char *>(base + d->Name), module) != 0) continue;
        // Once loaded, FirstThunk holds function addresses, while OriginalFirstThunk still leads
        // to the names. The two arrays run in parallel, so the name at index 3 belongs to slot 3.
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk
                                                                                         : d->FirstThunk));
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An entry imported by ordinal has no name record to follow.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto *byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char *>(byName->Name), name) != 0) continue;
            DWORD old = 0;
            VirtualProtect(&slots->u1.Function, sizeof(void *), PAGE_READWRITE, &old);
            // Must be read before the next line overwrites the slot.
            if (original) *original = reinterpret_cast<void *>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(void *), old, &old);
            patched = true;
        }
    }
    return patched;
}

}  // namespace

AllocationCount CountAllocations(const std::function<void()> &step) {
    void *heapAlloc = nullptr, *sysAllocString = nullptr, *sysAllocStringLen = nullptr;
    Patch("kernel32.dll", "HeapAlloc", reinterpret_cast<void *>(&CountingHeapAlloc), &heapAlloc);
    Patch("oleaut32.dll", "SysAllocString", reinterpret_cast<void *>(&CountingSysAllocString), &sysAllocString);
    Patch("oleaut32.dll", "SysAllocStringLen", reinterpret_cast<void *>(&CountingSysAllocStringLen),
          &sysAllocStringLen);
    // A null result means no entry was replaced, so the function's own address serves.
    g_heapAlloc = reinterpret_cast<HeapAllocFn>(heapAlloc ? heapAlloc : reinterpret_cast<void *>(&HeapAlloc));
    g_sysAllocString = reinterpret_cast<SysAllocStringFn>(sysAllocString ? sysAllocString
                                                                         : reinterpret_cast<void *>(&SysAllocString));
    g_sysAllocStringLen = reinterpret_cast<SysAllocStringLenFn>(
        sysAllocStringLen ? sysAllocStringLen : reinterpret_cast<void *>(&SysAllocStringLen));
    // Drops whatever an earlier run left in the counter.
    g_count = {};
    step();
    const AllocationCount counted = g_count;
    // Only an entry that was replaced is put back.
    if (heapAlloc) Patch("kernel32.dll", "HeapAlloc", heapAlloc, nullptr);
    if (sysAllocString) Patch("oleaut32.dll", "SysAllocString", sysAllocString, nullptr);
    if (sysAllocStringLen) Patch("oleaut32.dll", "SysAllocStringLen", sysAllocStringLen, nullptr);
    return counted;
}

}  // namespace bench
