// Forwarding wrappers: each passes its arguments unchanged to the function
// of the same name, looked up on this very call.
#include <tuple>
#include <type_traits>

#include "common/trace.h"
#include "devinfo/dm_call.h"
#include "devinfo/dm_loader.h"

namespace brim::dm {

namespace {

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

template <class... Params, class... Args>
HRESULT Forward(const char *name, Args... args) {
    using Function = HRESULT(WINAPI *)(Params...);
    std::tuple<Params...> arguments(args...);
    using Arguments = decltype(arguments);
    const bool traced = trace::Enabled(trace::kSteps);
    const uint64_t start = traced ? trace::NowUs() : 0;
    const HRESULT r = detail::CallDeviceManagement(
        name,
        [](FARPROC function, void *context) -> HRESULT {
            auto target = reinterpret_cast<Function>(reinterpret_cast<void *>(function));
            return std::apply(target, *static_cast<Arguments *>(context));
        },
        &arguments);
    if (traced) {
        trace::Line line("dm.call");
        line.Text("function", name);
        TraceArguments(line, arguments, std::index_sequence_for<Params...>{});
        line.Code("result", r).DurationSince(start);
    }
    return r;
}

}  // namespace

HRESULT KORAPI_GetAPIVersion() { return Forward<>("KORAPI_GetAPIVersion"); }

HRESULT ZVXOpenDM(ZvxHandle *handle) { return Forward<ZvxHandle *>("ZVXOpenDM", handle); }

HRESULT ZVXCloseDM(ZvxHandle handle) { return Forward<ZvxHandle>("ZVXCloseDM", handle); }

HRESULT ZVXGetDevice(ZvxHandle handle, const wchar_t *deviceId, ZvxDeviceRecord *record) {
    return Forward<ZvxHandle, const wchar_t *, ZvxDeviceRecord *>("ZVXGetDevice", handle, deviceId, record);
}

HRESULT ZVXFreeDeviceStructure(uint32_t count, ZvxDeviceRecord *records) {
    return Forward<uint32_t, ZvxDeviceRecord *>("ZVXFreeDeviceStructure", count, records);
}

HRESULT ZVXGetDeviceInfo(ZvxHandle handle, const wchar_t *deviceId, uint32_t kind, void **info) {
    return Forward<ZvxHandle, const wchar_t *, uint32_t, void **>("ZVXGetDeviceInfo", handle, deviceId,
                                                                  kind, info);
}

HRESULT ZVXFreeDeviceInfoStructure(uint32_t kind, void *info) {
    return Forward<uint32_t, void *>("ZVXFreeDeviceInfoStructure", kind, info);
}

HRESULT ZVXSetDeviceListOption(ZvxHandle handle, uint32_t option, void *value) {
    return Forward<ZvxHandle, uint32_t, void *>("ZVXSetDeviceListOption", handle, option, value);
}

HRESULT ZVXGetDeviceCount(ZvxHandle handle, void *count) {
    return Forward<ZvxHandle, void *>("ZVXGetDeviceCount", handle, count);
}

HRESULT ZVXGetDevices(ZvxHandle handle, void *count, void *records) {
    return Forward<ZvxHandle, void *, void *>("ZVXGetDevices", handle, count, records);
}

HRESULT ZVXRefreshDeviceList(ZvxHandle handle, uint32_t flags) {
    return Forward<ZvxHandle, uint32_t>("ZVXRefreshDeviceList", handle, flags);
}

HRESULT ZVXRenameFriendlyName(ZvxHandle handle, void *deviceId, void *name) {
    return Forward<ZvxHandle, void *, void *>("ZVXRenameFriendlyName", handle, deviceId, name);
}

HRESULT ZVXRegisterNotifyCallback(ZvxHandle handle, uint32_t action, void *callback) {
    return Forward<ZvxHandle, uint32_t, void *>("ZVXRegisterNotifyCallback", handle, action, callback);
}

HRESULT ZVXRegisterDMNotifyIF(ZvxHandle handle, uint32_t action, void *object) {
    return Forward<ZvxHandle, uint32_t, void *>("ZVXRegisterDMNotifyIF", handle, action, object);
}

HRESULT ZVXSearchDevices(ZvxHandle handle, uint32_t a, uint32_t b, void *c, void *d, void *e) {
    return Forward<ZvxHandle, uint32_t, uint32_t, void *, void *, void *>("ZVXSearchDevices", handle, a, b,
                                                                         c, d, e);
}

HRESULT ZVXFreeConnectionInfoStructures(uint32_t count, void *info) {
    return Forward<uint32_t, void *>("ZVXFreeConnectionInfoStructures", count, info);
}

HRESULT ZVXChangeDeviceTrustedState(ZvxHandle handle, uint32_t state, void *a, void *b, void *c) {
    return Forward<ZvxHandle, uint32_t, void *, void *, void *>("ZVXChangeDeviceTrustedState", handle,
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
