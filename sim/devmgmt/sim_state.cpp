#include "sim_state.h"

namespace zvxsim {

namespace {
// At namespace scope, built when the module is loaded: a function-local
// static would take the C++ runtime's guard, whose lock is a semaphore that
// stays open after the module is unloaded (one handle per load).
SimState g_state;
}  // namespace

SimState &SimState::Get() { return g_state; }

void SimState::FreeKeptHeaders() {
    // Clearing the list afterwards keeps a header from being freed twice.
    for (void *header : keptHeaders) {
        HeapFree(GetProcessHeap(), 0, header);
        ++counters.freedPropertyHeaders;
    }
    keptHeaders.clear();
}

int32_t SimState::Failure(const std::string &name, const SimProfile *profile,
                          const SimDevice *device) const {
    // A stored 0 counts as not set, so the search goes on to the device and then the profile.
    if (auto it = failures.find(name); it != failures.end() && it->second != 0) return it->second;
    if (device)
        if (auto it = device->failures.find(name); it != device->failures.end() && it->second != 0)
            return it->second;
    if (profile)
        if (auto it = profile->failures.find(name); it != profile->failures.end() && it->second != 0)
            return it->second;
    return 0;
}

int32_t DefaultChoice(const std::string &name) {
    if (name == "freesPropertyHeader") return ZVXSIM_HEADER_FREED_LATER;
    if (name == "valueForMissingProperty" || name == "sessionsOutliveReload") return 1;
    return -1;
}

int32_t SimState::Choice(const std::string &name) const {
    // Unlike in Failure, a stored 0 is a valid answer and ends the search.
    if (auto it = choices.find(name); it != choices.end()) return it->second;
    if (auto it = profileContract.find(name); it != profileContract.end()) return it->second;
    return DefaultChoice(name);
}

int32_t SimState::GlobalFailure(const std::string &name) const {
    if (auto it = failures.find(name); it != failures.end() && it->second != 0) return it->second;
    if (auto it = profileFailures.find(name); it != profileFailures.end()) return it->second;
    return 0;
}

void RaiseAccessViolation() {
    // Both volatiles keep the compiler from dropping the write; RaiseException covers the case
    // that it returns.
    volatile int *volatile unwritable = reinterpret_cast<int *>(uintptr_t{0x10});
    *unwritable = 1;
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    for (;;) {
    }
}

wchar_t *HeapString(const std::wstring &text) {
    // One extra character for the terminator.
    size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto *copy = static_cast<wchar_t *>(HeapAlloc(GetProcessHeap(), 0, bytes));
    if (copy) CopyMemory(copy, text.c_str(), bytes);
    return copy;
}

void HeapRelease(const void *block) {
    if (block) HeapFree(GetProcessHeap(), 0, const_cast<void *>(block));
}

}  // namespace zvxsim
