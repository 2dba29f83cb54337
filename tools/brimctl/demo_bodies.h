// Indication bodies the demo has the simulated device send: one or more of
// every indication id of every resource, built here with a small big-endian
// writer of brimctl's own (count word, then sub-blocks of 2-byte id, 2-byte
// length including the header, payload padded to 4).
#pragma once

#include <cstdint>
#include <vector>

namespace brimctl {

struct DemoIndication {
    uint16_t resource;
    uint16_t messageType;
    std::vector<uint8_t> body;
};

std::vector<DemoIndication> DemoIndications();

}  // namespace brimctl
