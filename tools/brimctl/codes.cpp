#include "codes.h"

#include <cstdio>

#include "brimapi.h"

namespace brimctl {

namespace {

struct NamedCode {
    uint32_t code;
    const char *name;
};

#define BRIMCTL_CODE(name) {name, #name}
constexpr NamedCode kCodes[] = {
    BRIMCTL_CODE(BRIMAPI_S_OK),
    BRIMCTL_CODE(BRIMAPI_E_SERVICE_NOT_AVAILABLE),
    BRIMCTL_CODE(BRIMAPI_E_NOT_INITIALIZED),
    BRIMCTL_CODE(BRIMAPI_E_VERSION_NOT_SUPPORTED),
    BRIMCTL_CODE(BRIMAPI_E_UNEXPECTED),
    BRIMCTL_CODE(BRIMAPI_E_NOT_ACCEPTED),
    BRIMCTL_CODE(BRIMAPI_E_INVALID_POINTER),
    BRIMCTL_CODE(BRIMAPI_E_INVALID_PARAMETER),
    BRIMCTL_CODE(BRIMAPI_E_INVALID_HANDLE),
    BRIMCTL_CODE(BRIMAPI_E_OUT_OF_MEMORY),
    BRIMCTL_CODE(BRIMAPI_E_API_22),
    BRIMCTL_CODE(BRIMAPI_E_DEVICE_NOT_SUPPORTED),
    BRIMCTL_CODE(BRIMAPI_E_NO_SERVICE_INTERFACE),
    BRIMCTL_CODE(BRIMAPI_E_REPLY_ERROR),
    BRIMCTL_CODE(BRIMAPI_E_DM_LIBRARY_NOT_FOUND),
    BRIMCTL_CODE(BRIMAPI_E_DM_FUNCTION_NOT_FOUND),
    BRIMCTL_CODE(BRIMAPI_E_SERVICE_00),
    BRIMCTL_CODE(BRIMAPI_E_NOT_CONNECTED),
    BRIMCTL_CODE(BRIMAPI_E_SERVICE_02),
    BRIMCTL_CODE(BRIMAPI_E_SERVICE_03),
    BRIMCTL_CODE(BRIMAPI_E_SERVICE_05),
    BRIMCTL_CODE(BRIMAPI_E_SERVICE_06),
    BRIMCTL_CODE(BRIMAPI_E_SERVICE_07),
    BRIMCTL_CODE(BRIMAPI_E_SERVICE_08),
    BRIMCTL_CODE(BRIMAPI_E_SERVICE_09),
    BRIMCTL_CODE(BRIMAPI_E_SERVICE_0E),
    BRIMCTL_CODE(BRIMAPI_E_DATA_00),
};
#undef BRIMCTL_CODE

}  // namespace

const char *CodeName(uint32_t code) {
    for (const NamedCode &entry : kCodes)
        if (entry.code == code) return entry.name;
    return nullptr;
}

std::string FormatCode(uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    const char *name = CodeName(code);
    return name ? std::string(hex) + " " + name : std::string(hex);
}

}  // namespace brimctl
