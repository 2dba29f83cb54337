// Redirects one import of this executable (its import table's slot for a
// function of a DLL) to a replacement, so a test can watch what the code
// linked into it calls: the library's objects in the unit tests, the
// converters in the fuzz tests. Calls made from other modules are not seen.
#pragma once

// (module is an HMODULE; void * keeps this header free of windows.h)

namespace testing_support {

// Points the import of name from dll at replacement and stores the previous
// target in *original. False when this executable does not import it.
bool RedirectImport(const char *dll, const char *name, void *replacement, void **original);
// The same in the import table of another loaded module (the library's DLL,
// say): only that module's calls are redirected.
bool RedirectImportOf(void *module, const char *dll, const char *name, void *replacement, void **original);

}  // namespace testing_support
