/*
 * Prints what brimctl knows about the library DLL loaded in its process, and for info also about
 * the chosen device. Both commands reject unknown arguments before printing, so bad usage produces
 * no partial output. PrintLibrary and RunVersion look up the loaded module's path and hand it to
 * FileVersion, which yields an empty string on failure. RunInfo then opens and closes a session,
 * lists the inventory, and folds the three outcomes into one exit status.
 */
#include <windows.h>

#include <vector>

#include "commands.h"
#include "inventory.h"

namespace brimctl {

namespace {

// The file version from the DLL's version resource, "1.0.0.0".
std::string FileVersion(const std::wstring &path) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return std::string();
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return std::string();
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    // The root block "\\" holds the fixed numeric version. The pointer returned points into data,
    // so the text has to be built before that buffer goes away.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&info), &length) || !info)
        return std::string();
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(info->dwFileVersionLS));
}

}  // namespace

void PrintLibrary(Context &context) {
    Value v = Value::Object();
    v.Add("api_version", Value::Number(BRIMAPI_GetAPIVersion()));
    wchar_t path[MAX_PATH] = {};
    // GetModuleHandleW adds no reference, so there is nothing to free. With no module, path and
    // file_version are left out and the event is still printed.
    HMODULE module = GetModuleHandleW(L"QUIL_BRIMAPI64.DLL");
    if (module && GetModuleFileNameW(module, path, MAX_PATH)) {
        v.Add("path", Value::Text(Utf8(path)));
        v.Add("file_version", Value::Text(FileVersion(path)));
    }
    context.out.Emit("library", "library QUIL_BRIMAPI64.DLL, interface version " +
                                    std::to_string(BRIMAPI_GetAPIVersion()), v);
}

int RunInfo(Context &context) {
    DeviceChoice choice = TakeDeviceChoice(context.args);
    context.args.RejectLeftovers("info");
    PrintLibrary(context);
    // Declared outside the block so that both results outlive the Session, which is destroyed
    // before the inventory starts.
    BRIMAPI_RESULT opened, closed;
    {
        Session session(context);
        opened = session.Open(choice);
        closed = session.Close();
    }
    // Also after a failed open: the inventory often shows why (an unknown
    // device, a missing medium, an unsupported device type).
    bool listed = PrintInventory(context, choice);
    return BRIMAPI_FAILED(opened) || BRIMAPI_FAILED(closed) || !listed ? 1 : 0;
}

int RunVersion(Context &context) {
    context.args.RejectLeftovers("--version");
    wchar_t path[MAX_PATH] = {};
    HMODULE module = GetModuleHandleW(L"QUIL_BRIMAPI64.DLL");
    std::string version = module && GetModuleFileNameW(module, path, MAX_PATH) ? FileVersion(path) : "";
    Value v = Value::Object();
    v.Add("library", Value::Text("QUIL_BRIMAPI64.DLL"));
    v.Add("file_version", Value::Text(version));
    v.Add("api_version", Value::Number(BRIMAPI_GetAPIVersion()));
    context.out.Emit("version", "brimctl " + version + " (QUIL_BRIMAPI64.DLL " + version + ", interface version " +
                                    std::to_string(BRIMAPI_GetAPIVersion()) + ")",
                     v);
    return 0;
}

}  // namespace brimctl
