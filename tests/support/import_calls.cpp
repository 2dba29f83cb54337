#include "import_calls.h"

#include <cctype>
#include <cstring>

#include "import_redirect.h"

namespace testing_support {

// x64 code: lock inc qword [rip+count]; jmp qword [rip+target]; then the
// count and the target beside it. Flags are free at a call's entry.
struct ImportCallCounter::Stub {
    uint8_t code[16];
    volatile uint64_t count;
    void *target;
};
static_assert(sizeof(void *) == 8, "the stubs are x64 code");

namespace {

std::string Lower(const char *text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Stem(const std::string &dll) {
    const size_t dot = dll.rfind('.');
    return dot == std::string::npos ? dll : dll.substr(0, dot);
}

}  // namespace

ImportCallCounter::ImportCallCounter(HMODULE module, const std::vector<std::string> &dlls) {
    std::vector<std::string> wanted;
    for (const std::string &d : dlls) wanted.push_back(Lower(d.c_str()));
    std::vector<ImportSlot> chosen;
    ForEachImport(module, [&](const ImportSlot &import) {
        const std::string dll = Lower(import.dll);
        for (const std::string &w : wanted)
            if (dll == w) chosen.push_back(import);
    });
    if (chosen.empty()) return;
    auto *page = static_cast<Stub *>(::VirtualAlloc(nullptr, sizeof(Stub) * chosen.size(), MEM_COMMIT | MEM_RESERVE,
                                                   PAGE_EXECUTE_READWRITE));
    if (!page) return;
    for (size_t i = 0; i < chosen.size(); ++i) {
        Stub *stub = page + i;
        uint8_t *code = stub->code;
        const auto at = reinterpret_cast<intptr_t>(code);
        const auto count = static_cast<int32_t>(reinterpret_cast<intptr_t>(&stub->count) - (at + 8));
        const auto target = static_cast<int32_t>(reinterpret_cast<intptr_t>(&stub->target) - (at + 14));
        const uint8_t inc[] = {0xF0, 0x48, 0xFF, 0x05};
        const uint8_t jmp[] = {0xFF, 0x25};
        std::memcpy(code, inc, 4);
        std::memcpy(code + 4, &count, 4);
        std::memcpy(code + 8, jmp, 2);
        std::memcpy(code + 10, &target, 4);
        code[14] = code[15] = 0xCC;
        stub->count = 0;
        stub->target = *chosen[i].slot;
        stubs_.push_back(stub);
        slots_.push_back(chosen[i].slot);
        names_.push_back(Stem(Lower(chosen[i].dll)) + "!" + chosen[i].name);
    }
    ::FlushInstructionCache(::GetCurrentProcess(), page, sizeof(Stub) * chosen.size());
    // The slots stay writable while the counter lives, so that starting and
    // stopping are plain writes and make no call of their own.
    for (void **slot : slots_) {
        DWORD old = 0;
        ::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
    }
}

ImportCallCounter::~ImportCallCounter() { Stop(); }

void ImportCallCounter::Start() {
    if (counting_) return;
    for (size_t i = 0; i < stubs_.size(); ++i) {
        stubs_[i]->count = 0;
        stubs_[i]->target = *slots_[i];
    }
    for (size_t i = 0; i < stubs_.size(); ++i)
        ::InterlockedExchangePointer(reinterpret_cast<void *volatile *>(slots_[i]), stubs_[i]->code);
    counting_ = true;
}

void ImportCallCounter::Stop() {
    if (!counting_) return;
    for (size_t i = 0; i < stubs_.size(); ++i)
        ::InterlockedExchangePointer(reinterpret_cast<void *volatile *>(slots_[i]), stubs_[i]->target);
    counting_ = false;
}

CallCounts ImportCallCounter::Counts() const {
    CallCounts counts;
    for (size_t i = 0; i < stubs_.size(); ++i)
        if (stubs_[i]->count) counts[names_[i]] += stubs_[i]->count;
    return counts;
}

const HarnessCalls &HarnessCalls::Get() {
    static const HarnessCalls calls = [] {
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        HarnessCalls c{};
        c.WaitForSingleObject = reinterpret_cast<decltype(c.WaitForSingleObject)>(
            reinterpret_cast<void *>(::GetProcAddress(kernel, "WaitForSingleObject")));
        c.SetEvent = reinterpret_cast<decltype(c.SetEvent)>(reinterpret_cast<void *>(::GetProcAddress(kernel, "SetEvent")));
        c.ResetEvent =
            reinterpret_cast<decltype(c.ResetEvent)>(reinterpret_cast<void *>(::GetProcAddress(kernel, "ResetEvent")));
        c.Sleep = reinterpret_cast<decltype(c.Sleep)>(reinterpret_cast<void *>(::GetProcAddress(kernel, "Sleep")));
        return c;
    }();
    return calls;
}

}  // namespace testing_support
