#include "sim_link.h"

namespace brimctl {

std::unique_ptr<SimLink> SimLink::Connect(std::string *why) {
    if (why) *why = "the simulator's control interface is not available in this build";
    return nullptr;
}

}  // namespace brimctl
