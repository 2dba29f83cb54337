/*
 * Writes and removes the registry entries through which COM finds the simulator: the embedded type
 * library, the class key under HKEY_CLASSES_ROOT and one server subkey chosen by the server kind.
 * Both kinds share the class key and the type library, so unregistering one kind keeps these while
 * the other kind's subkey is still there. Registration stops at the first step that fails and
 * returns its code.
 */
#include "registration.h"

#include <oleauto.h>

#include <string>

#include "brim_sim.h"
#include "common/owners.h"

namespace brimsim {
namespace {

const wchar_t kClassKey[] = L"CLSID\\{60F64813-321C-408F-8391-4B4C81E992C5}";

const wchar_t *ServerSubkey(ServerKind kind) {
    return kind == ServerKind::InProcess ? L"InprocServer32" : L"LocalServer32";
}

HRESULT SetString(HKEY key, const wchar_t *name, const std::wstring &value) {
    // REG_SZ data is sized in bytes and includes the terminating null, so "Both" is stored as (4 +
    // 1) * 2 = 10 bytes.
    LONG rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    return HRESULT_FROM_WIN32(rc);
}

bool HasSubkey(HKEY parent, const wchar_t *path) {
    brim::UniqueHKey key;
    return RegOpenKeyExW(parent, path, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

}  // namespace

HRESULT RegisterServer(ServerKind kind, HMODULE module) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    // A truncated path is reported by a return value equal to the buffer size, so n == MAX_PATH
    // must not reach the registry.
    if (n == 0 || n >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);

    // The type library carries every interface through the universal
    // marshaller; registering it writes their Interface keys too.
    brim::ComPtr<ITypeLib> library;
    HRESULT hr = LoadTypeLibEx(path, REGKIND_REGISTER, library.GetAddressOf());
    if (FAILED(hr)) return hr;

    brim::UniqueHKey classKey;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, kClassKey, 0, nullptr, 0, KEY_WRITE, nullptr, classKey.put(), nullptr);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    hr = SetString(classKey.get(), nullptr, L"Quillmark device service simulator");
    if (FAILED(hr)) return hr;

    brim::UniqueHKey server;
    rc = RegCreateKeyExW(classKey.get(), ServerSubkey(kind), 0, nullptr, 0, KEY_WRITE, nullptr, server.put(), nullptr);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    if (kind == ServerKind::InProcess) {
        hr = SetString(server.get(), nullptr, path);
        if (SUCCEEDED(hr)) hr = SetString(server.get(), L"ThreadingModel", L"Both");
    } else {
        // LocalServer32 holds a command line, so the quotes keep a path with spaces in one piece;
        // InprocServer32 takes the bare path.
        hr = SetString(server.get(), nullptr, L"\"" + std::wstring(path) + L"\"");
    }
    return hr;
}

HRESULT UnregisterServer(ServerKind kind) {
    brim::UniqueHKey classKey;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kClassKey, 0, KEY_READ | KEY_WRITE, classKey.put()) == ERROR_SUCCESS) {
        RegDeleteTreeW(classKey.get(), ServerSubkey(kind));
        const wchar_t *other = kind == ServerKind::InProcess ? L"LocalServer32" : L"InprocServer32";
        if (HasSubkey(classKey.get(), other)) return S_OK;  // the other build still serves the class
        // Our own handle is closed first, since a registry key only disappears once its last
        // handle is closed.
        classKey.reset();
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey);
    }
    UnRegisterTypeLib(LIBID_BrimServiceSimLib, 1, 0, LOCALE_NEUTRAL, SYS_WIN64);
    return S_OK;
}

}  // namespace brimsim
