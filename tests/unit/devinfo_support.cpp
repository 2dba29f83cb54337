#include "devinfo_support.h"

#include <cstdio>

#include "devinfo/dm_loader.h"

namespace devinfo_test {

namespace {

template <class Fn>
Fn Proc(HMODULE module, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

bool ReadSimulatorProfile(std::wstring *value) {
    wchar_t buffer[1024] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillmark\\Simulator", L"Profile", RRF_RT_REG_SZ,
                     nullptr, buffer, &size) != ERROR_SUCCESS)
        return false;
    *value = buffer;
    return true;
}

void WriteSimulatorProfile(const std::wstring *value) {
    HKEY key = nullptr;
    LONG rc = value ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSimulatorKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr)
                    : RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSimulatorKey, 0, KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) return;
    if (value)
        RegSetValueExW(key, L"Profile", 0, REG_SZ, reinterpret_cast<const BYTE *>(value->c_str()),
                       static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
    else
        RegDeleteValueW(key, L"Profile");
    RegCloseKey(key);
}

}  // namespace

void WriteSimulatorProfileValue(const std::wstring &path) { WriteSimulatorProfile(&path); }

std::wstring BinPath(const wchar_t *name) { return testing_support::ExeDir() + name; }

std::string Narrow(const std::wstring &text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    if (!module) return {};
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, n);
}

bool SamePath(const std::wstring &a, const std::wstring &b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

std::wstring Text(const brim::UniqueBstr &text) {
    return text.get() ? std::wstring(text.get(), SysStringLen(text.get())) : std::wstring();
}

PinnedSimulator::PinnedSimulator(const wchar_t *file) {
    module_ = LoadLibraryW(BinPath(file).c_str());
    if (!module_) throw std::runtime_error("simulator not found beside the tests");
    reset_ = Proc<ZvxSim_ResetFn>(module_, "ZvxSim_Reset");
    setFailure_ = Proc<ZvxSim_SetFailureFn>(module_, "ZvxSim_SetFailure");
    getCounters_ = Proc<ZvxSim_GetCountersFn>(module_, "ZvxSim_GetCounters");
    setNotify_ = Proc<ZvxSim_SetNotifyEventFn>(module_, "ZvxSim_SetNotifyEvent");
    setChoice_ = Proc<ZvxSim_SetChoiceFn>(module_, "ZvxSim_SetChoice");
    if (!reset_ || !setFailure_ || !getCounters_ || !setNotify_ || !setChoice_)
        throw std::runtime_error("simulator lacks its test controls");
    reset_();
}

PinnedSimulator::~PinnedSimulator() {
    setNotify_(nullptr);
    reset_();
    FreeLibrary(module_);
}

ZvxSimCounters PinnedSimulator::Counters() const {
    ZvxSimCounters counters = {};
    getCounters_(&counters);
    return counters;
}

void PinnedSimulator::SetFailure(const char *function, int32_t code) {
    if (setFailure_(function, code) != 0) throw std::runtime_error(std::string("unknown switch ") + function);
}

void PinnedSimulator::Reset() { reset_(); }

void PinnedSimulator::SetNotifyEvent(HANDLE event) { setNotify_(event); }

void PinnedSimulator::SetChoice(const char *choice, int32_t value) {
    if (setChoice_(choice, value) != 0) throw std::runtime_error(std::string("unknown choice ") + choice);
}

bool EveryHeapValid() {
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    if (count == 0 || count > 256) return false;
    for (DWORD i = 0; i < count; ++i)
        if (!HeapValidate(heaps[i], 0, nullptr)) return false;
    return true;
}

TempFolder::TempFolder() {
    wchar_t base[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, base);
    static unsigned serial = 0;
    wchar_t name[64];
    swprintf(name, 64, L"devinfo-%lu-%u-%lu\\", GetCurrentProcessId(), ++serial, GetTickCount());
    path_ = std::wstring(base) + name;
    if (!CreateDirectoryW(path_.c_str(), nullptr)) throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder() {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((path_ + L"*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((path_ + found.cFileName).c_str());
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW(path_.c_str());
}

ProfileFile::ProfileFile(const std::string &json) {
    wchar_t base[MAX_PATH] = {};
    wchar_t file[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, base);
    GetTempFileNameW(base, L"zvx", 0, file);
    path_ = file;
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write the profile");
    DWORD written = 0;
    WriteFile(h, json.data(), static_cast<DWORD>(json.size()), &written, nullptr);
    CloseHandle(h);
    SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", path_.c_str());
}

ProfileFile::~ProfileFile() {
    SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", nullptr);
    DeleteFileW(path_.c_str());
}

DWORD RunProgram(const std::wstring &commandLine, const std::wstring &directory) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::wstring line = commandLine;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &process))
        throw std::runtime_error("cannot start " + Narrow(commandLine));
    brim::UniqueHandle processHandle(process.hProcess);
    brim::UniqueHandle threadHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0)
        throw std::runtime_error("program did not end: " + Narrow(commandLine));
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
}

DWORD SignalFromAnotherProcess(const char *request) {
    std::wstring line = L"\"" + BinPath(L"zvxsignal.exe") + L"\" ";
    for (const char *p = request; *p; ++p) line += static_cast<wchar_t>(*p);
    return RunProgram(line);
}

void DevinfoFixture::SetUp() {
    testing_support::DeleteProductValue(brim::kDmPathValue);
    testing_support::DeleteProductValue(brim::kDmOptionsValue);
    hadSimulatorProfile_ = ReadSimulatorProfile(&simulatorProfile_);
    if (hadSimulatorProfile_) WriteSimulatorProfile(nullptr);
    SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", nullptr);
}

void DevinfoFixture::TearDown() {
    while (brim::DeviceManagementUseCount() > 0) brim::ReleaseDeviceManagement(nullptr);
    SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", nullptr);
    WriteSimulatorProfile(hadSimulatorProfile_ ? &simulatorProfile_ : nullptr);
}

namespace {
uint32_t LibraryCalls(const PinnedSimulator &sim) {
    const ZvxSimCounters c = sim.Counters();
    return c.initializeCalls + c.terminateCalls;
}
}  // namespace

void DevinfoFixture::WatchLibraryCalls(PinnedSimulator &sim) {
    watched_ = &sim;
    callsWaitedFor_ = LibraryCalls(sim);
    sim.SetNotifyEvent(libraryCalled_.get());
}

bool DevinfoFixture::WaitForLibraryCall() {
    if (!watched_) return false;
    if (!testing_support::AwaitCondition([&] { return LibraryCalls(*watched_) > callsWaitedFor_; }, 10000,
                                         libraryCalled_.get()))
        return false;
    ++callsWaitedFor_;
    return true;
}

}  // namespace devinfo_test
