#include "trace.h"

#include <windows.h>

#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/trace_events.h"
#include "decode.h"

namespace brimctl {

namespace {

using Json = nlohmann::ordered_json;  // the members in the order the library wrote them
namespace events = brim::trace::event;

// Big-endian: the bytes 01 02 give 0x0102, or 258. The caller must make sure that at + 1 is inside
// the vector.
uint16_t Word(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Expects the bytes as hex separated by white space: "0A ff" gives 10 and 255.
std::vector<uint8_t> HexToBytes(const std::string &text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) bytes.push_back(static_cast<uint8_t>(strtoul(byte.c_str(), nullptr, 16)));
    return bytes;
}

// Converts recursively, so nested arrays and objects keep their structure and the order of their
// members.
Value FromJson(const Json &j) {
    if (j.is_null()) return Value::Null();
    if (j.is_boolean()) return Value::Bool(j.get<bool>());
    if (j.is_number_unsigned() || j.is_number_integer()) return Value::Number(j.get<uint64_t>());
    if (j.is_string()) return Value::Text(j.get<std::string>());
    if (j.is_array()) {
        Value v = Value::Array();
        for (const Json &item : j) v.Push(FromJson(item));
        return v;
    }
    Value v = Value::Object();
    if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it) v.Add(it.key(), FromJson(it.value()));
    return v;
}

// "calls steps wire" fields that are not arguments of the line.
bool IsFrame(const std::string &key) {
    return key == "request" || key == "reply" || key == "body" || key == "time" || key == "t_us" || key == "thread" || key == "handle" || key == "event" ||
           key == "call" || key == "step" || key == "result" || key == "name" || key == "text" ||
           key == "duration_us";
}

// Builds one readable line: time since the first traced line, thread, what happened, arguments,
// result and duration. With firstUs 1000 and t_us 3500 the time reads +2.500 ms.
std::string Summary(const Json &line, uint64_t firstUs) {
    const std::string event = line.value("event", "");
    char head[64];
    const uint64_t at = line.value("t_us", uint64_t{0});
    std::snprintf(head, sizeof head, "trace +%.3f ms [%llu] ", (at - firstUs) / 1000.0,
                  static_cast<unsigned long long>(line.value("thread", uint64_t{0})));
    std::string text = head;
    std::string what = event == events::kCall ? line.value("call", "") : event == events::kStep ? line.value("step", "") : event;
    text += what;
    std::string args;
    // Whatever IsFrame does not name is shown as an argument, so a new key in the trace appears
    // here without a change.
    for (auto it = line.begin(); it != line.end(); ++it) {
        if (IsFrame(it.key())) continue;
        std::string value = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
        args += (args.empty() ? "" : ", ") + it.key() + "=" + value;
    }
    // Arguments stand in parentheses after a call and after a plain space for other events.
    if (!args.empty()) text += event == events::kCall ? "(" + args + ")" : " " + args;
    if (line.contains("result")) {
        text += " -> " + line.value("result", "");
        if (line["name"].is_string()) text += " " + line.value("name", "");
        else if (line.contains("text")) text += " (" + line.value("text", "") + ")";
    }
    if (line.contains("duration_us")) {
        char duration[32];
        std::snprintf(duration, sizeof duration, " [%.3f ms]", line.value("duration_us", uint64_t{0}) / 1000.0);
        text += duration;
    }
    return text;
}

// A body of the wire level: the same shape the event has always had.
Value Wire(const std::string &direction, const Json &line, const std::string &key) {
    Value v = Value::Object();
    v.Add("direction", Value::Text(direction));
    // Base 0 lets strtoul read the 0x prefix, so "0x0B" gives 11.
    v.Add("resource", Value::Hex(strtoul(line.value("resource", "0").c_str(), nullptr, 0), 2));
    v.Add("message_type", Value::Hex(strtoul(line.value("message_type", "0").c_str(), nullptr, 0), 2));
    v.Add("body", SplitBody(HexToBytes(line.value(key, ""))));
    return v;
}

}  // namespace

// Example: 00 01 00 05 00 08 AA BB CC DD has count 1, then at offset 2 a block with id 5 and
// length 8, so the payload is the last four bytes. The offset moves to 10, the body's size, and
// nothing trails. A body under two bytes has no count and is returned as hex alone.
Value SplitBody(const std::vector<uint8_t> &body) {
    Value v = Value::Object();
    v.Add("hex", Value::Text(HexBytes(body.data(), body.size())));
    if (body.size() < 2) return v;
    uint16_t count = Word(body, 0);
    v.Add("count", Value::Number(count));
    Value blocks = Value::Array();
    size_t at = 2;
    // The count is not relied on alone: the loop also stops when fewer than four bytes are left
    // for a header.
    for (uint16_t i = 0; i < count && at + 4 <= body.size(); ++i) {
        uint16_t id = Word(body, at), length = Word(body, at + 2);
        // A length that cannot hold its own header, or runs past the body,
        // ends the split; the rest shows as trailing bytes.
        if (length < 4 || at + length > body.size()) break;
        Value block = Value::Object();
        block.Add("id", Value::Hex(id, 4));
        block.Add("length", Value::Number(length));
        // The check above guarantees a length of at least 4, so the subtraction cannot wrap; a
        // length of exactly 4 gives an empty payload.
        block.Add("payload", Value::Text(HexBytes(body.data() + at + 4, length - 4u)));
        blocks.Push(block);
        at += length;
    }
    v.Add("sub_blocks", blocks);
    if (at < body.size()) v.Add("trailing", Value::Text(HexBytes(body.data() + at, body.size() - at)));
    return v;
}

TraceReader::TraceReader(const std::string &level, const std::string &file) : path_(file) {
    if (path_.empty()) {
        char folder[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, folder);
        path_ = std::string(folder) + "brimctl-trace-" + std::to_string(GetCurrentProcessId()) + ".jsonl";
        temporary_ = true;
        // Process ids are reused, so a leftover file of the same name could exist, and its lines
        // would be read from offset 0 as this run's.
        DeleteFileA(path_.c_str());
    } else {
        // Lines already in a kept file are an earlier run's.
        WIN32_FILE_ATTRIBUTE_DATA data;
        // If the file does not exist yet, the call fails and the offset stays 0.
        if (GetFileAttributesExA(path_.c_str(), GetFileExInfoStandard, &data))
            offset_ = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    SetEnvironmentVariableA("BRIMAPI_TRACE", level.c_str());
    SetEnvironmentVariableA("BRIMAPI_TRACE_FILE", path_.c_str());
    // Every line written as it is made: the lines of a call are printed
    // right after it returns, before what the command prints of it.
    SetEnvironmentVariableA("BRIMAPI_TRACE_FLUSH_MS", "0");
}

TraceReader::~TraceReader() {
    if (temporary_) DeleteFileA(path_.c_str());
}

void TraceReader::PrintNew(Printer &out) {
    HANDLE file = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset_);
    SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    std::string text = partial_;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
        offset_ += got;
    }
    CloseHandle(file);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        Json line = Json::parse(text.substr(start, end - start), nullptr, false);
        if (line.is_discarded() || !line.is_object()) continue;
        if (firstUs_ == 0) firstUs_ = line.value("t_us", uint64_t{0});
        const std::string event = line.value("event", "");
        if (event == events::kWireSend) {
            out.Emit("trace", Summary(line, firstUs_), Wire("request", line, "request"));
            if (line.contains("reply")) out.Emit("trace", "trace reply", Wire("reply", line, "reply"));
        } else if (event == events::kWireIndication) {
            out.Emit("trace", Summary(line, firstUs_), Wire("indication", line, "body"));
        } else if (out.json()) {
            // The trace's own object goes whole under "line": its "event"
            // member ("call", "step", ...) must not clash with the event's.
            Value members = Value::Object();
            members.Add("line", FromJson(line));
            out.Emit("trace", Summary(line, firstUs_), members);
        } else {
            out.Emit("trace", Summary(line, firstUs_), Value::Object());
        }
    }
    partial_ = text.substr(start);
}

}  // namespace brimctl
