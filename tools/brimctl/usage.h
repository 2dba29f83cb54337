#pragma once

#include <string>

namespace brimctl {

// The usage text, with the request messages and their options from the
// catalogue.
std::string UsageText();

}  // namespace brimctl
