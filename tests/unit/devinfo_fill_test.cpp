// The device information fill against the simulator and its profiles.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/result.h"
#include "devinfo/device_info.h"
#include "devinfo/device_properties.h"
#include "devinfo/device_text.h"
#include "devinfo/dm_loader.h"
#include "devinfo_support.h"

using namespace devinfo_test;
using brim::CQuilDeviceInfo;
using brim::FillDeviceInfo;
using brim::Hr;

namespace {

class DeviceInfoSerial : public DevinfoFixture {};

// A device of the given type with one USB connection and the given
// "properties" object (JSON text).
std::string Device(const std::string &id, const char *type, const std::string &properties,
                   const std::string &connections = R"([{ "id": 1, "media": 16 }])") {
    // The arguments are pasted in unescaped, so they must already be valid JSON: a backslash
    // inside a property value has to be doubled even in a raw string. The type travels as quoted
    // text, the connections and properties as JSON values.
    return R"({ "id": ")" + id + R"(", "type": ")" + type + R"(", "connections": )" + connections +
           R"(, "properties": )" + properties + R"(, "service": { "resources": [6, 4] } })";
}

// Several devices are passed as one string with the commas between them already in place.
std::string Profile(const std::string &devices) {
    return R"({ "devices": [ )" + devices + R"( ], "service": { "ignored": true } })";
}

// The medium is taken by value, so the one the fill writes back is lost; tests that check it call
// FillDeviceInfo directly. The default 1 leaves the choice to the fill, which then reports the
// medium it found, for example 16 for a USB device.
HRESULT Fill(CQuilDeviceInfo &info, const wchar_t *id, uint32_t media = 1) {
    return FillDeviceInfo(info, id, &media);
}

// After every fill the library is released and everything it handed out
// was given back.
void ExpectEverythingReturned(const PinnedSimulator &sim) {
    // Read after the fill has released the library; sim keeps the simulator and its counters
    // available beyond that point.
    ZvxSimCounters c = sim.Counters();
    EXPECT_EQ(c.openSessions, 0u);
    EXPECT_EQ(c.outstandingDeviceRecords, 0u);
    EXPECT_EQ(c.outstandingGeneralInfo, 0u);
    EXPECT_EQ(c.outstandingPropertyValues, 0u);
    EXPECT_EQ(brim::DeviceManagementUseCount(), 0u);
    EXPECT_EQ(brim::LoadedDeviceManagementModule(), nullptr);
}

// The order is applications, games, system drive, messages, bookmarks. Tests index into it, so it
// must match their lists of path members.
const wchar_t *const kDefaultPaths[] = {
    L"\\\\C:\\predefjava\\predefcollections\\", L"\\\\C:\\predefjava\\predefgames\\", L"\\\\C:\\",
    L"\\\\C:\\predefmessages\\", L"\\\\C:\\predefbookmarks\\bookmarks\\",
};

}  // namespace

TEST_F(DeviceInfoSerial, FillsThePhoneOfTheBuiltInProfile) {
    PinnedSimulator sim;
    CQuilDeviceInfo info;
    uint32_t media = 1;
    ASSERT_EQ(FillDeviceInfo(info, L"SIMDEV-0001", &media), S_OK);
    // The request 1 has been overwritten with the medium of the connection that was chosen.
    EXPECT_EQ(media, 16u);
    EXPECT_EQ(info.Media, 16u);
    EXPECT_EQ(info.ConnectionId, 1u);
    EXPECT_EQ(info.ConnectionState, 1u);
    EXPECT_EQ(Text(info.ConnectionTexts[0]), L"USB");
    EXPECT_EQ(Text(info.ConnectionTexts[1]), L"USB\\VID_2A5F&PID_0007\\SIM0001");
    EXPECT_EQ(Text(info.DeviceTexts[0]), L"Quillmark Q7 (simulated)");
    EXPECT_EQ(Text(info.DeviceTexts[1]), L"Q7");
    EXPECT_EQ(Text(info.DeviceTexts[2]), L"Quillmark");
    EXPECT_EQ(Text(info.DeviceTexts[3]), L"SIM0001-354000000000017");
    EXPECT_EQ(info.DeviceType, 0x1000001u);
    EXPECT_EQ(Text(info.GeneralTexts[0]), L"7.20.114");
    EXPECT_EQ(Text(info.GeneralTexts[2]), L"QEL 3rd Edition");
    EXPECT_EQ(info.GeneralValues[0], 3u);
    EXPECT_EQ(info.GeneralValues[1], 1u);
    EXPECT_EQ(Text(info.Generation), L"3");
    EXPECT_EQ(Text(info.CellularSystem), L"GSM");
    EXPECT_EQ(Text(info.MsgServer), L"1");
    EXPECT_EQ(Text(info.CalendarServer), L"1");
    EXPECT_EQ(Text(info.MmsMaxSize), L"307200");
    EXPECT_EQ(Text(info.ApplicationsPath), L"\\\\C:\\Data\\Installs\\");
    EXPECT_EQ(Text(info.GamesPath), L"\\\\C:\\Data\\Games\\");
    EXPECT_EQ(Text(info.SystemDrivePath), L"\\\\C:\\");
    EXPECT_EQ(Text(info.MessagesPath), L"\\\\C:\\Data\\Messages\\");
    EXPECT_EQ(Text(info.BookmarksPath), L"\\\\C:\\Data\\Bookmarks\\");
    // Each flag is 0 or 1, so a sum of 3 means that all three are set.
    EXPECT_EQ(info.PbSync10 + info.PbSync08 + info.PbSync04, 3);
    EXPECT_EQ(info.BkMkSupported, 0);
    // Five texts (generation, cellular system, message server, calendar server, MMS size) and five
    // folder paths are asked for in one query.
    EXPECT_EQ(sim.Counters().lastPropertyCount, 10u);
    // The fill acquires and releases the library itself. As its only user it also brings about the
    // termination, without any call from the test.
    EXPECT_EQ(sim.Counters().terminateCalls, 1u);
    ExpectEverythingReturned(sim);
}

TEST_F(DeviceInfoSerial, FillsTheSecondFamilyDeviceOfTheBuiltInProfile) {
    PinnedSimulator sim;
    CQuilDeviceInfo info;
    ASSERT_EQ(Fill(info, L"SIMDEV-0002"), S_OK);
    EXPECT_EQ(info.DeviceType, 0x2000100u);
    EXPECT_EQ(info.BkMkSupported, 1);
    EXPECT_EQ(info.PbSync10 + info.PbSync08 + info.PbSync04, 3);  // 28 = 0x1C
    // Folder paths belong to the phone family; here they stay null and do not get the default
    // paths.
    EXPECT_EQ(info.ApplicationsPath.get(), nullptr);
    // Only PB_Sync and WSU_BkMkSupported are asked for in this family.
    EXPECT_EQ(sim.Counters().lastPropertyCount, 2u);
    ExpectEverythingReturned(sim);
}

// A request of 1 accepts whichever medium the device offers, while 2, 8 and 16 must be matched
// exactly. USB-BT has two connections of medium 2, and the first one listed, id 2, is taken. The
// medium is written back even on failure: a request of 1 on a device without connections fails and
// leaves 8.
TEST_F(DeviceInfoSerial, SelectsTheConnectionByMedium) {
    ProfileFile profile(Profile(
        Device("IR-ONLY", "0x1000001", "{}", R"([{ "id": 7, "media": 4, "name": "IR", "state": 5 }])") + "," +
        Device("USB-BT", "0x1000001", "{}",
               R"([{ "id": 1, "media": 16, "name": "USB" }, { "id": 2, "media": 2, "name": "BT" }, { "id": 3, "media": 2 }])") +
        "," + Device("NONE", "0x1000001", "{}", "[]")));
    PinnedSimulator sim;
    struct Case {
        const wchar_t *device;
        uint32_t requested;
        HRESULT result;
        uint32_t media;  // afterwards
        uint32_t connectionId;
        const wchar_t *name;
    } cases[] = {
        {L"IR-ONLY", 1, S_OK, 4, 7, L"IR"},
        {L"USB-BT", 2, S_OK, 2, 2, L"BT"},
        {L"USB-BT", 1, S_OK, 16, 1, L"USB"},
        {L"USB-BT", 16, S_OK, 16, 1, L"USB"},
        {L"USB-BT", 8, Hr(BRIMAPI_E_NOT_CONNECTED), 8, 0, L""},
        {L"IR-ONLY", 16, Hr(BRIMAPI_E_NOT_CONNECTED), 16, 0, L""},
        {L"NONE", 1, Hr(BRIMAPI_E_NOT_CONNECTED), 8, 0, L""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Narrow(c.device) + " media " + std::to_string(c.requested));
        // A fresh record for each row, so that the zeros expected after a failure cannot be hidden
        // by values from an earlier row.
        CQuilDeviceInfo info;
        uint32_t media = c.requested;
        EXPECT_EQ(FillDeviceInfo(info, c.device, &media), c.result);
        EXPECT_EQ(media, c.media);
        EXPECT_EQ(info.ConnectionId, c.connectionId);
        EXPECT_EQ(Text(info.ConnectionTexts[0]), c.name);
        if (c.result == S_OK) {
            EXPECT_EQ(info.Media, c.media);
            EXPECT_EQ(info.DeviceType, 0x1000001u);
        } else {
            // The device type comes with the general information, which is requested only after a
            // connection has been selected.
            EXPECT_EQ(info.DeviceType, 0u);  // the fill ended at the selection
            EXPECT_EQ(sim.Counters().outstandingGeneralInfo, 0u);
        }
        // Of the connections in this profile only the infrared one names a state. The std::wstring
        // makes this a comparison of contents, not of pointers.
        if (c.device == std::wstring(L"IR-ONLY") && c.result == S_OK) EXPECT_EQ(info.ConnectionState, 5u);
        ExpectEverythingReturned(sim);
    }
}

TEST_F(DeviceInfoSerial, BadArgumentsFailBeforeTheLibraryIsTouched) {
    PinnedSimulator sim;
    CQuilDeviceInfo info;
    // 3 is 1 | 2, so media cannot be combined in one request; 32 lies just above the highest
    // accepted value used here, 16.
    for (uint32_t media : {0u, 3u, 32u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(media);
        uint32_t m = media;
        EXPECT_EQ(FillDeviceInfo(info, L"SIMDEV-0001", &m), Hr(BRIMAPI_E_INVALID_PARAMETER));
        // A refused medium is left as the caller passed it, unlike the one of a failed selection.
        EXPECT_EQ(m, media);
    }
    uint32_t media = 1;
    EXPECT_EQ(FillDeviceInfo(info, nullptr, &media), Hr(BRIMAPI_E_INVALID_POINTER));
    EXPECT_EQ(FillDeviceInfo(info, L"SIMDEV-0001", nullptr), Hr(BRIMAPI_E_INVALID_POINTER));
    // Address 8 is not null but is never readable on Windows, so the identifier must be probed and
    // not merely compared with null.
    EXPECT_EQ(FillDeviceInfo(info, reinterpret_cast<const wchar_t *>(8), &media), Hr(BRIMAPI_E_INVALID_POINTER));
    // Argument checks come before the library is acquired, so bad input costs no load and needs no
    // release.
    EXPECT_EQ(sim.Counters().initializeCalls, 0u);
    EXPECT_EQ(brim::DeviceManagementUseCount(), 0u);
}

// The type is known only once the general information has been read, so it is already stored in
// the record when the fill refuses the device. The property query is then skipped, but the session
// is still closed and the library terminated.
TEST_F(DeviceInfoSerial, UnsupportedDeviceTypeIsRefusedAfterClosingAndReleasing) {
    ProfileFile profile(Profile(Device("ODD", "0x3000001", R"({ "Generation": "9" })")));
    PinnedSimulator sim;
    CQuilDeviceInfo info;
    EXPECT_EQ(Fill(info, L"ODD"), Hr(BRIMAPI_E_DEVICE_NOT_SUPPORTED));
    EXPECT_EQ(info.DeviceType, 0x3000001u);
    EXPECT_EQ(sim.Counters().propertyQueries, 0u);
    EXPECT_EQ(sim.Counters().terminateCalls, 1u);
    ExpectEverythingReturned(sim);
}

// Once the general information is there, a failing property query does not fail the fill. The
// paths fall back to their defaults, while the other five texts have none and stay null.
TEST_F(DeviceInfoSerial, FailedPhonePropertyQueryGivesTheDefaultPaths) {
    PinnedSimulator sim;
    sim.SetFailure("ZVXGetDeviceInfo.properties", static_cast<int32_t>(0x80004005));
    CQuilDeviceInfo info;
    EXPECT_EQ(Fill(info, L"SIMDEV-0001"), S_OK);
    // Same order as kDefaultPaths, as the loop pairs the two by index.
    const brim::UniqueBstr *paths[] = {&info.ApplicationsPath, &info.GamesPath, &info.SystemDrivePath,
                                       &info.MessagesPath, &info.BookmarksPath};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Text(*paths[i]), kDefaultPaths[i]);
    for (const brim::UniqueBstr *text : {&info.Generation, &info.CellularSystem, &info.MsgServer,
                                         &info.CalendarServer, &info.MmsMaxSize})
        EXPECT_EQ(text->get(), nullptr);
    ExpectEverythingReturned(sim);
}

// A path value gets two backslashes put in front and is otherwise kept as it is, so "X" becomes
// \\X with no backslash added at the end. Missing and empty paths both give the default, whereas
// for the other texts a missing value stays null and an empty one becomes an empty string.
TEST_F(DeviceInfoSerial, PhoneFolderPathsAndTexts) {
    ProfileFile profile(Profile(
        Device("SAME", "0x1000001",
               R"({ "Applications": "E:\\Apps\\", "Games": "E:\\Apps\\", "SystemDrive": "", "Bookmarks": "X",
                    "Generation": "", "QELAPI_MSGServer": "mail" })") +
        "," + Device("CASE", "0x1000001", R"({ "Applications": "E:\\Apps\\", "Games": "e:\\apps\\" })")));
    PinnedSimulator sim;
    CQuilDeviceInfo same;
    ASSERT_EQ(Fill(same, L"SAME"), S_OK);
    EXPECT_EQ(Text(same.ApplicationsPath), L"\\\\E:\\Apps\\");
    // A games folder equal to the applications folder is dropped and left null, so a reader of the
    // record must expect null here even after a successful fill.
    EXPECT_EQ(same.GamesPath.get(), nullptr);  // equal to the applications path
    EXPECT_EQ(Text(same.SystemDrivePath), L"\\\\C:\\");  // an empty value gives the default
    EXPECT_EQ(Text(same.MessagesPath), kDefaultPaths[3]);  // no value
    EXPECT_EQ(Text(same.BookmarksPath), L"\\\\X");
    EXPECT_NE(same.Generation.get(), nullptr);  // an empty value is copied
    EXPECT_EQ(Text(same.Generation), L"");
    EXPECT_EQ(Text(same.MsgServer), L"mail");
    EXPECT_EQ(same.CellularSystem.get(), nullptr);

    CQuilDeviceInfo differentCase;
    ASSERT_EQ(Fill(differentCase, L"CASE"), S_OK);
    EXPECT_EQ(Text(differentCase.GamesPath), L"\\\\e:\\apps\\");  // the comparison is case-sensitive
    ExpectEverythingReturned(sim);
}

// PB_Sync is read as a decimal number whose bits 0x10, 0x08 and 0x04 set the three flags: "12" is
// 8 + 4 and gives 0, 1, 1, while "  +20" is 16 + 4 and gives 1, 0, 1. An empty value gives all
// flags for type 0x2000010 but only the first for 0x2000100 and 0x2001000. Bookmarks need exactly
// "1"; "1 " does not count.
TEST_F(DeviceInfoSerial, SyncAndBookmarkFlagsOfTheSecondFamily) {
    struct Case {
        const char *type;
        const char *properties;
        int sync10, sync08, sync04, bookmarks;
    };
    // The 72 characters are cut, not refused: the leading 28 is still read, and 28 = 16 + 8 + 4
    // sets all flags.
    const std::string longDigits = "28" + std::string(70, 'x');      // more than fits
    // The 4 is the 50th character. Only 49 are kept, so the number read is 0 and no flag is set.
    const std::string longZeros = std::string(49, '0') + "4";         // the 4 does not fit
    // These strings need names of their own because the table keeps only their c_str() pointers,
    // which must stay valid until the last row has run.
    const std::string longValue = R"({ "PB_Sync": ")" + longDigits + R"(" })";
    const std::string cutValue = R"({ "PB_Sync": ")" + longZeros + R"(" })";
    const Case cases[] = {
        {"0x2000010", R"({ "PB_Sync": "12" })", 0, 1, 1, 0},
        {"0x2000010", R"({ "PB_Sync": "abc" })", 0, 0, 0, 0},
        {"0x2000010", R"({ "PB_Sync": "" })", 1, 1, 1, 0},
        {"0x2000100", R"({ "PB_Sync": "" })", 1, 0, 0, 0},
        {"0x2001000", R"({ "PB_Sync": "" })", 1, 0, 0, 0},
        {"0x2000100", R"({})", 1, 1, 1, 0},
        {"0x2000020", R"({ "PB_Sync": "  +20" })", 1, 0, 1, 0},
        {"0x2000020", R"({ "PB_Sync": "8" })", 0, 1, 0, 0},
        {"0x2000010", longValue.c_str(), 1, 1, 1, 0},
        {"0x2000010", cutValue.c_str(), 0, 0, 0, 0},
        {"0x2000010", R"({ "WSU_BkMkSupported": "1" })", 1, 1, 1, 1},
        {"0x2000010", R"({ "WSU_BkMkSupported": "0" })", 1, 1, 1, 0},
        {"0x2000010", R"({ "WSU_BkMkSupported": "1 " })", 1, 1, 1, 0},
    };
    std::string devices;
    // Each row becomes a device of one shared profile, named D0, D1 and so on. The loop below
    // builds the same name from the same index to find it.
    for (size_t i = 0; i < std::size(cases); ++i)
        devices += (i ? "," : "") + Device("D" + std::to_string(i), cases[i].type, cases[i].properties);
    ProfileFile profile(Profile(devices));
    PinnedSimulator sim;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(std::string(c.type) + " " + c.properties);
        CQuilDeviceInfo info;
        std::wstring id = L"D" + std::to_wstring(i);
        ASSERT_EQ(Fill(info, id.c_str()), S_OK);
        EXPECT_EQ(info.PbSync10, c.sync10);
        EXPECT_EQ(info.PbSync08, c.sync08);
        EXPECT_EQ(info.PbSync04, c.sync04);
        EXPECT_EQ(info.BkMkSupported, c.bookmarks);
    }
    // One check after the loop covers all rows, since anything a single fill kept would still be
    // counted as outstanding.
    ExpectEverythingReturned(sim);
}

// Without an answer the flags depend on the type: 0x2000010 keeps all three, 0x2000100 only the
// first. The latter is also what an empty PB_Sync gives, but not a missing one, which sets all
// three. The "1" in the profile never arrives, so bookmarks stay off for W100.
TEST_F(DeviceInfoSerial, FailedSecondFamilyPropertyQueryDropsFlagsOfTwoTypesOnly) {
    ProfileFile profile(Profile(Device("W10", "0x2000010", R"({ "WSU_BkMkSupported": "1" })") + "," +
                                Device("W100", "0x2000100", R"({ "WSU_BkMkSupported": "1" })")));
    PinnedSimulator sim;
    sim.SetFailure("ZVXGetDeviceInfo.properties", static_cast<int32_t>(0x80004005));
    CQuilDeviceInfo w10, w100;
    ASSERT_EQ(Fill(w10, L"W10"), S_OK);
    ASSERT_EQ(Fill(w100, L"W100"), S_OK);
    EXPECT_EQ(w10.PbSync10 + w10.PbSync08 + w10.PbSync04, 3);
    EXPECT_EQ(w100.PbSync10, 1);
    EXPECT_EQ(w100.PbSync08 + w100.PbSync04, 0);
    EXPECT_EQ(w100.BkMkSupported, 0);
    ExpectEverythingReturned(sim);
}

// Each step of the fill fails with a code of its own, so the result shows which step ended it and
// that the code was passed on unchanged. The last row is different: there the call delivers no
// information, and the fill itself supplies BRIMAPI_E_UNEXPECTED.
TEST_F(DeviceInfoSerial, FailuresOfTheLibraryEndTheFillWithTheirCode) {
    PinnedSimulator sim;
    struct Case {
        const char *function;
        const wchar_t *device;
        HRESULT result;
    } cases[] = {
        {"KORAPI_Initialize", L"SIMDEV-0001", static_cast<HRESULT>(0x80040201)},
        {"ZVXOpenDM", L"SIMDEV-0001", static_cast<HRESULT>(0x80040202)},
        {"ZVXGetDevice", L"SIMDEV-0001", static_cast<HRESULT>(0x80040203)},
        {"ZVXGetDeviceInfo.general", L"SIMDEV-0001", static_cast<HRESULT>(0x80040204)},
        {nullptr, L"NO-SUCH-DEVICE", static_cast<HRESULT>(0x80070490)},  // the simulator's answer
        {"ZVXGetDeviceInfo.generalMissing", L"SIMDEV-0001", Hr(BRIMAPI_E_UNEXPECTED)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function ? c.function : "unknown device");
        // Without the reset the failure set for the previous row would still be in force, and
        // initializeCalls would run past the 1 expected below.
        sim.Reset();
        // For the row with missing general information the value is just a switch, 1, and not a
        // result code; its expected result serves to recognise that row.
        if (c.function) sim.SetFailure(c.function, static_cast<int32_t>(c.result == Hr(BRIMAPI_E_UNEXPECTED) ? 1 : c.result));
        CQuilDeviceInfo info;
        EXPECT_EQ(Fill(info, c.device), c.result);
        // Also after an unexpected failure the handle is closed and the
        // library released.
        ExpectEverythingReturned(sim);
        // A failed initialisation is counted too and is not tried again.
        EXPECT_EQ(sim.Counters().initializeCalls, 1u);
        // A library whose initialisation failed is freed without termination.
        EXPECT_EQ(sim.Counters().terminateCalls, std::string(c.function ? c.function : "") == "KORAPI_Initialize" ? 0u : 1u);
    }
}

TEST_F(DeviceInfoSerial, TheRecordFreesItsStrings) {
    PinnedSimulator sim;
    {
        // The first fill may allocate things that stay for the life of the process. Doing one
        // beforehand keeps them out of the comparison.
        CQuilDeviceInfo warmUp;
        ASSERT_EQ(Fill(warmUp, L"SIMDEV-0001"), S_OK);
    }
    const testing_support::HeapUsage before = testing_support::ProcessHeapUsage();
    {
        CQuilDeviceInfo info;
        ASSERT_EQ(Fill(info, L"SIMDEV-0001"), S_OK);
        // Shows that the record's strings do live on the measured heap; otherwise equal figures
        // afterwards would prove nothing.
        ASSERT_GT(testing_support::ProcessHeapUsage().blocks, before.blocks);
    }
    const testing_support::HeapUsage after = testing_support::ProcessHeapUsage();
    // Read after the inner block has ended, when the record's destructor has already run.
    // Comparing bytes as well as blocks also catches a block replaced by one of another size.
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.bytes, before.bytes);
}

// Leading white space and one sign are skipped, then digits are read up to the first other
// character: "16x7" gives 16. In "- 4" the space after the sign already ends the number, so the
// result is 0, as it is for text without digits.
TEST(PbSyncNumber, ReadsLikeASignedDecimal) {
    struct Case {
        const wchar_t *text;
        int32_t number;
    } cases[] = {
        {L"12", 12}, {L"  28", 28}, {L"+4", 4}, {L"-20", -20}, {L"16x7", 16},
        {L"abc", 0}, {L"", 0},      {L"- 4", 0}, {L"\t\n8", 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        EXPECT_EQ(brim::ParsePbSync(c.text), c.number);
    }
    // The 48 zeros and the 1 fill the 49 characters that are kept; the 2 is lost, so the result is
    // 1 and not 12.
    const std::wstring cut = std::wstring(48, L'0') + L"12";  // only the 1 fits
    EXPECT_EQ(brim::ParsePbSync(cut.c_str()), 1);
}

// The record's copies of the device-management library's strings: one that
// cannot be read ends the fill as an unexpected failure before anything of
// it is copied; a checked one is copied as it is, a folder path with its
// prefix; null stays empty.
TEST(DeviceText, ForeignStringsAreCheckedOnceAndCopied) {
    void *page = ::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(page, nullptr);
    auto *text = static_cast<wchar_t *>(page);
    wcscpy(text, L"Games");
    brim::UniqueBstr copy, path;
    brim::CopyText(copy, text);
    EXPECT_EQ(Text(copy), L"Games");
    brim::ConcatText(path, L"\\\\", brim::ForeignText(text));
    EXPECT_EQ(Text(path), L"\\\\Games");
    EXPECT_EQ(::SysStringLen(path.get()), 7u);
    brim::CopyText(copy, nullptr);
    EXPECT_EQ(copy.get(), nullptr);
    brim::CopyCheckedText(copy, L"\\\\C:\\");
    EXPECT_EQ(Text(copy), L"\\\\C:\\");

    DWORD old = 0;
    ASSERT_TRUE(::VirtualProtect(page, 4096, PAGE_NOACCESS, &old));
    struct Case {
        const char *what;
        std::function<void()> read;
    } cases[] = {
        {"copied", [&] { brim::CopyText(copy, text); }},
        {"checked for a path", [&] { brim::ConcatText(path, L"\\\\", brim::ForeignText(text)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(brim::ResultOf([&]() -> HRESULT {
                      c.read();
                      return S_OK;
                  }),
                  brim::kUnexpected);
    }
    EXPECT_EQ(Text(copy), L"\\\\C:\\");  // untouched by the failed copy
    EXPECT_EQ(Text(path), L"\\\\Games");
    ::VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(DeviceInfoSerial, ProfileNamedInTheRegistryServesWhenTheEnvironmentNamesNone) {
    ProfileFile profile(Profile(Device("REGISTRY-DEVICE", "0x2000020", "{}")));
    // Cleared after the profile has been made, so that only the registry value set next can lead
    // the simulator to the file.
    SetEnvironmentVariableW(L"BRIM_SIM_PROFILE", nullptr);
    WriteSimulatorProfileValue(profile.path());
    PinnedSimulator sim;
    CQuilDeviceInfo info;
    EXPECT_EQ(Fill(info, L"REGISTRY-DEVICE"), S_OK);
    EXPECT_EQ(info.DeviceType, 0x2000020u);
    // A profile replaces the built-in devices and does not add to them, so this one gets the same
    // answer as an unknown device.
    EXPECT_EQ(Fill(info, L"SIMDEV-0001"), static_cast<HRESULT>(0x80070490));

    // A profile file that cannot be read makes the initialisation fail.
    WriteSimulatorProfileValue(L"C:\\no-such-folder\\profile.json");
    // The new value takes effect because each fill releases the library, so the next one
    // initialises it again and looks up the profile anew. The failure still leaves nothing loaded
    // or open.
    EXPECT_EQ(Fill(info, L"REGISTRY-DEVICE"), static_cast<HRESULT>(0x80070002));
    ExpectEverythingReturned(sim);
}
