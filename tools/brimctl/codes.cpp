#include "codes.h"

#include <cstdio>
#include <cstring>

#include "brimapi_results.h"

namespace brimctl {

const char *CodeName(uint32_t code) { return BRIMAPI_ResultName(code); }

std::string CodeDescription(uint32_t code) {
    if (const char *description = BRIMAPI_ResultDescription(code)) return description;
    char text[512];
    BRIMAPI_FormatResult(code, text, sizeof text);
    // "0x%08X " then the system's text, or "(no description)".
    const char *rest = strlen(text) > 11 ? text + 11 : "";
    return strcmp(rest, "(no description)") == 0 ? std::string() : std::string(rest);
}

std::string FormatCode(uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    const char *name = CodeName(code);
    std::string text = hex;
    if (name) text += std::string(" ") + name;
    if (!BRIMAPI_FAILED(code)) return text;
    std::string description = CodeDescription(code);
    if (description.empty()) return text;
    return name ? text + ": " + description : text + " (" + description + ")";
}

}  // namespace brimctl
