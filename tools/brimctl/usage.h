#pragma once

#include <string>
#include <vector>

namespace brimctl {

// The usage text, with the request messages and their options from the
// catalogue.
std::string UsageText();

// The help of one command with examples; "" for a word that is not a command.
std::string CommandHelp(const std::string &command);

// The commands brimctl knows, for suggestions.
const std::vector<std::string> &CommandNames();

}  // namespace brimctl
