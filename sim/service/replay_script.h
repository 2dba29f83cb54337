// A trace of the library, recorded at its wire level, as the simulator's
// script: each Send is answered with the reply (or the failure) recorded for
// the same request, and the indications recorded after a reply are sent
// again at the same offsets from it. So a session captured on a user's
// machine plays on a developer's without the device.
//
// The simulator plays a script when BRIM_SIM_REPLAY names a trace file
// (read when the simulator starts and at every Reset).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wire.h"

namespace brimsim {

struct ReplayIndication {
    bool serviceEvent = false;
    uint16_t resource = 0;
    uint16_t messageType = 0;
    Bytes body;
    uint64_t offsetUs = 0;  // after the reply it follows (or the advise)
};

struct ReplaySend {
    uint16_t resource = 0, messageType = 0, replyType = 0;
    Bytes request;
    HRESULT result = S_OK;
    Bytes reply;
    bool used = false;
    std::vector<ReplayIndication> following;
};

class ReplayScript {
public:
    // Parses the lines of a trace; false with a message when the file cannot
    // be read or holds no recorded body at all.
    static bool Load(const std::wstring &path, ReplayScript *script, std::string *error);

    // The first recorded send of the same request not yet answered; false
    // when there is none.
    bool Answer(uint16_t resource, uint16_t messageType, uint16_t replyType, const Bytes &request,
                ReplaySend **send);
    // Indications recorded before the first send, played after an advise.
    std::vector<ReplayIndication> TakeLeading();

    size_t sends() const { return sends_.size(); }

private:
    std::vector<ReplaySend> sends_;
    std::vector<ReplayIndication> leading_;
};

// The script BRIM_SIM_REPLAY names, or null when it is not set; a file that
// does not load is reported on the debugger output and plays nothing.
std::shared_ptr<ReplayScript> LoadConfiguredReplay();

}  // namespace brimsim
