// Forwarding wrappers: each passes its arguments to the function of the same
// name, looked up on this very call, through the loader's one road
// (dm_call.h). They pass unchanged, except the device-management handles:
// the wrappers give out and take the loader's tokens (dm_tokens.h), each
// translated into the library's handle of the current load for the call.
// How an argument crosses is told by its type alone (Crossing below).
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "common/trace.h"
#include "devinfo/dm_call.h"
#include "devinfo/dm_loader.h"
#include "devinfo/dm_tokens.h"

namespace brim::dm {

namespace {

// An argument that passes unchanged.
template <class T>
struct Crossing {
    using Type = T;
    T value;
    HRESULT Enter(uint64_t) BRIM_REQUIRES(detail::g_loaderLock) { return S_OK; }
    T Passed() const { return value; }
    T Traced() const { return value; }
    HRESULT Leave(HRESULT result, uint64_t) BRIM_REQUIRES(detail::g_loaderLock) { return result; }
};

// A token in: the library sees the handle it stands for.
template <>
struct Crossing<ZvxHandle> {
    using Type = ZvxHandle;
    ZvxHandle value;
    ZvxHandle handle = nullptr;
    HRESULT Enter(uint64_t load) BRIM_REQUIRES(detail::g_loaderLock) {
        return detail::HandleOfToken(value, load, false, &handle);
    }
    ZvxHandle Passed() const { return handle; }
    ZvxHandle Traced() const { return value; }
    HRESULT Leave(HRESULT result, uint64_t) BRIM_REQUIRES(detail::g_loaderLock) { return result; }
};

// The token ZVXCloseDM closes: forgotten whatever the call gives.
struct ClosedToken {
    ZvxHandle token;
};
template <>
struct Crossing<ClosedToken> {
    using Type = ZvxHandle;
    ClosedToken value;
    ZvxHandle handle = nullptr;
    HRESULT Enter(uint64_t load) BRIM_REQUIRES(detail::g_loaderLock) {
        return detail::HandleOfToken(value.token, load, true, &handle);
    }
    ZvxHandle Passed() const { return handle; }
    ZvxHandle Traced() const { return value.token; }
    HRESULT Leave(HRESULT result, uint64_t) BRIM_REQUIRES(detail::g_loaderLock) { return result; }
};

// ZVXOpenDM's out handle: the library's handle is given out as a new token
// of the current load; null after a failure. One that cannot be recorded (no
// memory for the record) is closed again and the call fails with
// BRIMAPI_E_OUT_OF_MEMORY.
template <>
struct Crossing<ZvxHandle *> {
    using Type = ZvxHandle *;
    ZvxHandle *value;
    ZvxHandle opened = nullptr;
    HRESULT Enter(uint64_t) BRIM_REQUIRES(detail::g_loaderLock) { return S_OK; }
    ZvxHandle *Passed() { return value ? &opened : nullptr; }
    ZvxHandle *Traced() const { return value; }
    HRESULT Leave(HRESULT result, uint64_t load) BRIM_REQUIRES(detail::g_loaderLock) {
        if (!value) return result;
        *value = nullptr;
        if (FAILED(result)) return result;
        *value = detail::NewToken(opened, load);
        if (*value) return result;
        detail::CloseUnrecordedHandle(opened);
        return Hr(BRIMAPI_E_OUT_OF_MEMORY);
    }
};

// One call's arguments, each with its crossing.
template <class... Params>
class Arguments final : public detail::DmInvocation {
public:
    explicit Arguments(Params... args) : crossings_{Crossing<Params>{args}...} {}

    HRESULT Enter(uint64_t load) BRIM_REQUIRES(detail::g_loaderLock) override {
        HRESULT hr = S_OK;
        std::apply([&](auto &...c) BRIM_REQUIRES(detail::g_loaderLock) {
            ((hr = SUCCEEDED(hr) ? c.Enter(load) : hr), ...);
        }, crossings_);
        return hr;
    }
    HRESULT Invoke(FARPROC function) override {
        using Function = HRESULT(WINAPI *)(typename Crossing<Params>::Type...);
        auto target = reinterpret_cast<Function>(reinterpret_cast<void *>(function));
        return std::apply([&](auto &...c) { return target(c.Passed()...); }, crossings_);
    }
    HRESULT Leave(HRESULT result, uint64_t load) BRIM_REQUIRES(detail::g_loaderLock) override {
        std::apply([&](auto &...c) BRIM_REQUIRES(detail::g_loaderLock) {
            ((result = c.Leave(result, load)), ...);
        }, crossings_);
        return result;
    }
    const std::tuple<Crossing<Params>...> &crossings() const { return crossings_; }

private:
    std::tuple<Crossing<Params>...> crossings_;
};

// The names of a function's arguments, in order, for the trace.
using ArgNames = std::initializer_list<const char *>;

// One call's line at the steps level: its arguments by name as the caller
// passed them, its result and its duration.
template <class... Params, size_t... I>
void TraceCall(const char *name, ArgNames names, const Arguments<Params...> &arguments, HRESULT result,
               uint64_t start, std::index_sequence<I...>) {
    BRIM_TRACE(trace::kSteps, trace::event::kDmCall, trace::Text("function", name),
               trace::Arg(I < names.size() ? names.begin()[I] : "argument",
                          std::get<I>(arguments.crossings()).Traced())...,
               trace::Code("result", result), trace::Since(start));
}

// The one forwarding path: every wrapper's call goes through it.
template <class... Params>
detail::DmOutcome Forward(const char *name, ArgNames names, Params... args) {
    const uint64_t start = trace::StartTime(trace::kSteps);
    Arguments<Params...> arguments(args...);
    const detail::DmOutcome outcome = detail::CallDeviceManagement(name, arguments);
    TraceCall(name, names, arguments, outcome.result, start, std::index_sequence_for<Params...>{});
    return outcome;
}

}  // namespace

HRESULT KORAPI_GetAPIVersion() { return Forward<>("KORAPI_GetAPIVersion", {}).result; }

HRESULT ZVXOpenDM(ZvxHandle *handle) { return Forward<ZvxHandle *>("ZVXOpenDM", {"dm_handle_out"}, handle).result; }

HRESULT ZVXCloseDM(ZvxHandle handle) {
    return Forward<ClosedToken>("ZVXCloseDM", {"dm_handle"}, ClosedToken{handle}).result;
}

HRESULT ZVXGetDevice(ZvxHandle handle, const wchar_t *deviceId, ZvxDeviceRecord *record) {
    return Forward<ZvxHandle, const wchar_t *, ZvxDeviceRecord *>(
        "ZVXGetDevice", {"dm_handle", "device", "record"}, handle, deviceId, record).result;
}

HRESULT ZVXFreeDeviceStructure(uint32_t count, ZvxDeviceRecord *records) {
    return Forward<uint32_t, ZvxDeviceRecord *>("ZVXFreeDeviceStructure", {"count", "records"}, count, records).result;
}

HRESULT ZVXGetDeviceInfo(ZvxHandle handle, const wchar_t *deviceId, uint32_t kind, void **info) {
    return Forward<ZvxHandle, const wchar_t *, uint32_t, void **>(
        "ZVXGetDeviceInfo", {"dm_handle", "device", "kind", "info"}, handle, deviceId, kind, info).result;
}

HRESULT ZVXFreeDeviceInfoStructure(uint32_t kind, void *info) {
    return Forward<uint32_t, void *>("ZVXFreeDeviceInfoStructure", {"kind", "info"}, kind, info).result;
}

HRESULT ReleasePropertyRequest(ZvxPropertyRequest *header) {
    const detail::DmOutcome outcome =
        Forward<uint32_t, void *>(
            "ZVXFreeDeviceInfoStructure", {"kind", "info"}, kZvxInfoProperties, static_cast<void *>(header));
    if (!outcome.reached) ::HeapFree(::GetProcessHeap(), 0, header);
    return outcome.result;
}

HRESULT ZVXSetDeviceListOption(ZvxHandle handle, uint32_t option, void *value) {
    return Forward<ZvxHandle, uint32_t, void *>(
        "ZVXSetDeviceListOption", {"dm_handle", "option", "value"}, handle, option, value).result;
}

HRESULT ZVXGetDeviceCount(ZvxHandle handle, void *count) {
    return Forward<ZvxHandle, void *>("ZVXGetDeviceCount", {"dm_handle", "count"}, handle, count).result;
}

HRESULT ZVXGetDevices(ZvxHandle handle, void *count, void *records) {
    return Forward<ZvxHandle, void *, void *>(
        "ZVXGetDevices", {"dm_handle", "count", "records"}, handle, count, records).result;
}

HRESULT ZVXRefreshDeviceList(ZvxHandle handle, uint32_t flags) {
    return Forward<ZvxHandle, uint32_t>("ZVXRefreshDeviceList", {"dm_handle", "flags"}, handle, flags).result;
}

HRESULT ZVXRenameFriendlyName(ZvxHandle handle, void *deviceId, void *name) {
    return Forward<ZvxHandle, void *, void *>(
        "ZVXRenameFriendlyName", {"dm_handle", "device", "name"}, handle, deviceId, name).result;
}

HRESULT ZVXRegisterNotifyCallback(ZvxHandle handle, uint32_t action, void *callback) {
    return Forward<ZvxHandle, uint32_t, void *>(
        "ZVXRegisterNotifyCallback", {"dm_handle", "action", "callback"}, handle, action, callback).result;
}

HRESULT ZVXRegisterDMNotifyIF(ZvxHandle handle, uint32_t action, void *object) {
    return Forward<ZvxHandle, uint32_t, void *>(
        "ZVXRegisterDMNotifyIF", {"dm_handle", "action", "object"}, handle, action, object).result;
}

HRESULT ZVXSearchDevices(ZvxHandle handle, uint32_t a, uint32_t b, void *c, void *d, void *e) {
    return Forward<ZvxHandle, uint32_t, uint32_t, void *, void *, void *>(
        "ZVXSearchDevices", {"dm_handle", "u32_1", "u32_2", "pointer_1", "pointer_2", "pointer_3"},
        handle, a, b, c, d, e).result;
}

HRESULT ZVXFreeConnectionInfoStructures(uint32_t count, void *info) {
    return Forward<uint32_t, void *>("ZVXFreeConnectionInfoStructures", {"count", "info"}, count, info).result;
}

HRESULT ZVXChangeDeviceTrustedState(ZvxHandle handle, uint32_t state, void *a, void *b, void *c) {
    return Forward<ZvxHandle, uint32_t, void *, void *, void *>(
        "ZVXChangeDeviceTrustedState", {"dm_handle", "state", "pointer_1", "pointer_2", "pointer_3"},
        handle, state, a, b, c).result;
}

// The 16-byte value is copied into the argument pack and passed on by value.
HRESULT ZVXModemConfig(void *a, void *b, uint32_t c, ZvxModemValue value, uint32_t d, void *e) {
    return Forward<void *, void *, uint32_t, ZvxModemValue, uint32_t, void *>(
        "ZVXModemConfig", {"pointer_1", "pointer_2", "u32_1", "value", "u32_2", "pointer_3"},
        a, b, c, value, d, e).result;
}

HRESULT ZVXFreeModemConfigData(uint32_t count, void *data) {
    return Forward<uint32_t, void *>("ZVXFreeModemConfigData", {"count", "data"}, count, data).result;
}

}  // namespace brim::dm
