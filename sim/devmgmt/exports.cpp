// The exported functions of the simulated device-management library.
//
// Build variants for the error paths of its users:
//   ZVX_SIM_NO_INITIALIZE  everything except KORAPI_Initialize
//   ZVX_SIM_BARE           only the KORAPI_ functions and the test controls
#include <windows.h>
#include <oleauto.h>

#include <cstring>

#include "profile.h"
#include "sim_state.h"
#include "test_hooks.h"
#include "zvx_layout.h"

// Keeps C++ name mangling out of the exports; the calling convention comes separately from WINAPI
// on each function.
#define ZVX_EXPORT extern "C" __declspec(dllexport)

using namespace zvxsim;
using namespace zvx;

namespace {

// Marked as possibly unused because the bare build compiles out the functions that return these
// codes. kOutOfMemory needs no mark, since FillRecord refers to it in each variant.
[[maybe_unused]] constexpr HRESULT kNotImplemented = static_cast<HRESULT>(0x80004001);
[[maybe_unused]] constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070006);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);
[[maybe_unused]] constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);
[[maybe_unused]] constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);  // unknown device, property without value

// A call with a handle opened before the last initialisation still finds its
// session while sessions outlive a reload; such calls are counted.
[[maybe_unused]] Session *FindSession(StateLock &state, void *handle) {
    // The handle is only compared with the open sessions here; it is dereferenced after the lookup
    // succeeds, so a closed or made-up pointer yields null instead of a read through it.
    auto *session = static_cast<Session *>(handle);
    if (!state->sessions.count(session)) return nullptr;
    // Example: a session opened while loads was 1 keeps load 1; after another KORAPI_Initialize
    // loads is 2, and each call with that handle adds one to staleSessionCalls.
    if (session->load != state->loads) ++state->counters.staleSessionCalls;
    return session;
}

// Whether ZVXGetDeviceInfo is to fault for this handle and kind.
[[maybe_unused]] bool GetDeviceInfoFaults(void *handle, const wchar_t *deviceId, uint32_t kind) {
    // Takes and releases the lock by itself, so the caller can raise the fault with no lock held.
    CallLock state;
    auto *session = static_cast<Session *>(handle);
    // Searches the set directly instead of calling FindSession, which would count a stale handle
    // twice for one ZVXGetDeviceInfo call. An unknown handle never faults; the caller goes on to
    // report it as invalid.
    if (!state->sessions.count(session)) return false;
    const SimDevice *device = session->profile.Find(deviceId);
    const char *kindSwitch = kind == kInfoGeneral ? "ZVXGetDeviceInfo.general" : "ZVXGetDeviceInfo.properties";
    // Failure returns the first code set for a name, so a test's ordinary error code for a switch
    // hides a fault the profile sets for the same switch. The two names are looked up
    // independently, and a fault under either is enough.
    return state->Failure("ZVXGetDeviceInfo", &session->profile, device) == ZVXSIM_FAULT ||
           state->Failure(kindSwitch, &session->profile, device) == ZVXSIM_FAULT;
}

// Called with the state lock held, so the event handle cannot be exchanged between the test and
// SetEvent.
void Notify(StateLock &state) {
    if (state->notifyEvent) SetEvent(state->notifyEvent);
}

[[maybe_unused]] void ReleaseRecord(DeviceRecord &record) {
    HeapRelease(record.texts[0]);
    HeapRelease(record.texts[1]);
    HeapRelease(record.texts[2]);
    HeapRelease(record.texts[3]);
    if (record.connections) {
        for (uint32_t i = 0; i < record.connectionCount; ++i) {
            HeapRelease(record.connections[i].text1);
            HeapRelease(record.connections[i].text2);
        }
        HeapRelease(record.connections);
    }
    record = DeviceRecord{};
}

[[maybe_unused]] HRESULT FillRecord(const SimDevice &device, DeviceRecord &record) {
    record = DeviceRecord{};
    record.texts[0] = HeapString(device.friendlyName);
    record.texts[1] = HeapString(device.model);
    record.texts[2] = HeapString(device.manufacturer);
    record.texts[3] = HeapString(device.serialNumber);
    bool ok = record.texts[0] && record.texts[1] && record.texts[2] && record.texts[3];
    const auto count = static_cast<uint32_t>(device.connections.size());
    if (ok && count > 0) {
        record.connections = static_cast<ConnectionEntry *>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ConnectionEntry) * count));
        ok = record.connections != nullptr;
        if (ok) record.connectionCount = count;
        for (uint32_t i = 0; ok && i < count; ++i) {
            const SimConnection &c = device.connections[i];
            ConnectionEntry &out = record.connections[i];
            out.connectionId = c.id;
            out.media = c.media;
            out.state = c.state;
            out.text1 = HeapString(c.name);
            out.text2 = HeapString(c.address);
            ok = out.text1 && out.text2;
        }
    }
    if (!ok) {
        ReleaseRecord(record);
        return kOutOfMemory;
    }
    return S_OK;
}

}  // namespace

// ---- initialisation --------------------------------------------------------

#ifndef ZVX_SIM_NO_INITIALIZE
ZVX_EXPORT HRESULT WINAPI KORAPI_Initialize(uint32_t version, void *reserved) {
    CallLock state;
    ++state->counters.initializeCalls;
    state->counters.lastInitializeVersion = version;
    state->counters.lastInitializeReserved = reserved;
    // Advances even if the profile then fails to load, so sessions opened earlier count as stale
    // after an unsuccessful initialisation too.
    ++state->loads;
    SimProfile profile;
    HRESULT hr = LoadProfile(profile);
    if (SUCCEEDED(hr)) {
        // Comes before the failure switch is consulted: an initialisation told to fail still
        // leaves this profile's top level in place for the functions that take no handle.
        state->Remember(profile);
        // Without a switch Failure gives 0, which is S_OK, so its result can be returned as it is.
        hr = state->Failure("KORAPI_Initialize", &profile);
    }
    // Signalled on success and on a returned failure alike, so a waiting test learns that the call
    // was made, not that it worked.
    Notify(state);
    return hr;
}
#endif

ZVX_EXPORT HRESULT WINAPI KORAPI_Terminate(void *reserved) {
    CallLock state;
    ++state->counters.terminateCalls;
    state->counters.lastTerminateReserved = reserved;
    // With the default choice of 1 nothing is closed here, and the open handles stay valid for
    // FindSession.
    if (state->Choice("sessionsOutliveReload") == 0) {
        for (Session *session : state->sessions) delete session;
        // Must come before clear(), which would make the size 0 and leave the closed sessions
        // counted as open.
        state->counters.openSessions -= static_cast<uint32_t>(state->sessions.size());
        state->sessions.clear();
    }
    Notify(state);
    return S_OK;
}

// The version itself is the return value; the call takes no lock and touches no counter.
ZVX_EXPORT HRESULT WINAPI KORAPI_GetAPIVersion() { return static_cast<HRESULT>(kApiVersion); }

#ifndef ZVX_SIM_BARE

// ---- sessions ---------------------------------------------------------------

ZVX_EXPORT HRESULT WINAPI ZVXOpenDM(void **handle) {
    if (!handle) return kInvalidArgument;
    try {
        auto *session = new Session;
        // The profile is read before the lock is taken, so file access does not hold up other
        // calls. The new session is not in the set yet, so no other call can reach it.
        HRESULT hr = LoadProfile(session->profile);
        CallLock state;
        // Only the tests' switches and the top level of the profile apply, since no device is
        // involved in an open. A failed load keeps its own code.
        if (SUCCEEDED(hr)) hr = state->Failure("ZVXOpenDM", &session->profile);
        if (FAILED(hr)) {
            delete session;
            return hr;
        }
        // Reached only by a successful open; a failed one leaves the previously remembered profile
        // in force for the functions without a handle.
        state->Remember(session->profile);
        // Ties the session to the current initialisation; FindSession compares this number to
        // detect stale handles.
        session->load = state->loads;
        state->sessions.insert(session);
        ++state->counters.openSessions;
        *handle = session;
        return S_OK;
    } catch (...) {
        return kOutOfMemory;
    }
}

ZVX_EXPORT HRESULT WINAPI ZVXCloseDM(void *handle) {
    CallLock state;
    Session *session = FindSession(state, handle);
    if (!session) return kInvalidHandle;
    // Removed from the set before it is deleted, so a second close with the same pointer finds
    // nothing and returns the invalid-handle code.
    state->sessions.erase(session);
    --state->counters.openSessions;
    delete session;
    return S_OK;
}

ZVX_EXPORT HRESULT WINAPI ZVXRefreshDeviceList(void *handle, uint32_t) {
    CallLock state;
    Session *session = FindSession(state, handle);
    if (!session) return kInvalidHandle;
    try {
        // A failing load leaves the session's old device list untouched, because ParseProfile
        // assigns its result only at the end. The remembered top-level switches are not updated
        // here, so functions without a handle keep the ones from the last initialisation or open.
        return LoadProfile(session->profile);
    } catch (...) {
        return kOutOfMemory;
    }
}

ZVX_EXPORT HRESULT WINAPI ZVXSetDeviceListOption(void *handle, uint32_t, void *) {
    CallLock state;
    return FindSession(state, handle) ? S_OK : kInvalidHandle;
}

// ---- devices ----------------------------------------------------------------

ZVX_EXPORT HRESULT WINAPI ZVXGetDevice(void *handle, const wchar_t *deviceId, DeviceRecord *record) {
    // Runs before the lock is taken, so time spent in it does not keep other calls out.
    PassGetDeviceHold();
    CallLock state;
    Session *session = FindSession(state, handle);
    if (!session) return kInvalidHandle;
    if (!record) return kInvalidArgument;
    const SimDevice *device = session->profile.Find(deviceId);
    // Consulted before the device is known to exist: a switch set by a test or at the profile's
    // top level also applies to an unknown id, and its code then replaces the not-found code.
    if (int32_t code = state->Failure("ZVXGetDevice", &session->profile, device)) return code;
    if (!device) return kNotFound;
    HRESULT hr = FillRecord(*device, *record);
    // Balanced by ZVXFreeDeviceStructure; a failed fill owns nothing and is not counted.
    if (SUCCEEDED(hr)) ++state->counters.outstandingDeviceRecords;
    return hr;
}

ZVX_EXPORT HRESULT WINAPI ZVXFreeDeviceStructure(uint32_t count, DeviceRecord *records) {
    if (!records) return kInvalidArgument;
    CallLock state;
    for (uint32_t i = 0; i < count; ++i) {
        if (!records[i].texts[0]) continue;  // never filled, or freed already
        ReleaseRecord(records[i]);
        --state->counters.outstandingDeviceRecords;
    }
    return S_OK;
}

ZVX_EXPORT HRESULT WINAPI ZVXGetDeviceCount(void *handle, uint32_t *count) {
    CallLock state;
    Session *session = FindSession(state, handle);
    if (!session) return kInvalidHandle;
    if (!count) return kInvalidArgument;
    *count = static_cast<uint32_t>(session->profile.devices.size());
    return S_OK;
}

// *count: in, the room in records; out, the number filled (or, without
// records, the number of devices). Freed with ZVXFreeDeviceStructure.
ZVX_EXPORT HRESULT WINAPI ZVXGetDevices(void *handle, uint32_t *count, DeviceRecord *records) {
    CallLock state;
    Session *session = FindSession(state, handle);
    if (!session) return kInvalidHandle;
    if (!count) return kInvalidArgument;
    const auto &devices = session->profile.devices;
    if (!records) {
        *count = static_cast<uint32_t>(devices.size());
        return S_OK;
    }
    uint32_t filled = 0;
    // Stops at the smaller of the room and the device count. With the two built-in devices, room
    // for 1 fills one record and reports 1; room for 5 fills two and reports 2.
    for (; filled < *count && filled < devices.size(); ++filled) {
        HRESULT hr = FillRecord(devices[filled], records[filled]);
        if (FAILED(hr)) return hr;
        ++state->counters.outstandingDeviceRecords;
    }
    *count = filled;
    return S_OK;
}

// Changes only this session's copy of the profile. Other sessions keep the old name, and a
// successful ZVXRefreshDeviceList replaces the new one with what the profile says.
ZVX_EXPORT HRESULT WINAPI ZVXRenameFriendlyName(void *handle, const wchar_t *deviceId, const wchar_t *name) {
    CallLock state;
    Session *session = FindSession(state, handle);
    if (!session) return kInvalidHandle;
    if (!name) return kInvalidArgument;
    for (SimDevice &device : session->profile.devices)
        if (deviceId && device.id == deviceId) {
            device.friendlyName = name;
            return S_OK;
        }
    return kNotFound;
}

// ---- device information -------------------------------------------------------

ZVX_EXPORT HRESULT WINAPI ZVXGetDeviceInfo(void *handle, const wchar_t *deviceId, uint32_t kind, void **info) {
    if (GetDeviceInfoFaults(handle, deviceId, kind)) RaiseAccessViolation();  // before anything is allocated
    CallLock state;
    Session *session = FindSession(state, handle);
    if (!session) return kInvalidHandle;
    if (!info) return kInvalidArgument;
    const SimDevice *device = session->profile.Find(deviceId);
    const SimProfile *profile = &session->profile;
    if (int32_t code = state->Failure("ZVXGetDeviceInfo", profile, device)) return code;

    if (kind == kInfoGeneral) {
        if (int32_t code = state->Failure("ZVXGetDeviceInfo.general", profile, device)) return code;
        if (!device) return kNotFound;
        if (state->Failure("ZVXGetDeviceInfo.generalMissing", profile, device)) {
            *info = nullptr;
            return S_OK;
        }
        auto *general = static_cast<GeneralInfo *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(GeneralInfo)));
        if (!general) return kOutOfMemory;
        general->size = sizeof(GeneralInfo);
        general->deviceType = device->type;
        general->texts[0] = HeapString(device->firmwareVersion);
        general->texts[1] = HeapString(device->hardwareVersion);
        general->texts[2] = HeapString(device->platform);
        general->values[0] = device->generalValues[0];
        general->values[1] = device->generalValues[1];
        ++state->counters.outstandingGeneralInfo;
        *info = general;
        return S_OK;
    }

    if (kind == kInfoProperties) {
        ++state->counters.propertyQueries;
        state->counters.lastPropertyHeader = *info;
        if (int32_t code = state->Failure("ZVXGetDeviceInfo.properties", profile, device)) return code;
        if (!device) return kNotFound;
        auto *request = static_cast<PropertyRequest *>(*info);
        if (!request || request->size != sizeof(PropertyRequest) || (request->count && !request->entries))
            return kInvalidArgument;
        uint32_t answered = 0;
        for (uint32_t i = 0; i < request->count && request->entries[i].size == sizeof(PropertyEntry); ++i) {
            PropertyEntry &entry = request->entries[i];
            auto it = entry.name ? device->properties.find(entry.name) : device->properties.end();
            if (it == device->properties.end()) {
                entry.status = static_cast<uint32_t>(kNotFound);
                entry.value = nullptr;
                // Only the status says whether there is a value.
                if (state->Choice("valueForMissingProperty") == 1) {
                    entry.value = SysAllocString(L"");
                    if (entry.value) ++state->counters.outstandingPropertyValues;
                }
            } else {
                entry.value = SysAllocStringLen(it->second.data(), static_cast<UINT>(it->second.size()));
                entry.status = entry.value ? 0 : static_cast<uint32_t>(kOutOfMemory);
                if (entry.value) ++state->counters.outstandingPropertyValues;
            }
            ++answered;
        }
        state->counters.lastPropertyCount = answered;
        return S_OK;
    }
    return kInvalidArgument;
}

// Kind 0x10000: the structure ZVXGetDeviceInfo returned. Kind 0x1000000: the
// caller's request; the values written into its entries are freed and
// cleared, and the 16-byte header becomes the simulator's (the caller never
// touches it again): by default it is kept and freed at the next call or at
// unload, the harshest choice for a caller that still reads or frees it;
// choice "freesPropertyHeader" frees it in this call or never. The entries
// stay the caller's.
static HRESULT FreeDeviceInfo(StateLock &state, uint32_t kind, void *info) {
    if (kind == kInfoGeneral) {
        auto *general = static_cast<GeneralInfo *>(info);
        HeapRelease(general->texts[0]);
        HeapRelease(general->texts[1]);
        HeapRelease(general->texts[2]);
        HeapRelease(general);
        --state->counters.outstandingGeneralInfo;
        return S_OK;
    }
    if (kind == kInfoProperties) {
        auto *request = static_cast<PropertyRequest *>(info);
        for (uint32_t i = 0; i < request->count && request->entries[i].size == sizeof(PropertyEntry); ++i) {
            PropertyEntry &entry = request->entries[i];
            if (!entry.value) continue;
            SysFreeString(entry.value);
            entry.value = nullptr;
            --state->counters.outstandingPropertyValues;
        }
        switch (state->Choice("freesPropertyHeader")) {
        case ZVXSIM_HEADER_FREED_AT_RELEASE:
            HeapFree(GetProcessHeap(), 0, request);
            ++state->counters.freedPropertyHeaders;
            break;
        case ZVXSIM_HEADER_NEVER_FREED:
            break;
        default:
            try {
                state->keptHeaders.reserve(state->keptHeaders.size() + 1);
            } catch (...) {
                return kOutOfMemory;  // not taken over: still the caller's
            }
            state->keptHeaders.push_back(request);
            break;
        }
        return S_OK;
    }
    return kInvalidArgument;
}

ZVX_EXPORT HRESULT WINAPI ZVXFreeDeviceInfoStructure(uint32_t kind, void *info) {
    if (!info) return kInvalidArgument;
    HRESULT hr;
    bool fault;
    {
        // Taking this lock frees the headers kept by earlier calls, before the current one is
        // processed; a header kept now therefore survives until the next call of the component or
        // unload.
        CallLock state;
        hr = FreeDeviceInfo(state, kind, info);
        // With no handle to name a session, the switch comes from the tests or from the remembered
        // profile. Only the fault code has an effect; any other code set for this function is
        // ignored.
        fault = state->GlobalFailure("ZVXFreeDeviceInfoStructure") == ZVXSIM_FAULT;
    }
    if (fault) RaiseAccessViolation();  // after the release, with no lock held
    return hr;
}

// ---- functions the simulator keeps simple -------------------------------------

// The simulator raises no notifications; registrations are accepted.
ZVX_EXPORT HRESULT WINAPI ZVXRegisterNotifyCallback(void *handle, uint32_t, void *) {
    CallLock state;
    return FindSession(state, handle) ? S_OK : kInvalidHandle;
}

ZVX_EXPORT HRESULT WINAPI ZVXRegisterDMNotifyIF(void *handle, uint32_t, void *) {
    CallLock state;
    return FindSession(state, handle) ? S_OK : kInvalidHandle;
}

ZVX_EXPORT HRESULT WINAPI ZVXSearchDevices(void *, uint32_t, uint32_t, void *, void *, void *) {
    return kNotImplemented;
}

ZVX_EXPORT HRESULT WINAPI ZVXFreeConnectionInfoStructures(uint32_t, void *) { return S_OK; }

ZVX_EXPORT HRESULT WINAPI ZVXChangeDeviceTrustedState(void *, uint32_t, void *, void *, void *) {
    return kNotImplemented;
}

// Echoes the 16-byte value into the last argument, so a caller can see it
// arrive intact.
ZVX_EXPORT HRESULT WINAPI ZVXModemConfig(void *, void *, uint32_t, ModemValue value, uint32_t, void *out) {
    // Copies 16 bytes, so out must have room for that many; null skips the copy.
    if (out) std::memcpy(out, value.bytes, sizeof value.bytes);
    return S_OK;
}

ZVX_EXPORT HRESULT WINAPI ZVXFreeModemConfigData(uint32_t, void *) { return S_OK; }

#endif  // ZVX_SIM_BARE

// ---- test controls (zvxsim_control.h) -------------------------------------------

ZVX_EXPORT void WINAPI ZvxSim_Reset() {
    // The test controls take StateLock rather than CallLock, so they do not free kept headers and
    // thus do not alter what a test is observing. Sessions, kept headers, loads, the remembered
    // profile and the notify event survive a reset.
    StateLock state;
    state->failures.clear();
    state->choices.clear();
    state->counters = ZvxSimCounters{};
    // Sessions stay open across a reset, so their number is restored; otherwise a later ZVXCloseDM
    // would count down from zero.
    state->counters.openSessions = static_cast<uint32_t>(state->sessions.size());
}

ZVX_EXPORT int32_t WINAPI ZvxSim_SetFailure(const char *function, int32_t code) {
    // These must match the names passed to Failure and GlobalFailure. A new switch has to be added
    // here too, or tests get -1 for it.
    static const char *const kSwitches[] = {
        "KORAPI_Initialize", "ZVXOpenDM", "ZVXGetDevice", "ZVXGetDeviceInfo",
        "ZVXGetDeviceInfo.general", "ZVXGetDeviceInfo.properties", "ZVXGetDeviceInfo.generalMissing",
        "ZVXFreeDeviceInfoStructure",
    };
    if (!function) return -1;
    for (const char *name : kSwitches)
        if (std::strcmp(name, function) == 0) {
            StateLock state;
            // Zero removes the override rather than forcing success, so a failure set in the
            // profile takes effect again.
            if (code == 0)
                state->failures.erase(name);
            else
                state->failures[name] = code;
            return 0;
        }
    return -1;
}

ZVX_EXPORT int32_t WINAPI ZvxSim_SetChoice(const char *choice, int32_t value) {
    // DefaultChoice gives -1 for a name it does not know, which makes it the check for valid names
    // here.
    if (!choice || DefaultChoice(choice) < 0) return -1;
    StateLock state;
    // Zero is a real choice, so a negative value is what removes the override and brings back the
    // profile's choice or the default.
    if (value < 0)
        state->choices.erase(choice);
    else
        state->choices[choice] = value;
    return 0;
}

ZVX_EXPORT void WINAPI ZvxSim_GetCounters(ZvxSimCounters *counters) {
    if (!counters) return;
    StateLock state;
    *counters = state->counters;
}

ZVX_EXPORT void WINAPI ZvxSim_SetNotifyEvent(HANDLE event) {
    StateLock state;
    // The handle is stored as given, not duplicated: the caller must keep the event open until it
    // passes null or another event here.
    state->notifyEvent = event;
}
