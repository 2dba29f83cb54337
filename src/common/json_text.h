// Text inside a JSON string: quote, backslash and control characters
// escaped, every other byte as it is (UTF-8 passes through). Out is anything
// that takes += of a char and of a C string (std::string, the trace's line).
#pragma once

#include <cstddef>
#include <string>

namespace brim {

template <class Out>
void AppendJsonEscaped(Out &out, const char *text, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

}  // namespace brim
