// The library's COM join on an application's thread, for the length of one
// call: the multithreaded apartment, or the single-threaded one the thread
// already is in. Every successful join (S_OK and S_FALSE alike) is undone
// when the owner goes, so the caller's thread leaves the call as it entered
// it. Objects made in the multithreaded apartment meanwhile stay usable:
// KeepMultithreadedApartment keeps that apartment alive for the process.
#pragma once

#include <windows.h>
#include <objbase.h>

namespace brim {

class CallerApartment {
public:
    CallerApartment() {
        result_ = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (result_ == RPC_E_CHANGED_MODE) {
            result_ = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            singleThreaded_ = SUCCEEDED(result_);
        }
    }
    ~CallerApartment() {
        if (SUCCEEDED(result_)) ::CoUninitialize();
    }
    CallerApartment(const CallerApartment &) = delete;
    CallerApartment &operator=(const CallerApartment &) = delete;

    // The join that counts: the second one where it was made.
    HRESULT Result() const { return result_; }
    // The thread was in a single-threaded apartment already.
    bool SingleThreaded() const { return singleThreaded_; }

private:
    HRESULT result_;
    bool singleThreaded_ = false;
};

}  // namespace brim
