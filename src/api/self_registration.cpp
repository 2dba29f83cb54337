#include "api/self_registration.h"

#include <string>

#include "common/guard.h"
#include "common/owners.h"

namespace brim {

namespace {

constexpr REGSAM kKeyAccess = 0x2001F;  // KEY_READ | KEY_WRITE
constexpr DWORD kPathBufferSize = 500;
constexpr char kValueName[] = "BRIMAPI64";

// The key name is kept wide and converted for the ANSI registry functions.
std::string NarrowKeyName() {
    char buffer[MAX_PATH] = {};
    int n = ::WideCharToMultiByte(CP_ACP, 0, kProductKeyW, -1, buffer, sizeof buffer, nullptr,
                                  nullptr);
    return n > 0 ? std::string(buffer) : std::string(kProductKey);
}

}  // namespace

HRESULT RegisterLibraryPath(HMODULE module) noexcept {
    Guarded([module] {
        UniqueHKey key;
        if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, NarrowKeyName().c_str(), 0, nullptr, 0,
                              kKeyAccess, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
            return;
        if (module == nullptr) return;
        char path[kPathBufferSize] = {};
        DWORD length = ::GetModuleFileNameA(module, path, kPathBufferSize);
        // A path that fills the buffer was cut short; a truncated path would
        // name another file, so nothing is written then.
        if (length == 0 || length >= kPathBufferSize) return;
        ::RegSetValueExA(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(path),
                         length + 1);
    });
    return S_OK;
}

HRESULT UnregisterLibraryPath() noexcept {
    Guarded([] {
        UniqueHKey key;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, NarrowKeyName().c_str(), 0, kKeyAccess,
                            key.put()) != ERROR_SUCCESS)
            return;
        ::RegDeleteValueA(key.get(), kValueName);
    });
    return S_OK;
}

}  // namespace brim
