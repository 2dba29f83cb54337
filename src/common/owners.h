// RAII owners for the platform's handles, strings and variants. Every handle,
// string, array and COM pointer the library makes has one of these as its
// owner from the moment it exists.
#pragma once

#include <windows.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <utility>

namespace brim {

template <class T>
using ComPtr = Microsoft::WRL::ComPtr<T>;

// The one way to own a freshly made COM object whose count starts at 1 (the
// creator's reference). mingw-w64's ComPtr::Attach adds a reference, unlike
// the Windows SDK's, so Attach(new T) holds two and leaks the object; this
// takes the creator's reference over without adding one.
template <class T>
ComPtr<T> AdoptNew(T *fresh) {
    ComPtr<T> owner;
    *owner.ReleaseAndGetAddressOf() = fresh;
    return owner;
}

template <class T, class... Args>
ComPtr<T> MakeNew(Args &&...args) {
    return AdoptNew(new T(std::forward<Args>(args)...));
}

// Owner of a value with a "none" state and a close function.
template <class T, T None, class Close>
class UniqueValue {
public:
    UniqueValue() = default;
    explicit UniqueValue(T value) : value_(value) {}
    ~UniqueValue() { reset(); }
    UniqueValue(UniqueValue &&other) noexcept : value_(other.release()) {}
    UniqueValue &operator=(UniqueValue &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueValue(const UniqueValue &) = delete;
    UniqueValue &operator=(const UniqueValue &) = delete;

    T get() const { return value_; }
    T *put() {
        reset();
        return &value_;
    }
    explicit operator bool() const { return value_ != None; }
    T release() { return std::exchange(value_, None); }
    void reset(T value = None) {
        T old = std::exchange(value_, value);
        if (old != None) Close{}(old);
    }

private:
    T value_ = None;
};

struct CloseHandleFn {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
struct RegCloseKeyFn {
    void operator()(HKEY k) const { ::RegCloseKey(k); }
};
struct FreeLibraryFn {
    void operator()(HMODULE m) const { ::FreeLibrary(m); }
};
struct SysFreeStringFn {
    void operator()(BSTR s) const { ::SysFreeString(s); }
};
struct SafeArrayDestroyFn {
    void operator()(SAFEARRAY *a) const { ::SafeArrayDestroy(a); }
};

using UniqueHandle = UniqueValue<HANDLE, nullptr, CloseHandleFn>;  // events, threads
using UniqueHKey = UniqueValue<HKEY, nullptr, RegCloseKeyFn>;
using UniqueModule = UniqueValue<HMODULE, nullptr, FreeLibraryFn>;
using UniqueBstr = UniqueValue<BSTR, nullptr, SysFreeStringFn>;
// An array until a VARIANT takes it over (release()).
using UniqueSafeArray = UniqueValue<SAFEARRAY *, nullptr, SafeArrayDestroyFn>;

// A VARIANT cleared when it goes out of scope. An empty one (VT_EMPTY) costs
// no call to make or to clear: a send holds two on every call.
class UniqueVariant {
public:
    UniqueVariant() { V_VT(&v_) = VT_EMPTY; }
    ~UniqueVariant() { reset(); }
    UniqueVariant(const UniqueVariant &) = delete;
    UniqueVariant &operator=(const UniqueVariant &) = delete;

    VARIANT *get() { return &v_; }
    const VARIANT *get() const { return &v_; }
    VARIANT *put() {
        reset();
        return &v_;
    }
    // VariantClear leaves the variant VT_EMPTY; one it refuses is made empty
    // all the same.
    void reset() {
        if (V_VT(&v_) == VT_EMPTY) return;
        if (FAILED(::VariantClear(&v_))) ::VariantInit(&v_);
    }

private:
    VARIANT v_;
};

}  // namespace brim
