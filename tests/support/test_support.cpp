#include "test_support.h"

#include <objbase.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/product_key.h"

namespace testing_support {

const char *const kProductKey = brim::kProductKey;

// Pairs digits across any other characters, which are skipped, so spacing is free. For "0a" the
// first digit is held as 0, then 0 << 4 | 10 gives byte 10. A digit left without a partner throws.
std::vector<uint8_t> Hex(const std::string &text) {
    std::vector<uint8_t> out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    if (nibble >= 0) throw std::invalid_argument("odd number of hex digits: " + text);
    return out;
}

std::string ToHex(const void *data, size_t size) {
    std::string s;
    const auto *p = static_cast<const uint8_t *>(data);
    char buf[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    return s;
}

std::string ToHex(const std::vector<uint8_t> &bytes) { return ToHex(bytes.data(), bytes.size()); }

namespace {
void AddHeapUsage(HANDLE heap, HeapUsage &usage) {
    // The lock keeps other threads from changing the heap during the walk. A heap that cannot be
    // locked adds nothing to the totals.
    if (!HeapLock(heap)) return;
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heap, &entry)) {
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
            ++usage.blocks;
            usage.bytes += entry.cbData;
        }
    }
    HeapUnlock(heap);
}
}  // namespace

HeapUsage ProcessHeapUsage() {
    HeapUsage usage;
    AddHeapUsage(GetProcessHeap(), usage);
    return usage;
}

HeapUsage AllHeapsUsage() {
    // The list is taken into a fixed array: a vector would allocate on one
    // of the heaps being counted.
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    HeapUsage usage;
    // GetProcessHeaps returns the number of heaps even when it exceeds the array, so the second
    // condition keeps the loop off entries that were not filled.
    for (DWORD i = 0; i < count && i < 256; ++i) AddHeapUsage(heaps[i], usage);
    return usage;
}

namespace {
HKEY OpenProductKey(REGSAM access, bool create) {
    HKEY key = nullptr;
    LONG rc = create ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, access,
                                       nullptr, &key, nullptr)
                     : RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, access, &key);
    return rc == ERROR_SUCCESS ? key : nullptr;
}
}  // namespace

ProductKeySnapshot::ProductKeySnapshot() {
    HKEY key = OpenProductKey(KEY_READ, false);
    if (!key) return;
    existed_ = true;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Both lengths are in and out: they hold the buffer sizes going in and the actual sizes
        // coming out, so they are set again for each value.
        DWORD nameLen = sizeof name;
        BYTE data[4096];
        DWORD dataLen = sizeof data;
        DWORD type = 0;
        if (RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen) != ERROR_SUCCESS)
            break;
        values_.push_back({std::string(name, nameLen), type, std::vector<uint8_t>(data, data + dataLen)});
    }
    RegCloseKey(key);
}

ProductKeySnapshot::~ProductKeySnapshot() {
    // The key did not exist at construction, so it is removed rather than emptied. RegDeleteKeyA
    // refuses a key that has subkeys.
    if (!existed_) {
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kProductKey);
        return;
    }
    HKEY key = OpenProductKey(KEY_ALL_ACCESS, true);
    if (!key) return;
    for (;;) {  // drop every value, then write the saved ones back
        char name[256];
        DWORD nameLen = sizeof name;
        // Index 0 is read each time because a deletion moves the remaining values down; a rising
        // index would skip some. A failed deletion must end the loop, or the same value would come
        // back forever.
        if (RegEnumValueA(key, 0, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        if (RegDeleteValueA(key, name) != ERROR_SUCCESS) break;
    }
    for (const Value &v : values_)
        RegSetValueExA(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    RegCloseKey(key);
}

bool ReadProductValue(const char *name, DWORD *type, std::vector<uint8_t> *data) {
    HKEY key = OpenProductKey(KEY_READ, false);
    if (!key) return false;
    BYTE buf[4096];
    DWORD len = sizeof buf;
    DWORD t = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &t, buf, &len);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return false;
    if (type) *type = t;
    if (data) data->assign(buf, buf + len);
    return true;
}

void WriteProductString(const char *name, const std::string &value) {
    HKEY key = OpenProductKey(KEY_ALL_ACCESS, true);
    if (!key) throw std::runtime_error("cannot create the product key");
    // The stored size includes the terminating null, as REG_SZ data should: "abc" is written as 4
    // bytes.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
}

void WriteProductDword(const char *name, DWORD value) {
    HKEY key = OpenProductKey(KEY_ALL_ACCESS, true);
    if (!key) throw std::runtime_error("cannot create the product key");
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
    RegCloseKey(key);
}

void DeleteProductValue(const char *name) {
    HKEY key = OpenProductKey(KEY_ALL_ACCESS, false);
    if (!key) return;
    RegDeleteValueA(key, name);
    RegCloseKey(key);
}

std::vector<uint8_t> VariantBytes(const VARIANT &v) {
    std::vector<uint8_t> out;
    if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr) return out;
    // These defaults describe an empty range, so a failed bounds query yields no bytes. Bounds are
    // inclusive: 0 to 2 means 2 - 0 + 1 = 3 bytes.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(v.parray, 1, &lower);
    SafeArrayGetUBound(v.parray, 1, &upper);
    void *data = nullptr;
    if (upper >= lower && SUCCEEDED(SafeArrayAccessData(v.parray, &data))) {
        out.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + (upper - lower + 1));
        SafeArrayUnaccessData(v.parray);
    }
    return out;
}

void SetVariantBytes(const std::vector<uint8_t> &bytes, VARIANT *v) {
    // VariantInit frees nothing, so any content the VARIANT still held would be lost.
    VariantInit(v);
    SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (array == nullptr) return;
    void *data = nullptr;
    if (!bytes.empty() && SUCCEEDED(SafeArrayAccessData(array, &data))) {
        memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(array);
    }
    // The VARIANT now owns the array, and VariantClear will free it. An empty input still gives an
    // array, with no elements; only a failed allocation leaves VT_EMPTY.
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = array;
}

STDMETHODIMP StaticClassFactory::QueryInterface(REFIID riid, void **out) {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *out = static_cast<IClassFactory *>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP LocalServerFactory::CreateInstance(IUnknown *outer, REFIID riid, void **out) {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return testing_support::CreateInstance(clsid_, CLSCTX_LOCAL_SERVER, riid, out);
}

HRESULT CreateInstance(REFCLSID clsid, DWORD context, REFIID iid, void **out) {
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt < 50; ++attempt) {
        hr = CoCreateInstance(clsid, nullptr, context, iid, out);
        if (hr != REGDB_E_CLASSNOTREG && hr != HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) &&
            hr != CO_E_SERVER_EXEC_FAILURE)
            break;
        // Only activations that may use a local server are retried; for an in-process class these
        // codes will not pass with time. Other results, success included, have already left the
        // loop above.
        if ((context & CLSCTX_LOCAL_SERVER) == 0) break;
        Sleep(100);
    }
    return hr;
}

namespace {
bool ProcessRunning(const wchar_t *exeName) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    bool found = false;
    // The name is compared without regard to case, and the loop stops at the first match.
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
        found = _wcsicmp(entry.szExeFile, exeName) == 0;
    CloseHandle(snapshot);
    return found;
}
}  // namespace

void PrepareLocalSimulator() {
    SetEnvironmentVariableW(L"BRIM_SIM_HOST_IDLE_MS", L"5000");
    AwaitCondition([] { return !ProcessRunning(L"BrimServiceSimHost.exe"); }, 20000);
}

std::wstring ExeDir() {
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    size_t slash = s.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : s.substr(0, slash + 1);
}

}  // namespace testing_support
