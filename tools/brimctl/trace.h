// Wire bodies as hex with their sub-blocks split out: a big-endian count
// word, then per sub-block a 2-byte id and a 2-byte length that includes the
// four header bytes, the payload padded to a multiple of 4.
#pragma once

#include <cstdint>
#include <vector>

#include "output.h"
#include "sim_link.h"

namespace brimctl {

Value SplitBody(const std::vector<uint8_t> &body);
Value TraceValue(const WireBody &wire);

}  // namespace brimctl
