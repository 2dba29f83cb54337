// IUnknown for the event sink handed to the device service. The sink lives
// and dies with the control object, so Release never destroys anything; the
// count is kept only because COM expects one.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace brim {

template <class I>
class CIUnknownImpl : public I {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void **out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(I))) {
            *out = static_cast<I *>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ::InterlockedIncrement(&count_); }
    STDMETHODIMP_(ULONG) Release() override {
        // Never below 0, never a destruction.
        LONG current = count_;
        while (current > 0) {
            LONG seen = ::InterlockedCompareExchange(&count_, current - 1, current);
            if (seen == current) return static_cast<ULONG>(current - 1);
            current = seen;
        }
        return 0;
    }

protected:
    CIUnknownImpl() = default;
    virtual ~CIUnknownImpl() = default;

private:
    volatile LONG count_ = 0;
};

}  // namespace brim
