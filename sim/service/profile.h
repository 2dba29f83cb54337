// The device profile: which devices the simulated service knows and the
// values its replies and indications carry. It is the JSON file shared with
// the device-management simulator; only devices[].id and devices[].service
// are read here.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wire.h"

namespace brimsim {

struct ServiceValues {
    ULONG version = 0x00010002;  // GetVersion
    // 0x601: sub-blocks 3 and 4 of the reply.
    uint16_t statusFirst = 3;
    uint16_t statusSecond = 85;
    // 0x401 to 0x404: the result sub-block's flag; a non-zero status adds the
    // status sub-block (also to 0x405).
    uint8_t resultFlag = 1;
    uint8_t replyStatus = 0;
    // 0x405: six info bytes (byte 4 is the number type) and the number.
    Bytes numberInfo = {0x01, 0x00, 0x02, 0x00, 0x91, 0x00};
    std::wstring ownNumber = L"+4930555010";
    // 0xB01, by kind.
    std::wstring text1 = L"Quillmark Q7";
    Bytes bytes2 = {0x35, 0x33, 0x30, 0x31, 0x32, 0x30, 0x37};
    std::wstring text3 = L"Q7-SIM";
    std::wstring text4 = L"7.4.1";
    uint16_t words5[4] = {1, 7, 4, 1};
    Bytes bytes5 = {0xA0, 0xA1, 0xA2};
    uint8_t pair6[2] = {4, 2};
    uint8_t value7 = 63;
    uint16_t words8[3] = {2026, 12, 22};
    std::wstring text8 = L"Network One";
    uint16_t words9[3] = {262, 1, 4001};
    std::wstring text9 = L"Cell 4001";
    // 0xC01, 0xC02: status of the reply (1 accepted, 0 refused).
    uint8_t textStatus = 1;
    // 0x1001, 0x1002: number of list entries.
    ULONG listEntries = 5;
    // Values of the generated indications.
    uint8_t indicationFirst = 80;
    uint8_t indicationSecond = 2;
    std::wstring indicationNumber = L"+4930555020";
    uint8_t indicationNumberType = 0x91;
    std::wstring indicationText = L"Hello from the device";
};

struct DeviceProfile {
    std::wstring id;
    ServiceValues service;
};

struct Profile {
    std::vector<DeviceProfile> devices;
    std::wstring source;  // the file read, or "built-in"
    // The top-level "contract" block: choices the service's contract leaves
    // open, by name (Simulator::Choice has the names and defaults).
    std::map<std::string, int> contract;
    // S_OK, or why the configured file was rejected (then `devices` is empty
    // and `problem` says what is wrong, with the line and column of a syntax
    // error).
    HRESULT result = S_OK;
    std::string problem;
};

// The built-in profile: devices SIMDEV-0001 and SIMDEV-0002 with default values.
Profile DefaultProfile();

// Parses a profile from JSON text (comments allowed, as in the
// device-management simulator's reader); false with a message on a
// malformed text.
bool ParseProfile(const std::string &json, Profile *profile, std::string *error);

// Reads and parses a file; an HRESULT on failure (and the reason in *problem
// when it is given), the profile unchanged.
HRESULT LoadProfileFile(const std::wstring &path, Profile *profile, std::string *problem = nullptr);

// The usual lookup: BRIM_SIM_PROFILE, else HKLM\SOFTWARE\Quillmark\Simulator
// "Profile", else the built-in profile. A configured file that cannot be read
// or parsed gives a profile without devices (every ConnectDevice then fails)
// whose result and problem say why; the reason is also written to standard
// error and OutputDebugString, since the open that fails next cannot say it.
Profile LoadConfiguredProfile();

// One line "BrimServiceSim: <text>" on standard error and OutputDebugString.
void ReportProblem(const std::string &text);
std::string Narrow(const std::wstring &text);  // UTF-16 to UTF-8

}  // namespace brimsim
