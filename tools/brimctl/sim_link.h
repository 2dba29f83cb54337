// brimctl's line to the device service simulator's control interface: it
// asks the simulator to emit indications (demo, listen --emit).
// Against a real device service there is no such interface: Connect then
// gives nullptr and says why.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brimctl {

class SimLink {
public:
    static std::unique_ptr<SimLink> Connect(std::string *why);
    virtual ~SimLink() = default;

    // An indication with this body, sent by the simulated device now.
    virtual bool EmitIndication(uint16_t resource, uint16_t messageType,
                                const std::vector<uint8_t> &body) = 0;
    virtual bool EmitServiceEvent() = 0;
    // `count` numbered indications of one id, filtered as a device would by
    // the subscriptions and registrations; then waits (bounded) until the
    // simulator has handed them all to the library.
    virtual bool EmitNumbered(uint32_t id, unsigned long count) = 0;
};

}  // namespace brimctl
