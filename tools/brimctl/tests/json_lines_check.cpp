// Reads a file of JSON lines (brimctl --json output) and refuses any line
// that is not one JSON object, has no string member "event", or holds an
// object with the same key twice: a reader that keeps one value per key
// (jq, most libraries) would silently lose the other.
//   json_lines_check FILE [REQUIRED_EVENT...]
// Exit status 0 when every line is sound and each REQUIRED_EVENT occurs.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Empty when the text is one object with unique keys at every level.
std::string Problem(const std::string &text) {
    std::vector<std::set<std::string>> open;  // the keys seen in each enclosing object
    std::string duplicate;
    auto check = [&](int, Json::parse_event_t event, Json &parsed) {
        switch (event) {
        case Json::parse_event_t::object_start: open.emplace_back(); break;
        case Json::parse_event_t::object_end:
            if (!open.empty()) open.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && duplicate.empty())
                duplicate = parsed.get<std::string>();
            break;
        default: break;
        }
        return true;
    };
    Json line = Json::parse(text, check, false);
    if (line.is_discarded()) return "not JSON";
    if (!duplicate.empty()) return "the key \"" + duplicate + "\" twice in one object";
    if (!line.is_object()) return "not an object";
    if (!line.contains("event") || !line["event"].is_string()) return "no string member \"event\"";
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    // The checker first shows it catches what it is for.
    if (Problem(R"({"event":"trace","line":{"event":"call"}})") != "" ||
        Problem(R"({"event":"trace","x":1,"event":"call"})").empty() ||
        Problem(R"({"event":"trace","line":{"a":1,"a":2}})").empty()) {
        std::fprintf(stderr, "json_lines_check: the duplicate-key check does not work\n");
        return 3;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: json_lines_check FILE [REQUIRED_EVENT...]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "json_lines_check: cannot read %s\n", argv[1]);
        return 2;
    }
    std::set<std::string> seen;
    int bad = 0, count = 0;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        ++count;
        const std::string problem = Problem(text);
        if (!problem.empty()) {
            if (++bad <= 10) std::fprintf(stderr, "line %d: %s\n  %s\n", number, problem.c_str(), text.c_str());
            continue;
        }
        seen.insert(Json::parse(text)["event"].get<std::string>());
    }
    for (int i = 2; i < argc; ++i)
        if (!seen.count(argv[i])) {
            std::fprintf(stderr, "no line of event \"%s\"\n", argv[i]);
            ++bad;
        }
    std::printf("%d lines, %d refused\n", count, bad);
    return bad == 0 && count > 0 ? 0 : 1;
}
