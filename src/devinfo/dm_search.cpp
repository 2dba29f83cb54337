#include "devinfo/dm_search.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "common/owners.h"
#include "devinfo/dm_loader.h"

namespace brim::detail {

namespace {

constexpr REGSAM kReadAccess = 0x20019;  // KEY_READ

std::atomic<bool> g_pretendNoSearchFlags{false};

// Whether LoadLibraryEx takes the LOAD_LIBRARY_SEARCH_* flags: Windows 7 and
// Server 2008 R2 only with their loader update, which brought
// AddDllDirectory along.
// The platform's answer does not change while the process runs: it is
// asked at the first load only (0 not asked yet, 1 yes, 2 no).
std::atomic<int> g_searchFlags{0};

bool SearchFlagsAvailable() {
    if (g_pretendNoSearchFlags.load()) return false;
    int known = g_searchFlags.load(std::memory_order_acquire);
    if (known == 0) {
        HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
        known = kernel != nullptr && ::GetProcAddress(kernel, "AddDllDirectory") != nullptr ? 1 : 2;
        g_searchFlags.store(known, std::memory_order_release);
    }
    return known == 1;
}

// The folder of a module, with its trailing backslash; empty when unknown.
std::string ModuleFolder(HMODULE module) {
    char path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameA(module, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    std::string folder(path, n);
    const size_t slash = folder.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

// This library's own module (the code of this file lives in it).
HMODULE OwnModule() {
    HMODULE self = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&OwnModule), &self);
    return self;
}

// A drive and a root ("C:\..."), or a UNC name ("\\server\...").
bool IsFullPath(const char *path) {
    const auto slash = [](char c) { return c == '\\' || c == '/'; };
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && slash(path[2])) return true;
    return slash(path[0]) && slash(path[1]);
}

// folder + name, loaded by that full path; null when it does not fit.
HMODULE LoadFromFolder(const std::string &folder, const char *name) {
    if (folder.empty()) return nullptr;
    const std::string full = folder + name;
    if (full.size() >= MAX_PATH) return nullptr;
    return ::LoadLibraryA(full.c_str());
}

}  // namespace

bool ReadRegistryPath(char (&path)[260]) {
    std::memset(path, 0, sizeof path);
    UniqueHKey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDmRegistryKey, 0, kReadAccess, key.put()) != ERROR_SUCCESS)
        return false;
    // One byte less than the buffer, so the path is terminated whatever was
    // stored in the value.
    DWORD size = sizeof path - 1;
    return ::RegQueryValueExA(key.get(), kDmPathValue, nullptr, nullptr, reinterpret_cast<BYTE *>(path), &size) ==
           ERROR_SUCCESS;
}

// A path that names a root or a drive without a full path ("\x.dll",
// "C:x.dll") depends on the current drive or directory and is not loaded.
HMODULE LoadRegistryPath(const char *path) {
    if (path[0] == 0) return nullptr;
    if (IsFullPath(path)) return ::LoadLibraryA(path);
    if (path[0] == '\\' || path[0] == '/' || std::strchr(path, ':') != nullptr) return nullptr;
    return LoadFromFolder(ModuleFolder(OwnModule()), path);
}

// Never the current directory or PATH, so a copy planted there is not
// picked up.
HMODULE LoadDefaultLibrary() {
    if (SearchFlagsAvailable())
        return ::LoadLibraryExA(kDmDefaultLibrary, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (HMODULE module = LoadFromFolder(ModuleFolder(nullptr), kDmDefaultLibrary)) return module;
    char system[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryA(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    return LoadFromFolder(std::string(system, n) + "\\", kDmDefaultLibrary);
}

void PretendNoSearchFlags(bool pretend) { g_pretendNoSearchFlags.store(pretend); }

}  // namespace brim::detail

namespace brim {

uint32_t ReadLoaderOptions() {
    UniqueHKey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDmRegistryKey, 0, detail::kReadAccess, key.put()) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    LONG rc = ::RegQueryValueExA(key.get(), kDmOptionsValue, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? value : 0;
}

}  // namespace brim
