#include "devinfo/device_properties.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "common/result.h"
#include "devinfo/device_text.h"
#include "devinfo/dm_loader.h"

namespace brim {

namespace {

constexpr wchar_t kPathPrefix[] = L"\\\\";

// The request header, a plain block of the process heap. After an answered
// query the release call hands it to the device-management library and this
// record never touches it again; after a failed query no release call is
// made and the header is this record's to free.
class PropertyRequest {
public:
    PropertyRequest(ZvxPropertyEntry *entries) {
        uint32_t count = 0;
        while (entries[count].size != 0) ++count;
        header_ = static_cast<ZvxPropertyRequest *>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(ZvxPropertyRequest)));
        if (!header_) ThrowOutOfMemory();
        *header_ = ZvxPropertyRequest{sizeof(ZvxPropertyRequest), count, entries};
    }
    ~PropertyRequest() {
        if (answered_)
            dm::ReleasePropertyRequest(header_);
        else
            ::HeapFree(::GetProcessHeap(), 0, header_);
    }
    PropertyRequest(const PropertyRequest &) = delete;
    PropertyRequest &operator=(const PropertyRequest &) = delete;

    // True when the library answered; its answers are then in the entries.
    bool Send(ZvxHandle dm, const wchar_t *deviceId) {
        void *pointer = header_;
        answered_ = SUCCEEDED(dm::ZVXGetDeviceInfo(dm, deviceId, kZvxInfoProperties, &pointer));
        return answered_;
    }

private:
    ZvxPropertyRequest *header_ = nullptr;
    bool answered_ = false;
};

bool HasValue(const ZvxPropertyEntry &entry) { return entry.status == 0; }

// The value the library wrote into an entry, checked before it is read.
const wchar_t *ValueOf(const ZvxPropertyEntry &entry) { return ForeignText(entry.value); }

constexpr ZvxPropertyEntry Value(const wchar_t *name) {
    return {sizeof(ZvxPropertyEntry), kZvxPropertyValue, name, 0, 0, nullptr};
}
constexpr ZvxPropertyEntry Folder(const wchar_t *name) {
    return {sizeof(ZvxPropertyEntry), kZvxPropertyFolder, name, 0, 0, nullptr};
}

struct FolderRule {
    size_t entry;
    UniqueBstr CQuilDeviceInfo::*field;
    const wchar_t *fallback;
};

// In the order the paths are built; the games path is compared with the
// applications path built before it.
constexpr FolderRule kFolderRules[] = {
    {5, &CQuilDeviceInfo::ApplicationsPath, L"\\\\C:\\predefjava\\predefcollections\\"},
    {6, &CQuilDeviceInfo::GamesPath, L"\\\\C:\\predefjava\\predefgames\\"},
    {7, &CQuilDeviceInfo::SystemDrivePath, L"\\\\C:\\"},
    {8, &CQuilDeviceInfo::MessagesPath, L"\\\\C:\\predefmessages\\"},
    {9, &CQuilDeviceInfo::BookmarksPath, L"\\\\C:\\predefbookmarks\\bookmarks\\"},
};

constexpr UniqueBstr CQuilDeviceInfo::*kPhoneTexts[] = {
    &CQuilDeviceInfo::Generation, &CQuilDeviceInfo::CellularSystem, &CQuilDeviceInfo::MsgServer,
    &CQuilDeviceInfo::CalendarServer, &CQuilDeviceInfo::MmsMaxSize,
};

void QueryPhone(CQuilDeviceInfo &info, ZvxHandle dm, const wchar_t *deviceId) {
    ZvxPropertyEntry entries[] = {
        Value(L"Generation"),     Value(L"QELAPI_CellularSystem"), Value(L"QELAPI_MSGServer"),
        Value(L"QELAPI_CalendarServer"), Value(L"MMSMaxSize"),
        Folder(L"Applications"),  Folder(L"Games"),  Folder(L"SystemDrive"),
        Folder(L"Messages"),      Folder(L"Bookmarks"),
        {},
    };
    PropertyRequest request(entries);
    if (!request.Send(dm, deviceId)) {
        for (const FolderRule &rule : kFolderRules) CopyCheckedText(info.*rule.field, rule.fallback);
        return;
    }
    // Each value the library wrote is checked once, where it is first read.
    for (size_t i = 0; i < std::size(kPhoneTexts); ++i)
        if (HasValue(entries[i])) CopyText(info.*kPhoneTexts[i], entries[i].value);
    for (const FolderRule &rule : kFolderRules) {
        const ZvxPropertyEntry &entry = entries[rule.entry];
        const wchar_t *value = HasValue(entry) ? ValueOf(entry) : nullptr;
        if (IsEmptyText(value)) {
            CopyCheckedText(info.*rule.field, rule.fallback);
            continue;
        }
        ConcatText(info.*rule.field, kPathPrefix, value);
        if (rule.field == &CQuilDeviceInfo::GamesPath && TextEquals(info.GamesPath.get(), info.ApplicationsPath.get()))
            info.GamesPath.reset();
    }
}

void QueryWsu(CQuilDeviceInfo &info, ZvxHandle dm, const wchar_t *deviceId) {
    // Only these two types drop the 08 and 04 sync flags for a missing answer.
    const bool dropsFlags = info.DeviceType == kDeviceTypeWsu100 || info.DeviceType == kDeviceTypeWsu1000;
    ZvxPropertyEntry entries[] = {Value(L"WSU_BkMkSupported"), Value(L"PB_Sync"), {}};
    PropertyRequest request(entries);
    if (!request.Send(dm, deviceId)) {
        if (dropsFlags) info.PbSync08 = info.PbSync04 = 0;
        return;
    }
    if (HasValue(entries[0]) && TextEquals(ValueOf(entries[0]), L"1")) info.BkMkSupported = 1;
    const ZvxPropertyEntry &sync = entries[1];
    if (!HasValue(sync) || !ValueOf(sync)) return;
    if (!sync.value[0]) {
        if (dropsFlags) info.PbSync08 = info.PbSync04 = 0;
        return;
    }
    // The flags are only ever cleared.
    const int32_t bits = ParsePbSync(sync.value);
    if (!(bits & 0x10)) info.PbSync10 = 0;
    if (!(bits & 0x08)) info.PbSync08 = 0;
    if (!(bits & 0x04)) info.PbSync04 = 0;
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int32_t ParsePbSync(const wchar_t *value) {
    // 50 bytes: at most 49 characters and the terminator. A longer value is
    // cut to what fits instead of overrunning the buffer.
    char narrow[50] = {};
    int take = std::min(::lstrlenW(value), static_cast<int>(sizeof narrow) - 1);
    int written = 0;
    while (take > 0 &&
           (written = ::WideCharToMultiByte(CP_ACP, 0, value, take, narrow, sizeof narrow - 1, nullptr,
                                            nullptr)) == 0)
        --take;
    narrow[written] = '\0';

    const char *p = narrow;
    while (IsBlank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t number = 0;
    for (; *p >= '0' && *p <= '9'; ++p) number = number * 10 + static_cast<uint32_t>(*p - '0');
    return static_cast<int32_t>(negative ? 0u - number : number);
}

void QueryDeviceProperties(CQuilDeviceInfo &info, ZvxHandle dm, const wchar_t *deviceId) {
    if (info.DeviceType == kDeviceTypePhone)
        QueryPhone(info, dm, deviceId);
    else
        QueryWsu(info, dm, deviceId);
}

}  // namespace brim
