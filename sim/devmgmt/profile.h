// Device profiles: which devices the simulator reports, and how it fails.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zvxsim {

struct SimConnection {
    uint32_t id = 0;
    uint32_t media = 0;
    std::wstring name;
    std::wstring address;
    uint32_t state = 0;
};

struct SimDevice {
    std::wstring id;
    std::wstring friendlyName, model, manufacturer, serialNumber;
    uint32_t type = 0;
    std::wstring firmwareVersion, hardwareVersion, platform;
    uint32_t generalValues[2] = {};
    std::vector<SimConnection> connections;
    std::map<std::wstring, std::wstring> properties;  // a missing name has no value
    std::map<std::string, int32_t> failures;
};

struct SimProfile {
    std::vector<SimDevice> devices;
    std::map<std::string, int32_t> failures;  // for every device
    std::map<std::string, int32_t> contract;  // choices the contract leaves to the library (sim_state.h)

    const SimDevice *Find(const wchar_t *id) const;
};

// The profile named by BRIM_SIM_PROFILE, else by HKLM\SOFTWARE\Quillmark\
// Simulator "Profile", else the built-in one. A failure code when the named
// file cannot be read or parsed (the reason goes to the debugger output).
HRESULT LoadProfile(SimProfile &profile);

// Parses profile text (JSON; comments allowed). Unknown keys are ignored.
HRESULT ParseProfile(const std::string &text, SimProfile &profile);

extern const char kDefaultProfile[];

}  // namespace zvxsim
