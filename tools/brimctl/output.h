// What brimctl prints: every command builds events as small trees of named
// values and hands them to one Printer, which writes them either as indented
// "name: value" text or, with --json, as one JSON object per line. Events may
// come from the library's notification thread, so printing is serialised.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brimctl {

class Value {
public:
    enum class Kind { Null, Bool, Number, Hex, Text, Code, Object, Array };

    static Value Null() { return Value(Kind::Null); }
    static Value Bool(bool b);
    static Value Number(uint64_t n);
    // A number that reads best in hex (ids, status words, flags); JSON keeps
    // it a number.
    static Value Hex(uint64_t n, int digits);
    static Value Text(std::string text);
    // A result code: text "0x80100013 BRIMAPI_E_INVALID_PARAMETER", JSON
    // {"code": "0x80100013", "name": "BRIMAPI_E_INVALID_PARAMETER"}.
    static Value Code(uint32_t code);
    static Value Object() { return Value(Kind::Object); }
    static Value Array() { return Value(Kind::Array); }

    // Object members and array items, in insertion order.
    Value &Add(const std::string &name, Value value);
    Value &Push(Value value);

    Kind kind() const { return kind_; }
    uint64_t number() const { return number_; }
    const std::string &text() const { return text_; }
    const std::vector<std::pair<std::string, Value>> &members() const { return members_; }
    const std::vector<Value> &items() const { return items_; }
    int digits() const { return digits_; }

private:
    explicit Value(Kind kind) : kind_(kind) {}
    Kind kind_;
    uint64_t number_ = 0;
    int digits_ = 0;
    std::string text_;
    std::vector<std::pair<std::string, Value>> members_;
    std::vector<Value> items_;
};

// A wide (UTF-16) string as UTF-8, and back.
std::string Utf8(const wchar_t *text, size_t length);
std::string Utf8(const std::wstring &text);
std::wstring Wide(const std::string &utf8);

class Printer {
public:
    explicit Printer(bool json);
    ~Printer();
    Printer(const Printer &) = delete;
    Printer &operator=(const Printer &) = delete;

    bool json() const { return json_; }
    // One event: `kind` becomes the JSON member "event"; in text the title
    // line is printed and the members follow, indented.
    void Emit(const std::string &kind, const std::string &title, const Value &members);

private:
    bool json_;
    CRITICAL_SECTION lock_;
};

std::string ToJson(const Value &value);
std::string ToText(const Value &object, int indent);

}  // namespace brimctl
