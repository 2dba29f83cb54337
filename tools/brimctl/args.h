// Command-line arguments of brimctl: positional words, "--name value" (or
// "--name=value") options and the few flags that take no value. Commands take
// the options they know; whatever is left over is a usage error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brimctl {

// A mistake in the invocation: reported as one line plus the usage text, exit 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Args {
public:
    // argv in UTF-8, without the program name.
    explicit Args(const std::vector<std::string> &argv);

    const std::vector<std::string> &Positional() const { return positional_; }

    bool Json() const { return json_; }
    bool Trace() const { return trace_; }
    bool Help() const { return help_; }
    bool Version() const { return version_; }
    bool Verbose() const { return verbose_; }

    bool Has(const std::string &name) const { return options_.count(name) != 0; }
    // The option's text, consumed; nullopt when it was not given.
    std::optional<std::string> Take(const std::string &name);
    // A required option's text; a missing one is a usage error naming `what`.
    std::string Require(const std::string &name, const std::string &what);
    // An unsigned number (decimal, or hex with 0x) no larger than max.
    std::optional<uint64_t> TakeNumber(const std::string &name, uint64_t max);
    uint64_t RequireNumber(const std::string &name, uint64_t max, const std::string &what);

    // Options given but taken by nobody: "unknown option --x for <context>",
    // with the nearest option the command knows when one is close.
    void RejectLeftovers(const std::string &context) const;

private:
    std::vector<std::string> positional_;
    std::map<std::string, std::string> options_;
    std::map<std::string, bool> taken_;
    std::vector<std::string> known_;  // every option a command asked for
    bool json_ = false, trace_ = false, help_ = false, version_ = false, verbose_ = false;
};

// The candidate nearest to `word` by edit distance, when it is close enough
// to be a likely typo; "" otherwise.
std::string Nearest(const std::string &word, const std::vector<std::string> &candidates);

// Parses an unsigned number, decimal or 0x-hex; nullopt on anything else
// (empty text, stray characters, sign, overflow, larger than max).
std::optional<uint64_t> ParseNumber(const std::string &text, uint64_t max);
// The same, reporting a bad number as a usage error for option `name`.
uint64_t NumberOrUsageError(const std::string &name, const std::string &text, uint64_t max);

}  // namespace brimctl
