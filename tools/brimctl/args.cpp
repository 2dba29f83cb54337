/*
 * Splits a command line into positional words, flags and named options, then lets a command claim
 * the options it knows. The constructor cannot tell which options a command has, so it stores
 * every well-formed one. Take and the methods built on it mark options as used and remember each
 * name asked for. RejectLeftovers turns what remains into a usage error, so it must run after the
 * last Take. Numbers pass through one strict parser, and likely typos are found by edit distance.
 */
#include "args.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdlib>

namespace brimctl {

namespace {

// A name listed here never consumes the next word; other names do unless written with "=". A new
// flag also needs its own branch in the constructor, where the last case stands for version.
const std::vector<std::string> kFlags = {"json", "trace", "help", "version", "verbose"};
// Options every command takes, besides its own.
const std::vector<std::string> kGlobalOptions = {"trace-level", "trace-file"};

bool IsFlag(const std::string &name) {
    for (const std::string &flag : kFlags)
        if (name == flag) return true;
    return false;
}

// Helps tell a mistyped flag from an option with a value: in "--jsno info" the next word is a
// command.
bool IsCommand(const std::string &word) {
    for (const char *command : {"info", "send", "listen", "demo", "help"})
        if (word == command) return true;
    return false;
}

// Edit distance by insertions, deletions and replacements, kept in a single row. After round i,
// row[j] is the distance from the first i letters of a to the first j of b. A swap costs two:
// "jsno" to "json" is 2.
size_t Distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous round's value for j - 1, which the row has already overwritten when
        // it is needed.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Empty when nothing is near, so callers can append it unconditionally.
std::string Suggestion(const std::string &name, const std::vector<std::string> &candidates) {
    std::string nearest = Nearest(name, candidates);
    return nearest.empty() ? std::string() : " (did you mean --" + nearest + "?)";
}

}  // namespace

std::string Nearest(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const std::string &candidate : candidates) {
        size_t d = Distance(word, candidate);
        // On a tie the earlier candidate stays.
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    // A third of the word may be wrong; two letters (a swap) once it has four.
    const size_t allowed = std::max<size_t>(word.size() >= 4 ? 2 : 1, word.size() / 3);
    // "jsno" has four letters, so 2 are allowed and "json" is found; a three-letter word is
    // allowed 1, a nine-letter word 3. Without candidates the distance stays SIZE_MAX and the
    // result is empty.
    return bestDistance <= allowed ? best : std::string();
}

std::optional<uint64_t> ParseNumber(const std::string &text, uint64_t max) {
    std::string digits = text;
    int base = 10;
    // A bare "0x" stays decimal and fails on its x. A leading zero does not mean octal: "010" is
    // 10.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    if (digits.empty()) return std::nullopt;
    // Checked beforehand because strtoull itself would accept leading spaces and a sign.
    for (char c : digits) {
        bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                             : (c >= '0' && c <= '9');
        if (!ok) return std::nullopt;
    }
    // strtoull sets errno on overflow but does not clear it on success.
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(digits.c_str(), &end, base);
    // An overflow returns the largest value, which would pass the comparison when max is
    // UINT64_MAX; only ERANGE tells them apart.
    if (errno == ERANGE || *end != '\0' || value > max) return std::nullopt;
    return value;
}

uint64_t NumberOrUsageError(const std::string &name, const std::string &text, uint64_t max) {
    auto value = ParseNumber(text, max);
    if (!value)
        throw UsageError("bad number for " + name + ": '" + text + "' (expected 0 to " +
                         std::to_string(max) + ", decimal or 0x-hex)");
    return *value;
}

Args::Args(const std::vector<std::string> &argv) {
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string &word = argv[i];
        if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
            if (word == "-h" || word == "/?") {
                help_ = true;
                continue;
            }
            if (word == "-V") {
                version_ = true;
                continue;
            }
            // "-5" is kept as a positional word because the rest is a number, and so is a lone
            // "-"; "-x" and a bare "--" are errors.
            if (word.size() > 1 && word[0] == '-' && !ParseNumber(word.substr(1), UINT64_MAX))
                throw UsageError("unknown option " + word + " (options are written --name)");
            positional_.push_back(word);
            continue;
        }
        std::string name = word.substr(2), value;
        bool hasValue = false;
        size_t eq = name.find('=');
        // Only the first "=" splits: "--text=a=b" gives "a=b", and "--text=" gives an empty value
        // without consuming the next word.
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (IsFlag(name)) {
            if (hasValue) throw UsageError("option --" + name + " takes no value");
            (name == "json" ? json_ : name == "trace" ? trace_ : name == "help" ? help_ : name == "verbose" ? verbose_ : version_) = true;
            continue;
        }
        if (!hasValue) {
            // A flag mistyped reads as an option without its value: say so.
            std::string flag = Nearest(name, kFlags);
            // "--jsno info" stops here with a suggestion, while "--jsno 5" is stored as an option
            // and left to RejectLeftovers.
            if (!flag.empty() && (i + 1 >= argv.size() || argv[i + 1].compare(0, 2, "--") == 0 ||
                                  IsCommand(argv[i + 1])))
                throw UsageError("unknown option --" + name + " (did you mean --" + flag + "?)");
            if (i + 1 >= argv.size()) throw UsageError("option --" + name + " needs a value");
            // Taken as it stands, even when it begins with "--".
            value = argv[++i];
        }
        if (options_.count(name)) throw UsageError("option --" + name + " given twice");
        options_[name] = value;
    }
}

std::optional<std::string> Args::Take(const std::string &name) {
    // Recorded even when the option is absent, so RejectLeftovers can suggest it.
    known_.push_back(name);
    auto it = options_.find(name);
    if (it == options_.end()) return std::nullopt;
    taken_[name] = true;
    return it->second;
}

std::string Args::Require(const std::string &name, const std::string &what) {
    auto value = Take(name);
    if (!value) throw UsageError("missing field --" + name + " for " + what);
    return *value;
}

std::optional<uint64_t> Args::TakeNumber(const std::string &name, uint64_t max) {
    auto text = Take(name);
    // Empty only when the option was not given; a bad number throws instead.
    if (!text) return std::nullopt;
    return NumberOrUsageError("--" + name, *text, max);
}

uint64_t Args::RequireNumber(const std::string &name, uint64_t max, const std::string &what) {
    return NumberOrUsageError("--" + name, Require(name, what), max);
}

void Args::RejectLeftovers(const std::string &context) const {
    std::vector<std::string> candidates = known_;
    // These names only feed the suggestion; a global option nobody took is still rejected.
    candidates.insert(candidates.end(), kFlags.begin(), kFlags.end());
    candidates.insert(candidates.end(), kGlobalOptions.begin(), kGlobalOptions.end());
    // The map is sorted by name, so the first leftover in that order is reported, not the first
    // typed.
    for (const auto &option : options_)
        if (!taken_.count(option.first))
            throw UsageError("unknown option --" + option.first + " for " + context +
                             Suggestion(option.first, candidates));
}

}  // namespace brimctl
