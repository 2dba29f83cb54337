// Shared test helpers: registry fixture for the product key, process heap
// accounting, waiting on events.
#pragma once

#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "waiting.h"

namespace testing_support {

// Hex string ("00 02 0a") to bytes and back, for tables of byte vectors.
std::vector<uint8_t> Hex(const std::string &text);
std::string ToHex(const std::vector<uint8_t> &bytes);
std::string ToHex(const void *data, size_t size);

// Bytes and blocks in use on the process heap (HeapWalk).
struct HeapUsage {
    size_t blocks = 0;
    size_t bytes = 0;
};
HeapUsage ProcessHeapUsage();
// The same over every heap of the process (GetProcessHeaps): operator new
// allocates from the C runtime's own heap, COM and the platform from theirs,
// so a leak check walks them all.
HeapUsage AllHeapsUsage();

// Snapshot of HKLM\SOFTWARE\Quillmark\API\ taken at construction and
// restored (values written back, extra values deleted) at destruction.
class ProductKeySnapshot {
public:
    ProductKeySnapshot();
    ~ProductKeySnapshot();
    ProductKeySnapshot(const ProductKeySnapshot &) = delete;
    ProductKeySnapshot &operator=(const ProductKeySnapshot &) = delete;

private:
    struct Value {
        std::string name;
        DWORD type;
        std::vector<uint8_t> data;
    };
    bool existed_ = false;
    std::vector<Value> values_;
};

// The library's own product key (common/product_key.h).
extern const char *const kProductKey;

// Value access in the product key; false when absent.
bool ReadProductValue(const char *name, DWORD *type, std::vector<uint8_t> *data);
void WriteProductString(const char *name, const std::string &value);
void WriteProductDword(const char *name, DWORD value);
void DeleteProductValue(const char *name);

// Byte-array VARIANTs (VT_ARRAY | VT_UI1), as the service carries bodies.
// VariantBytes gives nothing for any other VARIANT; SetVariantBytes fills an
// empty (initialised or cleared) VARIANT.
std::vector<uint8_t> VariantBytes(const VARIANT &v);
void SetVariantBytes(const std::vector<uint8_t> &bytes, VARIANT *v);

// A class factory that a test registers with CoRegisterClassObject and that
// outlives its registration: it counts no references, so a test keeps it as
// a plain member or global. Only CreateInstance is left to the test.
class StaticClassFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **out) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

// A class factory, registered in a test process for the locator's class id,
// that sends every creation to the out-of-process simulator: the library
// asks for the in-process server first, so nothing else would get there.
class LocalServerFactory : public StaticClassFactory {
public:
    explicit LocalServerFactory(REFCLSID clsid) : clsid_(clsid) {}
    STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **out) override;

private:
    CLSID clsid_;
};

// CoCreateInstance that waits out a COM local server still shutting down:
// under Wine an activation that races the previous server's exit fails with
// REGDB_E_CLASSNOTREG or RPC_S_SERVER_UNAVAILABLE for a moment, then a new
// server starts. Tries again for up to about five seconds on those codes.
HRESULT CreateInstance(REFCLSID clsid, DWORD context, REFIID iid, void **out);

// Before a test that uses the out-of-process simulator: a server this
// process starts ends 5 s after its last call (Wine loses some releases, so
// it might otherwise linger), and a server left by an earlier test is given
// up to 20 s to end, so this test's activations never race its shutdown.
void PrepareLocalSimulator();

// Folder of the running executable (the build's bin folder), with a
// trailing backslash.
std::wstring ExeDir();

}  // namespace testing_support
