/*
 * Meters the memory held through malloc, Win32 heap and BSTR calls by redirecting imports to
 * replacements, which call the original function and pass the change in cost to one shared
 * counter. Install comes first; Start then zeroes the running total and its peak, the measured
 * code runs, and Peak and Live read the results. An allocation is charged its size plus a fixed
 * overhead, and its release takes the charge back. The counters change through interlocked
 * operations, so metered calls may come from several threads.
 */
#include "allocation_meter.h"

#include <windows.h>
#include <oleauto.h>

#include <malloc.h>

#include <cstring>

#include "import_redirect.h"

namespace fuzz {

namespace {

volatile LONG64 g_live = 0;
volatile LONG64 g_peak = 0;
bool g_installed = false;

void Count(int64_t delta) {
    const LONG64 now = ::InterlockedAdd64(&g_live, delta);
    // Raises the peak unless another thread has set a higher one. With the peak at 120 and now at
    // 150, a thread that stores 140 in between makes the exchange fail; the loop then retries
    // against 140. Had it stored 160, the loop would end.
    LONG64 peak = g_peak;
    while (now > peak) {
        const LONG64 seen = ::InterlockedCompareExchange64(&g_peak, now, peak);
        if (seen == peak) break;
        peak = seen;
    }
}

int64_t BlockCost(size_t size) { return static_cast<int64_t>(size) + AllocationMeter::kBlockOverhead; }
// A BSTR holds its length prefix and terminator beside its bytes.
int64_t BstrCost(BSTR s) { return BlockCost(::SysStringByteLen(s) + sizeof(DWORD) + sizeof(WCHAR)); }

// The original functions, as the import table held them.
decltype(&::malloc) real_malloc;
decltype(&::calloc) real_calloc;
decltype(&::realloc) real_realloc;
decltype(&::free) real_free;
decltype(&::HeapAlloc) real_HeapAlloc;
decltype(&::HeapReAlloc) real_HeapReAlloc;
decltype(&::HeapFree) real_HeapFree;
decltype(&::SysAllocString) real_SysAllocString;
decltype(&::SysAllocStringLen) real_SysAllocStringLen;
decltype(&::SysAllocStringByteLen) real_SysAllocStringByteLen;
decltype(&::SysReAllocStringLen) real_SysReAllocStringLen;
decltype(&::SysFreeString) real_SysFreeString;

void *__cdecl Malloc(size_t size) {
    void *p = real_malloc(size);
    // Charges the size the runtime reports, because Free knows only the pointer and has to
    // subtract the same figure.
    if (p) Count(BlockCost(::_msize(p)));
    return p;
}

void *__cdecl Calloc(size_t count, size_t size) {
    void *p = real_calloc(count, size);
    if (p) Count(BlockCost(::_msize(p)));
    return p;
}

void *__cdecl Realloc(void *old, size_t size) {
    // Measured first, because the old block may be gone after the call. Growing from 100 to 160
    // bytes counts 60, as the overhead cancels out. A failed resize leaves the old block in place
    // and counts nothing; a null result for size 0 means the block was freed, so its whole cost
    // comes off.
    const int64_t before = old ? BlockCost(::_msize(old)) : 0;
    void *p = real_realloc(old, size);
    if (p) Count(BlockCost(::_msize(p)) - before);
    else if (old && size == 0) Count(-before);
    return p;
}

void __cdecl Free(void *p) {
    if (p) Count(-BlockCost(::_msize(p)));
    real_free(p);
}

LPVOID WINAPI MeteredHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    void *p = real_HeapAlloc(heap, flags, size);
    if (p) Count(BlockCost(size));
    return p;
}

LPVOID WINAPI MeteredHeapReAlloc(HANDLE heap, DWORD flags, LPVOID old, SIZE_T size) {
    const SIZE_T before = old ? ::HeapSize(heap, 0, old) : 0;
    void *p = real_HeapReAlloc(heap, flags, old, size);
    if (p && before != static_cast<SIZE_T>(-1)) Count(static_cast<int64_t>(size) - static_cast<int64_t>(before));
    return p;
}

BOOL WINAPI MeteredHeapFree(HANDLE heap, DWORD flags, LPVOID p) {
    // The size has to be read while the block still exists. Null gets the same -1 that HeapSize
    // returns on failure, so neither case is counted, nor is a free that fails.
    const SIZE_T size = p ? ::HeapSize(heap, 0, p) : static_cast<SIZE_T>(-1);
    const BOOL freed = real_HeapFree(heap, flags, p);
    if (freed && p && size != static_cast<SIZE_T>(-1)) Count(-BlockCost(size));
    return freed;
}

BSTR WINAPI MeteredSysAllocString(const OLECHAR *text) {
    BSTR s = real_SysAllocString(text);
    // A two-character string costs 4 bytes of text, 4 of length prefix and 2 of terminator: 10,
    // plus the block overhead.
    if (s) Count(BstrCost(s));
    return s;
}

BSTR WINAPI MeteredSysAllocStringLen(const OLECHAR *text, UINT units) {
    BSTR s = real_SysAllocStringLen(text, units);
    if (s) Count(BstrCost(s));
    return s;
}

BSTR WINAPI MeteredSysAllocStringByteLen(LPCSTR text, UINT bytes) {
    BSTR s = real_SysAllocStringByteLen(text, bytes);
    if (s) Count(BstrCost(s));
    return s;
}

INT WINAPI MeteredSysReAllocStringLen(BSTR *target, const OLECHAR *text, UINT units) {
    const int64_t before = target && *target ? BstrCost(*target) : 0;
    const INT ok = real_SysReAllocStringLen(target, text, units);
    if (ok) Count(BstrCost(*target) - before);
    return ok;
}

void WINAPI MeteredSysFreeString(BSTR s) {
    if (s) Count(-BstrCost(s));
    real_SysFreeString(s);
}

// Replacement and original share the type F, so a replacement with another signature does not
// compile. An import that cannot be redirected counts as a failure only if it is required.
template <class F>
bool Hook(const char *dll, const char *name, F replacement, F &original, bool required) {
    void *saved = nullptr;
    if (!testing_support::RedirectImport(dll, name, reinterpret_cast<void *>(replacement), &saved)) return !required;
    original = reinterpret_cast<F>(saved);
    return true;
}

}  // namespace

bool AllocationMeter::Install() {
    if (g_installed) return true;
    bool ok = true;
    // Each original is set before its import is redirected, so no call ever
    // reaches a replacement whose original is still unknown.
    ok &= Hook("msvcrt.dll", "malloc", &Malloc, real_malloc, true);
    ok &= Hook("msvcrt.dll", "free", &Free, real_free, true);
    ok &= Hook("msvcrt.dll", "calloc", &Calloc, real_calloc, false);
    ok &= Hook("msvcrt.dll", "realloc", &Realloc, real_realloc, false);
    ok &= Hook("kernel32.dll", "HeapAlloc", &MeteredHeapAlloc, real_HeapAlloc, true);
    ok &= Hook("kernel32.dll", "HeapFree", &MeteredHeapFree, real_HeapFree, true);
    ok &= Hook("kernel32.dll", "HeapReAlloc", &MeteredHeapReAlloc, real_HeapReAlloc, false);
    ok &= Hook("oleaut32.dll", "SysAllocString", &MeteredSysAllocString, real_SysAllocString, true);
    ok &= Hook("oleaut32.dll", "SysAllocStringLen", &MeteredSysAllocStringLen, real_SysAllocStringLen, true);
    ok &= Hook("oleaut32.dll", "SysAllocStringByteLen", &MeteredSysAllocStringByteLen, real_SysAllocStringByteLen, false);
    ok &= Hook("oleaut32.dll", "SysReAllocStringLen", &MeteredSysReAllocStringLen, real_SysReAllocStringLen, false);
    ok &= Hook("oleaut32.dll", "SysFreeString", &MeteredSysFreeString, real_SysFreeString, true);
    g_installed = ok;
    return ok;
}

// A block allocated before this call and freed after it can take Live below zero, since only its
// release is counted. Peak starts at 0 and is only ever raised until the next Start.
void AllocationMeter::Start() {
    ::InterlockedExchange64(&g_live, 0);
    ::InterlockedExchange64(&g_peak, 0);
}

int64_t AllocationMeter::Peak() { return g_peak; }
int64_t AllocationMeter::Live() { return g_live; }

}  // namespace fuzz
