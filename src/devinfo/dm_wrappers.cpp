// Forwarding wrappers: each passes its arguments to the function of the same
// name, looked up on this very call. They pass unchanged, except the
// device-management handle: the wrappers give out and take the loader's
// tokens (dm_call.h), translated into the library's handle of the current
// load for each call.
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/trace.h"
#include "devinfo/dm_call.h"
#include "devinfo/dm_loader.h"

namespace brim::dm {

namespace {

template <class... Params>
struct Invocation {
    using Function = HRESULT(WINAPI *)(Params...);
    static HRESULT Invoke(FARPROC function, void *context) {
        auto target = reinterpret_cast<Function>(reinterpret_cast<void *>(function));
        return std::apply(target, *static_cast<std::tuple<Params...> *>(context));
    }
};

// One argument on the trace's line: texts as text (the device identifier),
// numbers in hex (counts, information kinds), pointers as addresses.
template <class T>
void TraceArgument(trace::Line &line, const char *key, const T &value) {
    if constexpr (std::is_same_v<T, const wchar_t *>)
        line.Wide(key, value);
    else if constexpr (std::is_integral_v<T>)
        line.Hex(key, static_cast<uint64_t>(value));
    else if constexpr (std::is_pointer_v<T>)
        line.Pointer(key, value);
}

template <class Tuple, size_t... I>
void TraceArguments(trace::Line &line, const Tuple &arguments, std::index_sequence<I...>) {
    static const char *const kKeys[] = {"arg1", "arg2", "arg3", "arg4", "arg5", "arg6", "arg7"};
    (TraceArgument(line, kKeys[I], std::get<I>(arguments)), ...);
}

// One call into the device-management library, traced at the steps level
// with its arguments as they were passed, its result and its duration.
template <class Tuple>
HRESULT TracedCall(detail::DmCall &call, const Tuple &arguments) {
    const bool traced = trace::Enabled(trace::kSteps);
    const uint64_t start = traced ? trace::NowUs() : 0;
    const HRESULT r = detail::CallDeviceManagement(call);
    if (traced) {
        trace::Line line("dm.call");
        line.Text("function", call.name);
        TraceArguments(line, arguments, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
        line.Code("result", r).DurationSince(start);
    }
    return r;
}

template <class... Params, class... Args>
HRESULT Forward(const char *name, Args... args) {
    std::tuple<Params...> arguments(args...);
    detail::DmCall call;
    call.name = name;
    call.invoke = &Invocation<Params...>::Invoke;
    call.context = &arguments;
    return TracedCall(call, arguments);
}

// The same for functions whose first argument is a device-management handle:
// the token is translated into the library's handle of the current load.
template <class... Params, class... Args>
HRESULT ForwardWithHandle(const char *name, ZvxHandle handle, Args... args) {
    std::tuple<ZvxHandle, Params...> arguments(handle, args...);
    detail::DmCall call;
    call.name = name;
    call.invoke = &Invocation<ZvxHandle, Params...>::Invoke;
    call.context = &arguments;
    call.handle = &std::get<0>(arguments);
    return TracedCall(call, arguments);
}

}  // namespace

HRESULT KORAPI_GetAPIVersion() { return Forward<>("KORAPI_GetAPIVersion"); }

HRESULT ZVXOpenDM(ZvxHandle *handle) {
    if (handle == nullptr) return Forward<ZvxHandle *>("ZVXOpenDM", handle);
    ZvxHandle opened = nullptr;
    std::tuple<ZvxHandle *> arguments(&opened);
    detail::DmCall call;
    call.name = "ZVXOpenDM";
    call.invoke = &Invocation<ZvxHandle *>::Invoke;
    call.context = &arguments;
    call.opened = &opened;
    const HRESULT hr = TracedCall(call, arguments);
    *handle = opened;
    return hr;
}

HRESULT ZVXCloseDM(ZvxHandle handle) {
    std::tuple<ZvxHandle> arguments(handle);
    detail::DmCall call;
    call.name = "ZVXCloseDM";
    call.invoke = &Invocation<ZvxHandle>::Invoke;
    call.context = &arguments;
    call.handle = &std::get<0>(arguments);
    call.closes = true;
    return TracedCall(call, arguments);
}

HRESULT ZVXGetDevice(ZvxHandle handle, const wchar_t *deviceId, ZvxDeviceRecord *record) {
    return ForwardWithHandle<const wchar_t *, ZvxDeviceRecord *>("ZVXGetDevice", handle, deviceId, record);
}

HRESULT ZVXFreeDeviceStructure(uint32_t count, ZvxDeviceRecord *records) {
    return Forward<uint32_t, ZvxDeviceRecord *>("ZVXFreeDeviceStructure", count, records);
}

HRESULT ZVXGetDeviceInfo(ZvxHandle handle, const wchar_t *deviceId, uint32_t kind, void **info) {
    return ForwardWithHandle<const wchar_t *, uint32_t, void **>("ZVXGetDeviceInfo", handle, deviceId,
                                                                  kind, info);
}

HRESULT ZVXFreeDeviceInfoStructure(uint32_t kind, void *info) {
    return Forward<uint32_t, void *>("ZVXFreeDeviceInfoStructure", kind, info);
}

HRESULT ReleasePropertyRequest(ZvxPropertyRequest *header) {
    std::tuple<uint32_t, void *> arguments(kZvxInfoProperties, header);
    detail::DmCall call;
    call.name = "ZVXFreeDeviceInfoStructure";
    call.invoke = &Invocation<uint32_t, void *>::Invoke;
    call.context = &arguments;
    const HRESULT hr = TracedCall(call, arguments);
    if (!call.reached) ::HeapFree(::GetProcessHeap(), 0, header);
    return hr;
}

HRESULT ZVXSetDeviceListOption(ZvxHandle handle, uint32_t option, void *value) {
    return ForwardWithHandle<uint32_t, void *>("ZVXSetDeviceListOption", handle, option, value);
}

HRESULT ZVXGetDeviceCount(ZvxHandle handle, void *count) {
    return ForwardWithHandle<void *>("ZVXGetDeviceCount", handle, count);
}

HRESULT ZVXGetDevices(ZvxHandle handle, void *count, void *records) {
    return ForwardWithHandle<void *, void *>("ZVXGetDevices", handle, count, records);
}

HRESULT ZVXRefreshDeviceList(ZvxHandle handle, uint32_t flags) {
    return ForwardWithHandle<uint32_t>("ZVXRefreshDeviceList", handle, flags);
}

HRESULT ZVXRenameFriendlyName(ZvxHandle handle, void *deviceId, void *name) {
    return ForwardWithHandle<void *, void *>("ZVXRenameFriendlyName", handle, deviceId, name);
}

HRESULT ZVXRegisterNotifyCallback(ZvxHandle handle, uint32_t action, void *callback) {
    return ForwardWithHandle<uint32_t, void *>("ZVXRegisterNotifyCallback", handle, action, callback);
}

HRESULT ZVXRegisterDMNotifyIF(ZvxHandle handle, uint32_t action, void *object) {
    return ForwardWithHandle<uint32_t, void *>("ZVXRegisterDMNotifyIF", handle, action, object);
}

HRESULT ZVXSearchDevices(ZvxHandle handle, uint32_t a, uint32_t b, void *c, void *d, void *e) {
    return ForwardWithHandle<uint32_t, uint32_t, void *, void *, void *>("ZVXSearchDevices", handle, a, b,
                                                                         c, d, e);
}

HRESULT ZVXFreeConnectionInfoStructures(uint32_t count, void *info) {
    return Forward<uint32_t, void *>("ZVXFreeConnectionInfoStructures", count, info);
}

HRESULT ZVXChangeDeviceTrustedState(ZvxHandle handle, uint32_t state, void *a, void *b, void *c) {
    return ForwardWithHandle<uint32_t, void *, void *, void *>("ZVXChangeDeviceTrustedState", handle,
                                                               state, a, b, c);
}

// The 16-byte value is copied into the argument pack and passed on by value.
HRESULT ZVXModemConfig(void *a, void *b, uint32_t c, ZvxModemValue value, uint32_t d, void *e) {
    return Forward<void *, void *, uint32_t, ZvxModemValue, uint32_t, void *>("ZVXModemConfig", a, b, c,
                                                                             value, d, e);
}

HRESULT ZVXFreeModemConfigData(uint32_t count, void *data) {
    return Forward<uint32_t, void *>("ZVXFreeModemConfigData", count, data);
}

}  // namespace brim::dm
