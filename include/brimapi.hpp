/**
 * @file brimapi.hpp
 * @brief Header-only C++17 interface over the C functions of brimapi.h.
 *
 * Owners for what the C interface hands out, and nothing the C interface
 * does not promise:
 *
 * - brimapi::Library: BRIMAPI_Initialize in the constructor,
 *   BRIMAPI_Terminate in the destructor.
 * - brimapi::Device: one open handle, from BRIMAPI_OpenHandle to
 *   BRIMAPI_CloseHandle; move-only.
 * - brimapi::Request<Record>: a request record whose destructor calls
 *   BRIMAPI_FreeMessage for what the reply hung from it.
 * - brimapi::Receiver: a callable (a lambda with captures) that receives the
 *   handle's indications and service events until the Receiver is destroyed.
 * - brimapi::Error: a failure code with its name (brimapi_results.h).
 *
 * Every operation that can fail comes in two forms: one that throws
 * brimapi::Error (available when the build has C++ exceptions) and a
 * `noexcept` one whose name starts with `Try` and that returns the
 * BRIMAPI_RESULT. A build without exceptions (`-fno-exceptions`) gets only
 * the `Try` forms. The header needs Windows (SRW locks) and C++17; it uses no
 * std::mutex or std::thread, so it works with the win32 thread model of
 * mingw-w64.
 *
 * Threads: those of the C interface (docs/threading.md). Every object may be
 * made, used and destroyed on any thread; a Device's sends may run on several
 * threads at once; Library objects of several plugins are independent.
 * Receivers run on the handle's notification thread.
 *
 * Destruction order: declare a Library first, then its Devices, then the
 * Requests and Receivers that use them, so that they go in the reverse order
 * (a Request freed after its handle closed frees nothing).
 */
#ifndef BRIMAPI_HPP
#define BRIMAPI_HPP

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "brimapi.h"
#include "brimapi_results.h"

/** 1 when the build has C++ exceptions (the throwing forms exist), else 0. */
#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
#define BRIMAPI_HPP_EXCEPTIONS 1
#else
#define BRIMAPI_HPP_EXCEPTIONS 0
#endif

/** @cond internal */
#if BRIMAPI_HPP_EXCEPTIONS
#define BRIMAPI_HPP_TRY_ try
#define BRIMAPI_HPP_CATCH_ALL_ catch (...)
#else  // a failed allocation ends the process anyway
#define BRIMAPI_HPP_TRY_ if (true)
#define BRIMAPI_HPP_CATCH_ALL_ else
#endif
/** @endcond */

/** @brief The C++ interface of QUIL_BRIMAPI64.DLL. */
namespace brimapi {

/** @brief A result code of the library (bit 31 set: failure). */
using Result = BRIMAPI_RESULT;

/** @brief The name of a code of the public header ("BRIMAPI_E_INVALID_HANDLE"), or nullptr. */
inline const char *ResultName(Result code) noexcept { return BRIMAPI_ResultName(code); }

#if BRIMAPI_HPP_EXCEPTIONS
/**
 * @brief A failed call: the code, its name and the C function that failed.
 *
 * what() gives "BRIMAPI_OpenHandle: 0x80200001 BRIMAPI_E_NOT_CONNECTED: ..."
 * (BRIMAPI_FormatResult). Copyable; holds no resource.
 */
class Error : public std::exception {
public:
    /** @param code the failure code; @param call the C function that returned it (a literal), or nullptr. */
    explicit Error(Result code, const char *call = nullptr) noexcept : code_(code), call_(call) {
        char described[200];
        BRIMAPI_FormatResult(code, described, sizeof described);
        if (call)
            snprintf(text_, sizeof text_, "%s: %s", call, described);
        else
            snprintf(text_, sizeof text_, "%s", described);
    }
    /** @brief The BRIMAPI_RESULT (or other HRESULT) that the call returned. */
    Result code() const noexcept { return code_; }
    /** @brief The code's name from brimapi_results.h, or nullptr for a code that is not the library's. */
    const char *name() const noexcept { return BRIMAPI_ResultName(code_); }
    /** @brief The C function that failed, or nullptr. */
    const char *call() const noexcept { return call_; }
    /** @brief "CALL: 0x%08X NAME: description" (BRIMAPI_FormatResult). */
    const char *what() const noexcept override { return text_; }

private:
    Result code_;
    const char *call_;
    char text_[256];
};

/** @brief Throws Error(code, call) when code is a failure; returns code otherwise. */
inline Result ThrowIfFailed(Result code, const char *call = nullptr) {
    if (BRIMAPI_FAILED(code)) throw Error(code, call);
    return code;
}
#endif

/** @cond internal */
namespace detail {
template <class Record> struct MessageId;
#define BRIMAPI_HPP_ID_(record, id) \
    template <> struct MessageId<record> { static constexpr uint32_t value = id; };
BRIMAPI_HPP_ID_(BRIMAPI_Msg0401, BRIMAPI_MSG_0401)
BRIMAPI_HPP_ID_(BRIMAPI_Msg0402, BRIMAPI_MSG_0402)
BRIMAPI_HPP_ID_(BRIMAPI_Msg0403, BRIMAPI_MSG_0403)
BRIMAPI_HPP_ID_(BRIMAPI_Msg0404, BRIMAPI_MSG_0404)
BRIMAPI_HPP_ID_(BRIMAPI_Msg0405, BRIMAPI_MSG_0405)
BRIMAPI_HPP_ID_(BRIMAPI_Msg0601, BRIMAPI_MSG_0601)
BRIMAPI_HPP_ID_(BRIMAPI_Msg0B01, BRIMAPI_MSG_0B01)
BRIMAPI_HPP_ID_(BRIMAPI_Msg0C01, BRIMAPI_MSG_0C01)
BRIMAPI_HPP_ID_(BRIMAPI_Msg0C02, BRIMAPI_MSG_0C02)
BRIMAPI_HPP_ID_(BRIMAPI_Msg1001, BRIMAPI_MSG_1001)
BRIMAPI_HPP_ID_(BRIMAPI_Msg1002, BRIMAPI_MSG_1002)
BRIMAPI_HPP_ID_(BRIMAPI_Msg04F7, BRIMAPI_MSG_04F7)
BRIMAPI_HPP_ID_(BRIMAPI_Msg04FA, BRIMAPI_MSG_04FA)
BRIMAPI_HPP_ID_(BRIMAPI_Msg04FC, BRIMAPI_MSG_04FC)
BRIMAPI_HPP_ID_(BRIMAPI_Msg04FD, BRIMAPI_MSG_04FD)
BRIMAPI_HPP_ID_(BRIMAPI_Msg04FE, BRIMAPI_MSG_04FE)
BRIMAPI_HPP_ID_(BRIMAPI_Msg04FF, BRIMAPI_MSG_04FF)
BRIMAPI_HPP_ID_(BRIMAPI_Msg06FE, BRIMAPI_MSG_06FE)
BRIMAPI_HPP_ID_(BRIMAPI_Msg06FF, BRIMAPI_MSG_06FF)
BRIMAPI_HPP_ID_(BRIMAPI_Msg0BFD, BRIMAPI_MSG_0BFD)
BRIMAPI_HPP_ID_(BRIMAPI_Msg0BFE, BRIMAPI_MSG_0BFE)
BRIMAPI_HPP_ID_(BRIMAPI_Msg0BFF, BRIMAPI_MSG_0BFF)
BRIMAPI_HPP_ID_(BRIMAPI_Msg10FF, BRIMAPI_MSG_10FF)
#undef BRIMAPI_HPP_ID_
}  // namespace detail
/** @endcond */

/**
 * @brief The library's initialisation count: BRIMAPI_Initialize when made,
 * BRIMAPI_Terminate when destroyed (only if the initialisation succeeded).
 *
 * Move-only. The BRIMAPI_Terminate that brings the count to 0 closes every
 * handle still open, so destroy Devices first. May be made and destroyed on
 * any thread.
 */
class Library {
public:
#if BRIMAPI_HPP_EXCEPTIONS
    /** @brief BRIMAPI_Initialize(version); throws Error on failure. */
    explicit Library(uint32_t version = BRIMAPI_VERSION) {
        ThrowIfFailed(BRIMAPI_Initialize(version), "BRIMAPI_Initialize");
        initialized_ = true;
    }
#endif
    /** @brief An object that holds no initialisation; see TryInitialize. */
    Library(std::nullptr_t) noexcept {}
    ~Library() { Terminate(); }
    /** @brief Takes the other's initialisation; the other holds none afterwards. */
    Library(Library &&other) noexcept : initialized_(std::exchange(other.initialized_, false)) {}
    /** @brief Terminates this object's initialisation, then takes the other's. */
    Library &operator=(Library &&other) noexcept {
        if (this != &other) {
            Terminate();
            initialized_ = std::exchange(other.initialized_, false);
        }
        return *this;
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    /** @brief The non-throwing form: BRIMAPI_Initialize into *library (which must hold none). */
    static Result TryInitialize(Library *library, uint32_t version = BRIMAPI_VERSION) noexcept {
        if (!library || library->initialized_) return BRIMAPI_E_INVALID_PARAMETER;
        Result r = BRIMAPI_Initialize(version);
        library->initialized_ = BRIMAPI_SUCCEEDED(r);
        return r;
    }
    /** @brief BRIMAPI_Terminate now (once); S_OK when this object held no initialisation. */
    Result Terminate() noexcept {
        if (!std::exchange(initialized_, false)) return BRIMAPI_S_OK;
        return BRIMAPI_Terminate();
    }
    /** @brief True while this object holds one initialisation. */
    bool initialized() const noexcept { return initialized_; }
    /** @brief BRIMAPI_GetAPIVersion: the interface version of the loaded DLL. */
    static uint32_t ApiVersion() noexcept { return BRIMAPI_GetAPIVersion(); }

private:
    bool initialized_ = false;
};

/**
 * @brief What a Receiver gets: one indication record or one service event.
 *
 * The record belongs to the library and is valid only during the call; copy
 * what you need.
 */
struct Notification {
    BRIMAPI_HANDLE handle;        ///< the handle it came on
    uint32_t kind;                ///< BRIMAPI_NTF_MESSAGE or BRIMAPI_NTF_SERVICE_EVENT
    const RecordHeader *record;   ///< the indication; nullptr for a service event

    /** @brief True for a service event (no record). */
    bool IsServiceEvent() const noexcept { return kind == BRIMAPI_NTF_SERVICE_EVENT; }
    /** @brief The indication's message id, 0 for a service event. */
    uint32_t id() const noexcept { return record ? record->id : 0; }
    /** @brief The record as its type (e.g. BRIMAPI_Msg04FF) when the id and size match, else nullptr. */
    template <class Record> const Record *As() const noexcept {
        if (!record || record->id != detail::MessageId<Record>::value || record->size < sizeof(Record)) return nullptr;
        return reinterpret_cast<const Record *>(record);
    }
};

/** @cond internal */
namespace detail {

class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK *lock) noexcept : lock_(lock) { AcquireSRWLockExclusive(lock_); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(lock_); }
    ExclusiveLock(const ExclusiveLock &) = delete;
    ExclusiveLock &operator=(const ExclusiveLock &) = delete;

private:
    SRWLOCK *lock_;
};

class SharedLock {
public:
    explicit SharedLock(SRWLOCK *lock) noexcept : lock_(lock) { AcquireSRWLockShared(lock_); }
    ~SharedLock() { ReleaseSRWLockShared(lock_); }
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;

private:
    SRWLOCK *lock_;
};

// One registered callable. The slot's lock is held shared while the callable
// runs, so a Receiver destroyed on another thread waits for a call in
// progress; `live` stops calls that had not started.
struct Slot {
    BRIMAPI_HANDLE handle;
    std::function<void(const Notification &)> call;
    std::atomic<bool> live{true};
    SRWLOCK running = SRWLOCK_INIT;
};

// handle -> receivers. The C callback has no context pointer, so one
// callback (Deliver) is registered per handle and finds the receivers here.
// The lock is never held while user code or the library runs: the library
// makes a registration change wait for the notification in progress, and a
// receiver may create or destroy receivers.
struct Registry {
    SRWLOCK lock = SRWLOCK_INIT;
    std::vector<std::shared_ptr<Slot>> slots;

    static Registry &Get() noexcept {
        // Deliberately never destroyed: a notification thread may still run
        // while static objects are destroyed at exit.
        static Registry *registry = new Registry;
        return *registry;
    }
};

// The handle whose notification this thread is delivering, if any.
inline thread_local BRIMAPI_HANDLE t_delivering = nullptr;

inline void BRIMAPI_CALL Deliver(BRIMAPI_HANDLE handle, uint32_t kind, RecordHeader *record) {
    Registry &registry = Registry::Get();
    std::vector<std::shared_ptr<Slot>> due;
    BRIMAPI_HPP_TRY_ {
        SharedLock hold(&registry.lock);
        for (const auto &slot : registry.slots)
            if (slot->handle == handle) due.push_back(slot);
    }
    BRIMAPI_HPP_CATCH_ALL_ {}  // out of memory: this notification reaches fewer receivers
    BRIMAPI_HANDLE outer = std::exchange(t_delivering, handle);
    const Notification notification{handle, kind, record};
    for (const auto &slot : due) {
        SharedLock running(&slot->running);
        if (!slot->live.load()) continue;
        BRIMAPI_HPP_TRY_ { slot->call(notification); }
        BRIMAPI_HPP_CATCH_ALL_ {}  // an exception must not unwind into the library's thread
    }
    t_delivering = outer;
}

inline void Remove(const std::shared_ptr<Slot> &slot) noexcept {
    Registry &registry = Registry::Get();
    {
        ExclusiveLock hold(&registry.lock);
        for (auto it = registry.slots.begin(); it != registry.slots.end(); ++it)
            if (*it == slot) {
                registry.slots.erase(it);
                break;
            }
    }
    slot->live.store(false);
    // Wait for a call in progress, unless it is this thread's own delivery
    // (a receiver destroying itself or a sibling): a handle delivers on one
    // thread only, so nothing else can be running then.
    if (t_delivering != slot->handle) {
        ExclusiveLock wait(&slot->running);
    }
}

inline void RemoveHandle(BRIMAPI_HANDLE handle) noexcept {
    Registry &registry = Registry::Get();
    ExclusiveLock hold(&registry.lock);
    for (auto it = registry.slots.begin(); it != registry.slots.end();) {
        if ((*it)->handle == handle) {
            (*it)->live.store(false);
            it = registry.slots.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace detail
/** @endcond */

template <class Record> class Request;

/**
 * @brief One open handle on a device, from BRIMAPI_OpenHandle to BRIMAPI_CloseHandle.
 *
 * Move-only; the destructor closes the handle (ignoring the result; call
 * Close() to see it). Sends may run on several threads at once; a send on
 * one thread while another closes gives BRIMAPI_E_INVALID_HANDLE once the
 * close has begun.
 */
class Device {
public:
    /** @brief An object without a handle; see TryOpen. */
    Device() noexcept = default;
#if BRIMAPI_HPP_EXCEPTIONS
    /** @brief Opens the device (BRIMAPI_OpenHandle); throws Error on failure. */
    explicit Device(const wchar_t *deviceId, uint32_t media = BRIMAPI_MEDIA_ANY) {
        ThrowIfFailed(TryOpen(deviceId, this, media), "BRIMAPI_OpenHandle");
    }
#endif
    ~Device() { Close(); }
    /** @brief Takes the other's handle; the other holds none afterwards. */
    Device(Device &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), media_(other.media_) {}
    /** @brief Closes this object's handle, then takes the other's. */
    Device &operator=(Device &&other) noexcept {
        if (this != &other) {
            Close();
            handle_ = std::exchange(other.handle_, nullptr);
            media_ = other.media_;
        }
        return *this;
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    /** @brief The non-throwing open into *device (whose handle, if any, is closed first). */
    static Result TryOpen(const wchar_t *deviceId, Device *device, uint32_t media = BRIMAPI_MEDIA_ANY) noexcept {
        if (!device) return BRIMAPI_E_INVALID_POINTER;
        device->Close();
        BRIMAPI_HANDLE handle = nullptr;
        Result r = BRIMAPI_OpenHandle(deviceId, &media, &handle);
        if (BRIMAPI_SUCCEEDED(r)) {
            device->handle_ = handle;
            device->media_ = media;
        }
        return r;
    }
    /**
     * @brief BRIMAPI_CloseHandle; the object holds no handle afterwards,
     * whatever the result. Receivers of this handle get nothing more.
     */
    Result Close() noexcept {
        BRIMAPI_HANDLE handle = std::exchange(handle_, nullptr);
        if (!handle) return BRIMAPI_S_OK;
        Result r = BRIMAPI_CloseHandle(handle);
        detail::RemoveHandle(handle);  // a later handle of the same value starts with no receivers
        return r;
    }

    /** @brief The C handle, for the C functions; nullptr when not open. */
    BRIMAPI_HANDLE get() const noexcept { return handle_; }
    /** @brief The medium the open selected (written back by BRIMAPI_OpenHandle). */
    uint32_t media() const noexcept { return media_; }
    /** @brief True while a handle is open. */
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    /** @brief Sends the request and waits for the reply (see Request::TrySend). */
    template <class Record> Result TrySend(Request<Record> &request, uint32_t option = 0) noexcept {
        return request.TrySend(*this, option);
    }
    /**
     * @brief BRIMAPI_RegisterNotification: asks the device for indications of
     * one 0x0B type (BRIMAPI_MSG_0BFD, 0BFE, 0BFF); ids of other resources
     * change nothing.
     */
    Result TryRequestIndications(uint32_t messageId) noexcept {
        return BRIMAPI_RegisterNotification(handle_, BRIMAPI_NTF_REGISTER, messageId);
    }
    /** @brief BRIMAPI_RegisterNotification with BRIMAPI_NTF_UNREGISTER. */
    Result TryStopIndications(uint32_t messageId) noexcept {
        return BRIMAPI_RegisterNotification(handle_, BRIMAPI_NTF_UNREGISTER, messageId);
    }
#if BRIMAPI_HPP_EXCEPTIONS
    /** @brief Throwing form of TrySend. */
    template <class Record> void Send(Request<Record> &request, uint32_t option = 0) {
        ThrowIfFailed(TrySend(request, option), "BRIMAPI_SendMessage");
    }
    /** @brief Throwing form of TryRequestIndications. */
    void RequestIndications(uint32_t messageId) {
        ThrowIfFailed(TryRequestIndications(messageId), "BRIMAPI_RegisterNotification");
    }
#endif

private:
    BRIMAPI_HANDLE handle_ = nullptr;
    uint32_t media_ = 0;
};

/**
 * @brief A request record (one of the eleven BRIMAPI_Msg request types) with
 * its header filled in; the destructor calls BRIMAPI_FreeMessage for what the
 * reply hung from it.
 *
 * Set the request fields through `->`, send with Device::Send / TrySend,
 * read the reply through `->`. Ownership follows docs/records.md: what the
 * library put into the record is freed by the destructor (or Free()); the
 * 0x405 number string, which the C interface leaves to the caller, is freed
 * here too (SysFreeString). Input pointers you set (the 0xC01/0xC02 text)
 * stay yours; the 0x401 number TextItem is freed by BRIMAPI_FreeMessage once
 * sent, as the C interface says.
 *
 * Sending again sends the request fields as they stand: set only what
 * changes. The send frees the previous reply first (BRIMAPI_FreeMessage
 * zeroes the record) and puts the request fields back before it sends; a
 * 0x401 number item sent before goes out again unless you replaced it (the
 * replaced one is freed). Free() instead makes the record fresh, request
 * fields included. Not copyable or movable (the library writes into it in
 * place); do not touch it while a send runs.
 */
template <class Record> class Request {
public:
    /** @brief The message id of this record type. */
    static constexpr uint32_t kId = detail::MessageId<Record>::value;

    Request() noexcept { Stamp(); }
    ~Request() { Free(); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    /** @brief The record's fields: the request to set, the reply to read. */
    Record *operator->() noexcept { return &record_; }
    /** @brief The record's fields, read only. */
    const Record *operator->() const noexcept { return &record_; }
    /** @brief The C record, e.g. for BRIMAPI_SendMessage. */
    Record &get() noexcept { return record_; }
    /** @brief The C record, read only. */
    const Record &get() const noexcept { return record_; }

    /**
     * @brief BRIMAPI_SendMessage on the device (after freeing the previous
     * reply). The result is the library's: on a failure that the reply
     * reported (BRIMAPI_E_REPLY_ERROR, BRIMAPI_E_NOT_ACCEPTED,
     * BRIMAPI_E_DATA_00) the record holds the reply.
     */
    Result TrySend(Device &device, uint32_t option = 0) noexcept {
        if (sentOn_) {
            // Freeing zeroes the record: the request the caller set since the
            // last send is kept aside and put back.
            const Record wanted = record_;
            if constexpr (std::is_same<Record, BRIMAPI_Msg0401>::value) {
                // The item sent before belongs to the record and Free()
                // releases it; the same item going out again must survive.
                if (wanted.number == sent_.number) record_.number = sent_.number = nullptr;
            }
            Free();
            KeepRequest(wanted);
        }
        sentOn_ = device.get();
        sent_ = record_;
        return BRIMAPI_SendMessage(device.get(), &record_, option);
    }
    /**
     * @brief Releases the reply now (BRIMAPI_FreeMessage on the handle it was
     * sent on, and the 0x405 number string) and makes the record fresh.
     */
    Result Free() noexcept {
        Result r = BRIMAPI_S_OK;
        if (sentOn_) {
            ReleaseCallerParts();
            if constexpr (std::is_same<Record, BRIMAPI_Msg0401>::value) {
                // The library frees the item that was sent; one set since
                // and never sent stays the caller's.
                if (record_.number != sent_.number) record_.number = sent_.number;
            }
            r = BRIMAPI_FreeMessage(sentOn_, &record_);
            sentOn_ = nullptr;
        }
        Stamp();
        return r;
    }

private:
    void Stamp() noexcept {
        std::memset(&record_, 0, sizeof record_);
        record_.header.size = sizeof(Record);
        record_.header.id = kId;
    }
    // The request fields of each record type (docs/records.md): what the
    // caller sets before a send, as opposed to what the reply writes.
    void KeepRequest(const Record &from) noexcept {
        if constexpr (std::is_same<Record, BRIMAPI_Msg0401>::value) {
            record_.option = from.option;
            record_.number = from.number;
            record_.reference = from.reference;
        } else if constexpr (std::is_same<Record, BRIMAPI_Msg0402>::value ||
                             std::is_same<Record, BRIMAPI_Msg0403>::value) {
            record_.reference = from.reference;
        } else if constexpr (std::is_same<Record, BRIMAPI_Msg0404>::value) {
            record_.reference = from.reference;
            record_.option = from.option;
        } else if constexpr (std::is_same<Record, BRIMAPI_Msg0601>::value) {
            record_.requestValue = from.requestValue;
        } else if constexpr (std::is_same<Record, BRIMAPI_Msg0B01>::value) {
            record_.kind = from.kind;
        } else if constexpr (std::is_same<Record, BRIMAPI_Msg0C01>::value) {
            record_.text = from.text;
        } else if constexpr (std::is_same<Record, BRIMAPI_Msg0C02>::value) {
            record_.value = from.value;
            record_.text = from.text;
        } else {
            // 0x405, 0x1001, 0x1002: the header is the whole request.
            (void)from;
        }
    }
    void ReleaseCallerParts() noexcept {
        if constexpr (std::is_same<Record, BRIMAPI_Msg0405>::value) {
            SysFreeString(record_.number);
            record_.number = nullptr;
        }
    }

    Record record_;
    Record sent_{};  // the record as the last send handed it over
    BRIMAPI_HANDLE sentOn_ = nullptr;
};

/**
 * @brief A callable that receives the indications and service events of one
 * device, registered while the object lives.
 *
 * The callable runs on the handle's notification thread, one notification at
 * a time, with a Notification whose record is valid only during the call. An
 * exception leaving the callable is caught and dropped. Destroying the
 * Receiver unregisters it: on another thread the destructor waits for a call
 * in progress, so the callable's captures may go right after; inside a
 * receiver of the same device (itself included) it returns at once and the
 * callable is not called again. Inside a receiver of one device, do not
 * destroy a receiver of another device whose own receiver may at the same
 * time destroy one of the first (each would wait for the other). Move-only.
 * Destroy Receivers before their Device is closed or in any order: Close()
 * ends them all.
 */
class Receiver {
public:
    /** @brief What a receiver calls: any callable taking a Notification (a lambda with captures). */
    using Callable = std::function<void(const Notification &)>;

    /** @brief An object that receives nothing; see TryRegister. */
    Receiver() noexcept = default;
#if BRIMAPI_HPP_EXCEPTIONS
    /** @brief Registers the callable on the device; throws Error on failure. */
    Receiver(Device &device, Callable callable) {
        ThrowIfFailed(TryRegister(device, std::move(callable), this), "BRIMAPI_RegisterNotificationCB");
    }
#endif
    ~Receiver() { Unregister(); }
    /** @brief Takes the other's registration; the other receives nothing afterwards. */
    Receiver(Receiver &&other) noexcept = default;
    /** @brief Ends this object's registration, then takes the other's. */
    Receiver &operator=(Receiver &&other) noexcept {
        if (this != &other) {
            Unregister();
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    /**
     * @brief The non-throwing form: registers the callable on the device into
     * *receiver (whose earlier registration, if any, ends first).
     */
    static Result TryRegister(Device &device, Callable callable, Receiver *receiver) noexcept {
        if (!receiver || !callable) return BRIMAPI_E_INVALID_PARAMETER;
        if (!device) return BRIMAPI_E_INVALID_HANDLE;
        receiver->Unregister();
        std::shared_ptr<detail::Slot> slot;
        detail::Registry &registry = detail::Registry::Get();
        BRIMAPI_HPP_TRY_ {
            slot = std::make_shared<detail::Slot>();
            slot->handle = device.get();
            slot->call = std::move(callable);
            detail::ExclusiveLock hold(&registry.lock);
            registry.slots.push_back(slot);
        }
        BRIMAPI_HPP_CATCH_ALL_ { return BRIMAPI_E_OUT_OF_MEMORY; }
        // The one callback of the handle stays registered until the handle
        // closes; registering it again changes nothing.
        Result r = BRIMAPI_RegisterNotificationCB(device.get(), BRIMAPI_NTF_REGISTER, &detail::Deliver);
        if (BRIMAPI_FAILED(r)) {
            detail::Remove(slot);
            return r;
        }
        receiver->slot_ = std::move(slot);
        return r;
    }
    /** @brief Ends the registration now (see the class notes on waiting). */
    void Unregister() noexcept {
        if (slot_) detail::Remove(slot_);
        slot_.reset();
    }
    /** @brief True while registered. */
    explicit operator bool() const noexcept { return slot_ != nullptr; }

private:
    std::shared_ptr<detail::Slot> slot_;
};

}  // namespace brimapi

#endif  // BRIMAPI_HPP
