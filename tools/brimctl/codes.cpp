/*
 * Turns result codes into printable text. FormatCode joins the hex code, the name from CodeName
 * and, for failures, the text from CodeDescription. The library's own tables are asked first, then
 * the platform's names and the system's text.
 */
#include "codes.h"

#include <cstdio>
#include <cstring>

#include "brimapi_results.h"

namespace brimctl {

const char *CodeName(uint32_t code) {
    const char *name = BRIMAPI_ResultName(code);
    return name ? name : BRIMAPI_PlatformResultName(code);
}

std::string CodeDescription(uint32_t code) {
    if (const char *description = BRIMAPI_ResultDescription(code)) return description;
    char text[512];
    BRIMAPI_FormatResult(code, text, sizeof text);
    // "0x%08X ", the platform name and ": " where there is one, then the
    // system's text, or "(no description)".
    std::string rest = strlen(text) > 11 ? text + 11 : "";
    // FormatCode prints the name itself, so it is cut here: "E_FAIL: Unspecified error" loses 8
    // characters, the name's 6 plus 2 for ": ".
    if (const char *platform = BRIMAPI_PlatformResultName(code))
        rest = rest.size() > strlen(platform) + 2 ? rest.substr(strlen(platform) + 2) : std::string();
    return rest == "(no description)" ? std::string() : rest;
}

std::string FormatCode(uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    const char *name = CodeName(code);
    std::string text = hex;
    if (name) text += std::string(" ") + name;
    // A success code ends here, with its name but without a description.
    if (!BRIMAPI_FAILED(code)) return text;
    std::string description = CodeDescription(code);
    if (description.empty()) return text;
    return name ? text + ": " + description : text + " (" + description + ")";
}

}  // namespace brimctl
