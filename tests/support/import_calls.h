// Counts the calls a module makes into chosen DLLs, one count per imported
// function, through its import table: each import of those DLLs is pointed
// at a small stub that counts and jumps on to the function the slot held.
// Exact, and the same on every machine: what a step calls, not how long it
// takes. Calls that a module makes through addresses it looked up itself
// (GetProcAddress) and calls made by other modules are not seen, so a
// benchmark harness calls what it needs between the steps it counts through
// looked-up addresses (HarnessCalls) and none of its own calls is counted.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Function name ("kernel32!CreateEventW") to calls.
using CallCounts = std::map<std::string, uint64_t>;

class ImportCallCounter {
public:
    // Every import of module (this executable when null) from one of dlls
    // (names as in the import table, case ignored). Nothing is counted
    // until Start.
    ImportCallCounter(HMODULE module, const std::vector<std::string> &dlls);
    // The stubs stay allocated: a thread may be passing through one just as
    // the counting stops.
    ~ImportCallCounter();
    ImportCallCounter(const ImportCallCounter &) = delete;
    ImportCallCounter &operator=(const ImportCallCounter &) = delete;

    // How many imports are counted (0: the module imports none of the DLLs,
    // or the stubs could not be made).
    size_t imports() const { return stubs_.size(); }

    // Zeroes the counts and points the imports at the stubs (each stub jumps
    // to what its slot held at this moment, such as an allocation meter's
    // replacement).
    void Start();
    // Puts the slots back as Start found them.
    void Stop();
    // The functions called since Start, those with a count only.
    CallCounts Counts() const;

private:
    struct Stub;
    std::vector<Stub *> stubs_;
    std::vector<void **> slots_;
    std::vector<std::string> names_;
    bool counting_ = false;
};

// What a harness calls between counted steps, looked up once by address so
// that no call of its own passes through the import table being counted.
struct HarnessCalls {
    DWORD(WINAPI *WaitForSingleObject)(HANDLE, DWORD);
    BOOL(WINAPI *SetEvent)(HANDLE);
    BOOL(WINAPI *ResetEvent)(HANDLE);
    void(WINAPI *Sleep)(DWORD);
    static const HarnessCalls &Get();
};

}  // namespace testing_support
