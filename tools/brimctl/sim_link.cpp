// SimLink where this tree does not build the device service simulator.
#include "sim_link.h"

namespace brimctl {

std::unique_ptr<SimLink> SimLink::Connect(std::string *why) {
    if (why) *why = "this brimctl was built without the device service simulator";
    return nullptr;
}

}  // namespace brimctl
