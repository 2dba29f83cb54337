// Redirects imports of a module (its import table's slot for a function of a
// DLL) to a replacement, so a test or a benchmark can watch what the code of
// that module calls: the library's objects linked into a unit test, the
// converters in the fuzz tests, the DLL's own calls in the counted benchmark
// rows. Calls made from other modules are not seen. The one import patcher of
// the tests and the benchmarks.
#pragma once

#include <windows.h>

#include <functional>

namespace testing_support {

// One named import of a module: the DLL and function it names and the slot
// the loader filled with the function's address.
struct ImportSlot {
    const char *dll;
    const char *name;
    void **slot;
};

// Calls visit for every import by name of module (this executable when
// null).
void ForEachImport(HMODULE module, const std::function<void(const ImportSlot &)> &visit);

// Writes value into an import slot (its page made writable for the write).
bool WriteImportSlot(void **slot, void *value);

// Points every import of name from dll in module at replacement and stores
// the previous target in *original (when given). False when the module
// does not import it.
bool RedirectImport(HMODULE module, const char *dll, const char *name, void *replacement, void **original);

// The same for this executable.
bool RedirectImport(const char *dll, const char *name, void *replacement, void **original);
// The same in the import table of another loaded module (the library's DLL,
// say): only that module's calls are redirected.
inline bool RedirectImportOf(void *module, const char *dll, const char *name, void *replacement, void **original) {
    return RedirectImport(static_cast<HMODULE>(module), dll, name, replacement, original);
}

}  // namespace testing_support
