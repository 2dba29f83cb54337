// brimctl's line to the device service simulator's control interface: it
// reads the log of bodies the simulated device received (for --trace) and
// asks the simulator to emit indications (for demo). The library itself
// never exposes wire bodies, so this is the only place they come from.
// Against a real device service there is no such interface: Connect then
// gives nullptr and says why.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brimctl {

struct WireBody {
    std::string direction;  // "request", "reply" or "indication"
    uint16_t resource = 0;
    uint16_t messageType = 0;
    std::vector<uint8_t> body;
};

class SimLink {
public:
    static std::unique_ptr<SimLink> Connect(std::string *why);
    virtual ~SimLink() = default;

    // An indication with this body, sent by the simulated device now.
    virtual bool EmitIndication(uint16_t resource, uint16_t messageType,
                                const std::vector<uint8_t> &body) = 0;
    virtual bool EmitServiceEvent() = 0;
    // Log entries after the first `seen`; `seen` moves past them.
    virtual std::vector<WireBody> LogSince(size_t *seen) = 0;
};

}  // namespace brimctl
