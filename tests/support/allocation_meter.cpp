#include "allocation_meter.h"

#include <oleauto.h>
#include <objbase.h>

#include <malloc.h>

#include <cstring>
#include <vector>

#include "import_redirect.h"

namespace testing_support {

namespace {

volatile LONG64 g_live = 0;
volatile LONG64 g_peak = 0;
volatile LONG64 g_runtimeBlocks = 0, g_heapBlocks = 0, g_otherHeapBlocks = 0, g_strings = 0, g_taskBlocks = 0,
                g_bytes = 0;

void Count(int64_t delta) {
    const LONG64 now = ::InterlockedAdd64(&g_live, delta);
    LONG64 peak = g_peak;
    while (now > peak) {
        const LONG64 seen = ::InterlockedCompareExchange64(&g_peak, now, peak);
        if (seen == peak) break;
        peak = seen;
    }
}

void Allocated(volatile LONG64 &kind, size_t asked) {
    ::InterlockedIncrement64(&kind);
    ::InterlockedAdd64(&g_bytes, static_cast<LONG64>(asked));
}

// What the replacements ask of the platform themselves, looked up by address
// once: a call of theirs through this program's import table would count as
// the program's own where a counter watches that table (import_calls.h).
struct Helpers {
    HANDLE processHeap;
    size_t(__cdecl *msize)(void *);
    SIZE_T(WINAPI *heapSize)(HANDLE, DWORD, LPCVOID);
    UINT(WINAPI *stringByteLen)(BSTR);
};
const Helpers &Helper() {
    static const Helpers helpers = [] {
        Helpers h{};
        h.processHeap = ::GetProcessHeap();
        h.msize = reinterpret_cast<decltype(h.msize)>(
            reinterpret_cast<void *>(::GetProcAddress(::GetModuleHandleW(L"msvcrt.dll"), "_msize")));
        h.heapSize = reinterpret_cast<decltype(h.heapSize)>(
            reinterpret_cast<void *>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "HeapSize")));
        h.stringByteLen = reinterpret_cast<decltype(h.stringByteLen)>(
            reinterpret_cast<void *>(::GetProcAddress(::LoadLibraryW(L"oleaut32.dll"), "SysStringByteLen")));
        return h;
    }();
    return helpers;
}
size_t BlockSize(void *p) { return Helper().msize(p); }
SIZE_T HeapBlockSize(HANDLE heap, LPCVOID p) { return Helper().heapSize(heap, 0, p); }

int64_t BlockCost(size_t size) { return static_cast<int64_t>(size) + AllocationMeter::kBlockOverhead; }
// A BSTR holds its length prefix and terminator beside its bytes.
size_t BstrBytes(BSTR s) { return Helper().stringByteLen(s) + sizeof(DWORD) + sizeof(WCHAR); }
int64_t BstrCost(BSTR s) { return BlockCost(BstrBytes(s)); }

// The original functions, as the import tables held them (every module
// resolves an import to the same function).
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
decltype(&::CoTaskMemAlloc) real_CoTaskMemAlloc;
decltype(&::CoTaskMemFree) real_CoTaskMemFree;

void *__cdecl Malloc(size_t size) {
    void *p = real_malloc(size);
    if (p) {
        Count(BlockCost(BlockSize(p)));
        Allocated(g_runtimeBlocks, size);
    }
    return p;
}

void *__cdecl Calloc(size_t count, size_t size) {
    void *p = real_calloc(count, size);
    if (p) {
        Count(BlockCost(BlockSize(p)));
        Allocated(g_runtimeBlocks, count * size);
    }
    return p;
}

void *__cdecl Realloc(void *old, size_t size) {
    const int64_t before = old ? BlockCost(BlockSize(old)) : 0;
    void *p = real_realloc(old, size);
    if (p) {
        Count(BlockCost(BlockSize(p)) - before);
        Allocated(g_runtimeBlocks, size);
    } else if (old && size == 0) {
        Count(-before);
    }
    return p;
}

void __cdecl Free(void *p) {
    if (p) Count(-BlockCost(BlockSize(p)));
    real_free(p);
}

LPVOID WINAPI MeteredHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    void *p = real_HeapAlloc(heap, flags, size);
    if (p) {
        Count(BlockCost(size));
        Allocated(heap == Helper().processHeap ? g_heapBlocks : g_otherHeapBlocks, size);
    }
    return p;
}

LPVOID WINAPI MeteredHeapReAlloc(HANDLE heap, DWORD flags, LPVOID old, SIZE_T size) {
    const SIZE_T before = old ? HeapBlockSize(heap, old) : 0;
    void *p = real_HeapReAlloc(heap, flags, old, size);
    if (p && before != static_cast<SIZE_T>(-1)) {
        Count(static_cast<int64_t>(size) - static_cast<int64_t>(before));
        Allocated(heap == Helper().processHeap ? g_heapBlocks : g_otherHeapBlocks, size);
    }
    return p;
}

BOOL WINAPI MeteredHeapFree(HANDLE heap, DWORD flags, LPVOID p) {
    const SIZE_T size = p ? HeapBlockSize(heap, p) : static_cast<SIZE_T>(-1);
    const BOOL freed = real_HeapFree(heap, flags, p);
    if (freed && p && size != static_cast<SIZE_T>(-1)) Count(-BlockCost(size));
    return freed;
}

BSTR Made(BSTR s) {
    if (s) {
        Count(BstrCost(s));
        Allocated(g_strings, BstrBytes(s));
    }
    return s;
}

BSTR WINAPI MeteredSysAllocString(const OLECHAR *text) { return Made(real_SysAllocString(text)); }
BSTR WINAPI MeteredSysAllocStringLen(const OLECHAR *text, UINT units) {
    return Made(real_SysAllocStringLen(text, units));
}
BSTR WINAPI MeteredSysAllocStringByteLen(LPCSTR text, UINT bytes) {
    return Made(real_SysAllocStringByteLen(text, bytes));
}

INT WINAPI MeteredSysReAllocStringLen(BSTR *target, const OLECHAR *text, UINT units) {
    const int64_t before = target && *target ? BstrCost(*target) : 0;
    const INT ok = real_SysReAllocStringLen(target, text, units);
    if (ok) {
        Count(BstrCost(*target) - before);
        Allocated(g_strings, BstrBytes(*target));
    }
    return ok;
}

void WINAPI MeteredSysFreeString(BSTR s) {
    if (s) Count(-BstrCost(s));
    real_SysFreeString(s);
}

LPVOID WINAPI MeteredCoTaskMemAlloc(SIZE_T size) {
    void *p = real_CoTaskMemAlloc(size);
    if (p) {
        Count(BlockCost(size));
        Allocated(g_taskBlocks, size);
    }
    return p;
}

// Task memory is counted when it is made, not when it goes: its size is not
// asked for at the free.
void WINAPI MeteredCoTaskMemFree(LPVOID p) { real_CoTaskMemFree(p); }

struct Redirected {
    void **slot;
    void *original;
};
std::vector<Redirected> &RedirectedSlots() {
    static auto *slots = new std::vector<Redirected>();
    return *slots;
}
std::vector<HMODULE> &InstalledModules() {
    static auto *modules = new std::vector<HMODULE>();
    return *modules;
}

template <class F>
bool Hook(HMODULE module, const char *dll, const char *name, F replacement, F &original, bool required) {
    bool found = false;
    ForEachImport(module, [&](const ImportSlot &import) {
        if (::lstrcmpiA(import.dll, dll) != 0 || std::strcmp(import.name, name) != 0) return;
        if (*import.slot == reinterpret_cast<void *>(replacement)) return;
        void *previous = *import.slot;
        // The original is known before its import is redirected, so no call
        // ever reaches a replacement whose original is still unknown.
        if (!original) original = reinterpret_cast<F>(previous);
        if (!WriteImportSlot(import.slot, reinterpret_cast<void *>(replacement))) return;
        RedirectedSlots().push_back({import.slot, previous});
        found = true;
    });
    return found || !required;
}

}  // namespace

bool AllocationMeter::Install(HMODULE module) {
    if (!module) module = ::GetModuleHandleW(nullptr);
    Helper();
    for (HMODULE m : InstalledModules())
        if (m == module) return true;
    bool ok = true;
    ok &= Hook(module, "msvcrt.dll", "malloc", &Malloc, real_malloc, true);
    ok &= Hook(module, "msvcrt.dll", "free", &Free, real_free, true);
    ok &= Hook(module, "msvcrt.dll", "calloc", &Calloc, real_calloc, false);
    ok &= Hook(module, "msvcrt.dll", "realloc", &Realloc, real_realloc, false);
    ok &= Hook(module, "kernel32.dll", "HeapAlloc", &MeteredHeapAlloc, real_HeapAlloc, true);
    ok &= Hook(module, "kernel32.dll", "HeapFree", &MeteredHeapFree, real_HeapFree, true);
    ok &= Hook(module, "kernel32.dll", "HeapReAlloc", &MeteredHeapReAlloc, real_HeapReAlloc, false);
    ok &= Hook(module, "oleaut32.dll", "SysAllocString", &MeteredSysAllocString, real_SysAllocString, true);
    ok &= Hook(module, "oleaut32.dll", "SysAllocStringLen", &MeteredSysAllocStringLen, real_SysAllocStringLen, true);
    ok &= Hook(module, "oleaut32.dll", "SysAllocStringByteLen", &MeteredSysAllocStringByteLen,
               real_SysAllocStringByteLen, false);
    ok &= Hook(module, "oleaut32.dll", "SysReAllocStringLen", &MeteredSysReAllocStringLen, real_SysReAllocStringLen,
               false);
    ok &= Hook(module, "oleaut32.dll", "SysFreeString", &MeteredSysFreeString, real_SysFreeString, true);
    ok &= Hook(module, "ole32.dll", "CoTaskMemAlloc", &MeteredCoTaskMemAlloc, real_CoTaskMemAlloc, false);
    ok &= Hook(module, "ole32.dll", "CoTaskMemFree", &MeteredCoTaskMemFree, real_CoTaskMemFree, false);
    InstalledModules().push_back(module);
    return ok;
}

void AllocationMeter::Remove() {
    std::vector<Redirected> &slots = RedirectedSlots();
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) WriteImportSlot(it->slot, it->original);
    slots.clear();
    InstalledModules().clear();
}

void AllocationMeter::Start() {
    ::InterlockedExchange64(&g_live, 0);
    ::InterlockedExchange64(&g_peak, 0);
    for (volatile LONG64 *n : {&g_runtimeBlocks, &g_heapBlocks, &g_otherHeapBlocks, &g_strings, &g_taskBlocks, &g_bytes})
        ::InterlockedExchange64(n, 0);
}

int64_t AllocationMeter::Peak() { return g_peak; }
int64_t AllocationMeter::Live() { return g_live; }

AllocationCounts AllocationMeter::Counts() {
    AllocationCounts c;
    c.runtimeBlocks = static_cast<uint64_t>(g_runtimeBlocks);
    c.heapBlocks = static_cast<uint64_t>(g_heapBlocks);
    c.otherHeapBlocks = static_cast<uint64_t>(g_otherHeapBlocks);
    c.strings = static_cast<uint64_t>(g_strings);
    c.taskBlocks = static_cast<uint64_t>(g_taskBlocks);
    c.bytes = static_cast<uint64_t>(g_bytes);
    return c;
}

}  // namespace testing_support
