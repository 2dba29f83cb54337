// Forwarding wrappers: each passes its arguments to the function of the same
// name, looked up on this very call. They pass unchanged, except the
// device-management handle: the wrappers give out and take the loader's
// tokens (dm_call.h), translated into the library's handle of the current
// load for each call.
#include <cstring>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/trace.h"
#include "devinfo/dm_call.h"
#include "devinfo/dm_loader.h"

namespace brim::dm {

namespace {

// Turns a typed library function into the untyped form that DmCall carries. Params must match the
// library function's parameter list exactly, because Invoke casts both the function and the
// argument pack back without any check.
template <class... Params>
struct Invocation {
    using Function = HRESULT(WINAPI *)(Params...);
    // The context must point to a std::tuple of exactly these Params; a tuple of merely
    // convertible types would be read with the wrong layout.
    static HRESULT Invoke(FARPROC function, void *context) {
        auto target = reinterpret_cast<Function>(reinterpret_cast<void *>(function));
        // The tuple is unpacked only here, so a change made to an element before this point
        // reaches the library.
        return std::apply(target, *static_cast<std::tuple<Params...> *>(context));
    }
};

// The names of a function's arguments, in order, for the trace.
using ArgNames = std::initializer_list<const char *>;

// One call into the device-management library, traced at the steps level
// with its arguments by name as they were passed, its result and its
// duration.
template <class Tuple, size_t... I>
HRESULT CallTracedAt(detail::DmCall &call, ArgNames names, const Tuple &arguments, std::index_sequence<I...>) {
    // The fold-out below traces one argument per index, so the indices must cover the whole tuple.
    static_assert(sizeof...(I) == std::tuple_size_v<Tuple>);
    // Taken before the call, so the traced duration includes the work CallDeviceManagement does
    // around the library function.
    const uint64_t start = trace::StartTime(trace::kSteps);
    const HRESULT r = detail::CallDeviceManagement(call);
    // A names list shorter than the tuple is not read past its end: with two names and three
    // arguments, index 2 is traced as "argument".
    BRIM_TRACE(trace::kSteps, trace::event::kDmCall, trace::Text("function", call.name),
               trace::Arg(I < names.size() ? names.begin()[I] : "argument", std::get<I>(arguments))...,
               trace::Code("result", r), trace::Since(start));
    return r;
}

// Supplies the indices that CallTracedAt expands: a tuple of three arguments gives 0, 1, 2.
template <class Tuple>
HRESULT CallTraced(detail::DmCall &call, ArgNames names, const Tuple &arguments) {
    return CallTracedAt(call, names, arguments, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// The caller spells out Params, while Args are deduced; building the tuple from Params converts
// each argument to the type the library function takes.
template <class... Params, class... Args>
HRESULT Forward(const char *name, ArgNames names, Args... args) {
    // DmCall holds only a bare pointer to this tuple, so it has to stay in scope until CallTraced
    // returns.
    std::tuple<Params...> arguments(args...);
    detail::DmCall call;
    call.name = name;
    call.invoke = &Invocation<Params...>::Invoke;
    call.context = &arguments;
    return CallTraced(call, names, arguments);
}

// The same for functions whose first argument is a device-management handle:
// the token is translated into the library's handle of the current load.
template <class... Params, class... Args>
HRESULT ForwardWithHandle(const char *name, ArgNames names, ZvxHandle handle, Args... args) {
    // The handle goes first, in the tuple and in the Invocation type alike; Params lists only the
    // arguments after it, whereas names includes the handle's own.
    std::tuple<ZvxHandle, Params...> arguments(handle, args...);
    detail::DmCall call;
    call.name = name;
    call.invoke = &Invocation<ZvxHandle, Params...>::Invoke;
    call.context = &arguments;
    // Points into the argument pack itself, so a handle written through it is the one Invoke
    // passes on.
    call.handle = &std::get<0>(arguments);
    return CallTraced(call, names, arguments);
}

}  // namespace

HRESULT KORAPI_GetAPIVersion() { return Forward<>("KORAPI_GetAPIVersion", {}); }

HRESULT ZVXOpenDM(ZvxHandle *handle) {
    // With no place to put a token, the null is passed on and the library decides the result.
    if (handle == nullptr) return Forward<ZvxHandle *>("ZVXOpenDM", {"dm_handle_out"}, handle);
    // Starts null and is copied out whatever the result, so a failed open does not leave the
    // caller's old value in place.
    ZvxHandle opened = nullptr;
    std::tuple<ZvxHandle *> arguments(&opened);
    detail::DmCall call;
    call.name = "ZVXOpenDM";
    call.invoke = &Invocation<ZvxHandle *>::Invoke;
    call.context = &arguments;
    // The same variable the library writes through its argument, so the raw handle can be
    // exchanged for a token before the caller sees it.
    call.opened = &opened;
    const HRESULT hr = CallTraced(call, {"dm_handle_out"}, arguments);
    *handle = opened;
    return hr;
}

// Built by hand instead of through ForwardWithHandle, which has no way to set closes.
HRESULT ZVXCloseDM(ZvxHandle handle) {
    std::tuple<ZvxHandle> arguments(handle);
    detail::DmCall call;
    call.name = "ZVXCloseDM";
    call.invoke = &Invocation<ZvxHandle>::Invoke;
    call.context = &arguments;
    call.handle = &std::get<0>(arguments);
    call.closes = true;
    return CallTraced(call, {"dm_handle"}, arguments);
}

HRESULT ZVXGetDevice(ZvxHandle handle, const wchar_t *deviceId, ZvxDeviceRecord *record) {
    return ForwardWithHandle<const wchar_t *, ZvxDeviceRecord *>("ZVXGetDevice", {"dm_handle", "device", "record"},
                                                                 handle, deviceId, record);
}

HRESULT ZVXFreeDeviceStructure(uint32_t count, ZvxDeviceRecord *records) {
    return Forward<uint32_t, ZvxDeviceRecord *>("ZVXFreeDeviceStructure", {"count", "records"}, count, records);
}

HRESULT ZVXGetDeviceInfo(ZvxHandle handle, const wchar_t *deviceId, uint32_t kind, void **info) {
    return ForwardWithHandle<const wchar_t *, uint32_t, void **>(
        "ZVXGetDeviceInfo", {"dm_handle", "device", "kind", "info"}, handle, deviceId, kind, info);
}

// Carries no description of the block being released; a header made by NewPropertyRequestHeader
// goes through ReleasePropertyRequest, which makes the same library call with one.
HRESULT ZVXFreeDeviceInfoStructure(uint32_t kind, void *info) {
    return Forward<uint32_t, void *>("ZVXFreeDeviceInfoStructure", {"kind", "info"}, kind, info);
}

namespace {

// The header's block: a size nothing else asks for, the mark right after the
// 16 bytes the library reads.
constexpr SIZE_T kHeaderBlockSize = 0x1F3;
constexpr SIZE_T kMarkOffset = sizeof(ZvxPropertyRequest);
// The mark ends at byte 16 + 8 = 24, well inside the block of 499 bytes, so writing it cannot
// overrun.
static_assert(kMarkOffset + sizeof(uint64_t) <= kHeaderBlockSize);

// Makes a value that is very unlikely to repeat. The multiplier is odd, so different counts give
// different products, and two marks made at the same clock tick always differ.
uint64_t NewMark() {
    static volatile LONG64 counter = 0;
    LARGE_INTEGER now = {};
    ::QueryPerformanceCounter(&now);
    // The interlocked increment gives threads calling at once different counts; the first is 1.
    const uint64_t n = static_cast<uint64_t>(::InterlockedIncrement64(&counter));
    return (n * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(now.QuadPart) ^ 0xB51A7EC0DEull;
}

}  // namespace

// Only the pointer to entries is stored, so the array must outlive the library's use of the
// request.
PropertyRequestHeader NewPropertyRequestHeader(uint32_t count, ZvxPropertyEntry *entries) {
    PropertyRequestHeader request;
    auto *block = static_cast<uint8_t *>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, kHeaderBlockSize));
    if (block == nullptr) return request;
    request.header = reinterpret_cast<ZvxPropertyRequest *>(block);
    request.header->size = sizeof(ZvxPropertyRequest);
    request.header->count = count;
    request.header->entries = entries;
    request.mark = NewMark();
    // The mark is kept both in the block and in the returned value, so the block can later be
    // checked against it.
    std::memcpy(block + kMarkOffset, &request.mark, sizeof request.mark);
    return request;
}

// For a header the library has not been given to release. After ReleasePropertyRequest the block
// is no longer the caller's, and freeing it here could free it twice.
void FreeUnsentPropertyRequest(const PropertyRequestHeader &request) {
    if (request.header != nullptr) ::HeapFree(::GetProcessHeap(), 0, request.header);
}

HRESULT ReleasePropertyRequest(const PropertyRequestHeader &request) {
    std::tuple<uint32_t, void *> arguments(kZvxInfoProperties, request.header);
    // Filled from constants and the caller's copy of the mark, never by reading the block, which
    // may be gone once the library has run.
    detail::MarkedBlock marked;
    marked.block = request.header;
    marked.size = kHeaderBlockSize;
    marked.markOffset = kMarkOffset;
    marked.mark = request.mark;
    detail::DmCall call;
    call.name = "ZVXFreeDeviceInfoStructure";
    call.invoke = &Invocation<uint32_t, void *>::Invoke;
    call.context = &arguments;
    call.blockItMayFree = &marked;
    return CallTraced(call, {"kind", "info"}, arguments);
}

HRESULT ZVXSetDeviceListOption(ZvxHandle handle, uint32_t option, void *value) {
    return ForwardWithHandle<uint32_t, void *>("ZVXSetDeviceListOption", {"dm_handle", "option", "value"}, handle, option,
                                               value);
}

HRESULT ZVXGetDeviceCount(ZvxHandle handle, void *count) {
    return ForwardWithHandle<void *>("ZVXGetDeviceCount", {"dm_handle", "count"}, handle, count);
}

HRESULT ZVXGetDevices(ZvxHandle handle, void *count, void *records) {
    return ForwardWithHandle<void *, void *>("ZVXGetDevices", {"dm_handle", "count", "records"}, handle, count, records);
}

HRESULT ZVXRefreshDeviceList(ZvxHandle handle, uint32_t flags) {
    return ForwardWithHandle<uint32_t>("ZVXRefreshDeviceList", {"dm_handle", "flags"}, handle, flags);
}

HRESULT ZVXRenameFriendlyName(ZvxHandle handle, void *deviceId, void *name) {
    return ForwardWithHandle<void *, void *>("ZVXRenameFriendlyName", {"dm_handle", "device", "name"}, handle, deviceId,
                                             name);
}

// Only the callback's address is forwarded; nothing here keeps it valid while it is registered.
HRESULT ZVXRegisterNotifyCallback(ZvxHandle handle, uint32_t action, void *callback) {
    return ForwardWithHandle<uint32_t, void *>("ZVXRegisterNotifyCallback", {"dm_handle", "action", "callback"}, handle,
                                               action, callback);
}

// No reference is taken on object here.
HRESULT ZVXRegisterDMNotifyIF(ZvxHandle handle, uint32_t action, void *object) {
    return ForwardWithHandle<uint32_t, void *>("ZVXRegisterDMNotifyIF", {"dm_handle", "action", "object"}, handle, action,
                                               object);
}

HRESULT ZVXSearchDevices(ZvxHandle handle, uint32_t a, uint32_t b, void *c, void *d, void *e) {
    return ForwardWithHandle<uint32_t, uint32_t, void *, void *, void *>(
        "ZVXSearchDevices", {"dm_handle", "u32_1", "u32_2", "pointer_1", "pointer_2", "pointer_3"}, handle, a, b, c, d,
        e);
}

HRESULT ZVXFreeConnectionInfoStructures(uint32_t count, void *info) {
    return Forward<uint32_t, void *>("ZVXFreeConnectionInfoStructures", {"count", "info"}, count, info);
}

HRESULT ZVXChangeDeviceTrustedState(ZvxHandle handle, uint32_t state, void *a, void *b, void *c) {
    return ForwardWithHandle<uint32_t, void *, void *, void *>(
        "ZVXChangeDeviceTrustedState", {"dm_handle", "state", "pointer_1", "pointer_2", "pointer_3"}, handle, state, a,
        b, c);
}

// The 16-byte value is copied into the argument pack and passed on by value.
HRESULT ZVXModemConfig(void *a, void *b, uint32_t c, ZvxModemValue value, uint32_t d, void *e) {
    // ZvxModemValue must stay a by-value type in this list, since the list defines the signature
    // the library is called with.
    return Forward<void *, void *, uint32_t, ZvxModemValue, uint32_t, void *>(
        "ZVXModemConfig", {"pointer_1", "pointer_2", "u32_1", "value", "u32_2", "pointer_3"}, a, b, c, value, d, e);
}

HRESULT ZVXFreeModemConfigData(uint32_t count, void *data) {
    return Forward<uint32_t, void *>("ZVXFreeModemConfigData", {"count", "data"}, count, data);
}

}  // namespace brim::dm
