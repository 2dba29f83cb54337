/*
 * Turns a recorded trace, one JSON object per line, into a list of sends, each with its reply and
 * the indications that came after it, and hands these out again during a replay. Load fills a
 * local script and moves it to the caller's only at the end, so a failed load leaves the caller's
 * script as it was. Answer and TakeLeading use up what they return. The class takes no lock, so
 * its callers must serialise these calls.
 */
#include "replay_script.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/trace_events.h"

namespace brimsim {

namespace {

// Expects two-digit groups separated by white space: "0A ff" gives the bytes 0x0A and 0xFF, while
// "0AFF" is refused as a group of four. Empty text is a valid empty body.
bool ParseHex(const std::string &text, Bytes *out) {
    out->clear();
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) {
        if (byte.size() != 2) return false;
        char *end = nullptr;
        unsigned long value = strtoul(byte.c_str(), &end, 16);
        if (*end != '\0') return false;
        out->push_back(static_cast<uint8_t>(value));
    }
    return true;
}

// The trace holds numbers as strings, and base 0 takes the radix from the prefix: "0x405" gives
// 1029, "12" gives 12. A missing key counts as 0.
uint32_t Number(const nlohmann::json &line, const char *key) {
    const std::string text = line.value(key, std::string("0"));
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 0));
}

}  // namespace

bool ReplayScript::Load(const std::wstring &path, ReplayScript *script, std::string *error) {
    std::ifstream file(path.c_str(), std::ios::binary);
    if (!file) {
        *error = "cannot read the trace";
        return false;
    }
    ReplayScript loaded;
    std::string text;
    // The time from which offsets are measured: the advise step, then each send in turn. With a
    // send at 5000000 and an indication at 5250000, the offset is 250000.
    uint64_t anchorUs = 0;
    bool haveAnchor = false;
    size_t lineNumber = 0;
    while (std::getline(file, text)) {
        ++lineNumber;
        // The file is read in binary mode, so a blank line that ends in CR LF arrives here as a
        // lone "\r".
        if (text.empty() || text == "\r") continue;
        // With exceptions switched off, malformed text gives a discarded value, which the next
        // test catches.
        nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        if (line.is_discarded() || !line.is_object()) {
            *error = "line " + std::to_string(lineNumber) + " is not JSON";
            return false;
        }
        const std::string event = line.value("event", "");
        const uint64_t at = line.value("t_us", uint64_t{0});
        if (event == brim::trace::event::kStep && line.value("step", "") == "open.advise") {
            anchorUs = at;
            haveAnchor = true;
        } else if (event == brim::trace::event::kWireSend) {
            ReplaySend send;
            send.resource = static_cast<uint16_t>(Number(line, "resource"));
            send.messageType = static_cast<uint16_t>(Number(line, "message_type"));
            send.replyType = static_cast<uint16_t>(Number(line, "reply_type"));
            send.result = static_cast<HRESULT>(Number(line, "result"));
            if (!ParseHex(line.value("request", ""), &send.request) ||
                !ParseHex(line.value("reply", ""), &send.reply)) {
                *error = "line " + std::to_string(lineNumber) + " has a body that is not hex";
                return false;
            }
            loaded.sends_.push_back(std::move(send));
            anchorUs = at;
            haveAnchor = true;
        } else if (event == brim::trace::event::kWireIndication || event == brim::trace::event::kWireServiceEvent) {
            ReplayIndication indication;
            indication.serviceEvent = event == brim::trace::event::kWireServiceEvent;
            indication.resource = static_cast<uint16_t>(Number(line, "resource"));
            indication.messageType = static_cast<uint16_t>(Number(line, "message_type"));
            if (!indication.serviceEvent && !ParseHex(line.value("body", ""), &indication.body)) {
                *error = "line " + std::to_string(lineNumber) + " has a body that is not hex";
                return false;
            }
            // The comparison also keeps the unsigned subtraction from wrapping: an indication
            // without an anchor, or stamped no later than it, is played at once.
            indication.offsetUs = haveAnchor && at > anchorUs ? at - anchorUs : 0;
            if (loaded.sends_.empty())
                loaded.leading_.push_back(std::move(indication));
            else
                loaded.sends_.back().following.push_back(std::move(indication));
        }
    }
    if (loaded.sends_.empty() && loaded.leading_.empty()) {
        *error = "no message bodies in the trace (record it at the wire level)";
        return false;
    }
    *script = std::move(loaded);
    return true;
}

bool ReplayScript::Answer(uint16_t resource, uint16_t messageType, uint16_t replyType, const Bytes &request,
                          ReplaySend **send) {
    // The search runs in recording order and skips used entries, so a request recorded three times
    // gets its three replies in turn. The pointer returned points into sends_ and is valid only as
    // long as the script is.
    for (ReplaySend &candidate : sends_) {
        if (candidate.used || candidate.resource != resource || candidate.messageType != messageType ||
            candidate.replyType != replyType || candidate.request != request)
            continue;
        candidate.used = true;
        *send = &candidate;
        return true;
    }
    return false;
}

// Moving the list out leaves it empty, so a second call returns nothing and the leading
// indications play once per loaded script.
std::vector<ReplayIndication> ReplayScript::TakeLeading() { return std::move(leading_); }

std::shared_ptr<ReplayScript> LoadConfiguredReplay() {
    wchar_t path[MAX_PATH * 2] = {};
    DWORD n = GetEnvironmentVariableW(L"BRIM_SIM_REPLAY", path, MAX_PATH * 2);
    // For a value that does not fit, the call returns the size it needs, so n >= 520 means the
    // buffer holds no usable path.
    if (n == 0 || n >= MAX_PATH * 2) return nullptr;
    auto script = std::make_shared<ReplayScript>();
    std::string error;
    if (!ReplayScript::Load(path, script.get(), &error)) {
        OutputDebugStringA(("BrimServiceSim: replay script not loaded: " + error + "\n").c_str());
        return nullptr;
    }
    return script;
}

}  // namespace brimsim
