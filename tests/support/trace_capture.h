// The library's trace switched on for one test through its environment
// variables, written to a file of the test's own, and read back as parsed
// JSON lines.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace testing_support {

using Json = nlohmann::json;

class TraceCapture {
public:
    // level: "calls", "steps" or "wire". The library reads the variables at
    // its next BRIMAPI_Initialize (or brim::trace::Reload in unit tests).
    explicit TraceCapture(const char *level, const std::string &file = std::string());
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    const std::string &path() const { return path_; }
    // Every line written so far; a line that does not parse fails the test.
    std::vector<Json> Lines() const;
    // Every line written so far as the text in the file, without its '\n'.
    std::vector<std::string> TextLines() const;
    // The lines whose "event" is `event` (and, when given, whose `key` is `value`).
    std::vector<Json> Events(const std::string &event) const;
    std::vector<Json> Steps(const std::string &step) const;

private:
    std::string path_;
    bool own_ = true;
};

// The trace switched off again (the variable set to 0), for comparisons.
void SwitchTraceOff();

}  // namespace testing_support
