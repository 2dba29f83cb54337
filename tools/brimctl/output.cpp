#include "output.h"

#include <cstdio>

#include "codes.h"
#include "common/json_text.h"

namespace brimctl {

Value Value::Bool(bool b) {
    Value v(Kind::Bool);
    // Booleans, numbers, hex values and codes all share number_; the kind alone tells how to read
    // it.
    v.number_ = b ? 1 : 0;
    return v;
}

Value Value::Number(uint64_t n) {
    Value v(Kind::Number);
    v.number_ = n;
    return v;
}

Value Value::Hex(uint64_t n, int digits) {
    Value v(Kind::Hex);
    v.number_ = n;
    // The digits are a minimum width used by the text form; JSON ignores them.
    v.digits_ = digits;
    return v;
}

Value Value::Text(std::string text) {
    Value v(Kind::Text);
    v.text_ = std::move(text);
    return v;
}

Value Value::Code(uint32_t code) {
    Value v(Kind::Code);
    v.number_ = code;
    return v;
}

Value &Value::Add(const std::string &name, Value value) {
    // Names are not checked for duplicates, so adding one twice prints it twice. The returned
    // reference lets calls be chained.
    members_.emplace_back(name, std::move(value));
    return *this;
}

Value &Value::Push(Value value) {
    items_.push_back(std::move(value));
    return *this;
}

// The length is given explicitly, so the text needs no terminator and none is counted in the
// result.
std::string Utf8(const wchar_t *text, size_t length) {
    if (!text || length == 0) return std::string();
    // The first call only measures the bytes needed, and the second fills a string of that size.
    // If measuring fails, n is 0 and the result is empty.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                                nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr,
                            nullptr);
    return out;
}

std::string Utf8(const std::wstring &text) { return Utf8(text.data(), text.size()); }

std::wstring Wide(const std::string &utf8) {
    if (utf8.empty()) return std::wstring();
    // The same two steps as in Utf8, except that n counts UTF-16 units here.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

namespace {

std::string HexText(uint64_t n, int digits) {
    char buf[32];
    // Pads with zeros but never cuts: 0x13 with 4 digits gives "0x0013", and a longer number keeps
    // all its digits.
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(n));
    return buf;
}

std::string JsonString(const std::string &s) {
    std::string out = "\"";
    brim::AppendJsonEscaped(out, s.data(), s.size());
    return out + "\"";
}

std::string Scalar(const Value &v) {
    switch (v.kind()) {
    case Value::Kind::Null: return "(none)";
    case Value::Kind::Bool: return v.number() ? "yes" : "no";
    case Value::Kind::Number: return std::to_string(v.number());
    case Value::Kind::Hex: return HexText(v.number(), v.digits());
    case Value::Kind::Text: return "\"" + v.text() + "\"";
    case Value::Kind::Code: return FormatCode(static_cast<uint32_t>(v.number()));
    default: return std::string();
    }
}

bool IsScalar(const Value &v) {
    return v.kind() != Value::Kind::Object && v.kind() != Value::Kind::Array;
}

// Writes one named value with its line ends. Objects go back through ToText, and arrays of objects
// or arrays become one member per item with its index in the name, such as "entries[0]".
void TextMember(std::string &out, const std::string &name, const Value &v, int indent) {
    std::string pad(indent, ' ');
    if (IsScalar(v)) {
        out += pad + name + ": " + Scalar(v) + "\n";
    } else if (v.kind() == Value::Kind::Object) {
        out += pad + name + ":\n" + ToText(v, indent + 2);
    } else if (v.items().empty()) {
        // Tested before front() is used below, which is undefined on an empty vector.
        out += pad + name + ": (none)\n";
    } else if (IsScalar(v.items().front())) {
        // Short lists of numbers read best on one line: "values: [1, 2, 3]".
        std::string line;
        // The first item decides the layout for the whole array, so an array should not mix
        // scalars with objects: Scalar gives an empty string for an object.
        for (const Value &item : v.items()) line += (line.empty() ? "" : ", ") + Scalar(item);
        out += pad + name + ": [" + line + "]\n";
    } else {
        for (size_t i = 0; i < v.items().size(); ++i)
            TextMember(out, name + "[" + std::to_string(i) + "]", v.items()[i], indent);
    }
}

}  // namespace

std::string ToJson(const Value &v) {
    switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.number() ? "true" : "false";
    case Value::Kind::Number:
    // JSON has no hex numbers, so the value is written in decimal: 0x10 becomes 16.
    case Value::Kind::Hex: return std::to_string(v.number());
    case Value::Kind::Text: return JsonString(v.text());
    case Value::Kind::Code: {
        const uint32_t code = static_cast<uint32_t>(v.number());
        const char *name = CodeName(code);
        const std::string description = CodeDescription(code);
        // The code is a string with eight hex digits. A code without a known name or description
        // gets null there, so all three members are present for every code.
        return "{\"code\":" + JsonString(HexText(v.number(), 8)) +
               ",\"name\":" + (name ? JsonString(name) : std::string("null")) +
               ",\"description\":" + (description.empty() ? std::string("null") : JsonString(description)) + "}";
    }
    case Value::Kind::Object: {
        std::string out = "{";
        for (size_t i = 0; i < v.members().size(); ++i) {
            if (i) out += ",";
            out += JsonString(v.members()[i].first) + ":" + ToJson(v.members()[i].second);
        }
        return out + "}";
    }
    case Value::Kind::Array: {
        std::string out = "[";
        for (size_t i = 0; i < v.items().size(); ++i) {
            if (i) out += ",";
            out += ToJson(v.items()[i]);
        }
        return out + "]";
    }
    }
    return "null";
}

std::string ToText(const Value &object, int indent) {
    std::string out;
    // Only members are walked, so a value that is not an object gives an empty string.
    for (const auto &member : object.members()) TextMember(out, member.first, member.second, indent);
    return out;
}

Printer::Printer(bool json) : json_(json) { InitializeCriticalSection(&lock_); }

Printer::~Printer() { DeleteCriticalSection(&lock_); }

void Printer::Emit(const std::string &kind, const std::string &title, const Value &members) {
    std::string line;
    if (json_) {
        Value event = Value::Object();
        // The kind goes in first, so "event" leads each JSON line. The JSON form keeps all
        // members; leaving out repeats is done only for text.
        event.Add("event", Value::Text(kind));
        for (const auto &member : members.members()) event.Add(member.first, member.second);
        line = ToJson(event) + "\n";
    } else {
        // What the title line already says (its result, the text it ends
        // with) is not printed again below it.
        Value shown = Value::Object();
        for (const auto &member : members.members()) {
            const Value &value = member.second;
            char hex[16];
            // Formatted for every member but compared only for codes. It has to match the
            // eight-digit form that titles use, such as 0x80100013.
            std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(value.number()));
            if (value.kind() == Value::Kind::Code && title.find(hex) != std::string::npos) continue;
            // An empty text would match the end of any title, so it is excluded and still printed.
            // With the title "hint: run it again" and the text "run it again", the last 12
            // characters are equal and the member is skipped.
            if (value.kind() == Value::Kind::Text && !value.text().empty() && title.size() >= value.text().size() &&
                title.compare(title.size() - value.text().size(), value.text().size(), value.text()) == 0)
                continue;
            shown.Add(member.first, value);
        }
        line = title + "\n" + ToText(shown, 2);
    }
    // Writing and flushing under one lock keeps events from different threads from mixing, and the
    // flush makes each event visible at once when stdout is a pipe.
    EnterCriticalSection(&lock_);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    LeaveCriticalSection(&lock_);
}

}  // namespace brimctl
