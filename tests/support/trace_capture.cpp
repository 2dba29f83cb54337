#include "trace_capture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

// The file is left in place, empty: the name is the platform's guarantee of
// a file no other process uses only while the file exists (it is derived
// from the clock, and tests running side by side ask at the same moment).
// The library appends to it.
std::string TempFileName() {
    char folder[MAX_PATH] = {}, name[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    GetTempFileNameA(folder, "trc", 0, name);
    return name;
}

}  // namespace

TraceCapture::TraceCapture(const char *level, const std::string &file) {
    if (file.empty()) {
        path_ = TempFileName();
    } else {
        path_ = file;
        own_ = false;
    }
    SetEnvironmentVariableA("BRIMAPI_TRACE", level);
    SetEnvironmentVariableA("BRIMAPI_TRACE_FILE", path_.c_str());
}

TraceCapture::~TraceCapture() {
    SwitchTraceOff();
    if (own_) DeleteFileA(path_.c_str());
}

std::vector<std::string> TraceCapture::TextLines() const {
    std::vector<std::string> lines;
    // Shared read: the library keeps the file open for appending.
    HANDLE file = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lines;
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::vector<Json> TraceCapture::Lines() const {
    std::vector<Json> lines;
    for (const std::string &line : TextLines()) {
        Json parsed = Json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
}

std::vector<Json> TraceCapture::Events(const std::string &event) const {
    std::vector<Json> out;
    for (Json &line : Lines())
        if (line.value("event", "") == event) out.push_back(std::move(line));
    return out;
}

std::vector<Json> TraceCapture::Steps(const std::string &step) const {
    std::vector<Json> out;
    for (Json &line : Events("step"))
        if (line.value("step", "") == step) out.push_back(std::move(line));
    return out;
}

void SwitchTraceOff() {
    SetEnvironmentVariableA("BRIMAPI_TRACE", "0");
    SetEnvironmentVariableA("BRIMAPI_TRACE_FILE", nullptr);
}

}  // namespace testing_support
