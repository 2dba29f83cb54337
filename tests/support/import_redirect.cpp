#include "import_redirect.h"

#include <cstdint>
#include <cstring>

namespace testing_support {

void ForEachImport(HMODULE module, const std::function<void(const ImportSlot &)> &visit) {
    auto *base = reinterpret_cast<uint8_t *>(module ? module : ::GetModuleHandleW(nullptr));
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return;
    for (auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress); d->Name; ++d) {
        const char *dll = reinterpret_cast<const char *>(base + d->Name);
        const DWORD namesAt = d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk;
        auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + namesAt);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto *byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            visit({dll, reinterpret_cast<const char *>(byName->Name), reinterpret_cast<void **>(&slots->u1.Function)});
        }
    }
}

bool WriteImportSlot(void **slot, void *value) {
    DWORD old = 0;
    if (!::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
    *slot = value;
    ::VirtualProtect(slot, sizeof *slot, old, &old);
    return true;
}

bool RedirectImport(HMODULE module, const char *dll, const char *name, void *replacement, void **original) {
    bool redirected = false;
    ForEachImport(module, [&](const ImportSlot &import) {
        if (::lstrcmpiA(import.dll, dll) != 0 || std::strcmp(import.name, name) != 0) return;
        void *previous = *import.slot;
        if (!WriteImportSlot(import.slot, replacement)) return;
        if (original && !redirected) *original = previous;
        redirected = true;
    });
    return redirected;
}

bool RedirectImport(const char *dll, const char *name, void *replacement, void **original) {
    return RedirectImport(nullptr, dll, name, replacement, original);
}

}  // namespace testing_support
