// The simulator playing a trace of the library recorded at the wire level:
// each Send answered as recorded (also a recorded failure), a request the
// trace does not hold refused, the indications and service events recorded
// after a reply sent again after it, and a trace that does not parse played
// not at all.
#include <fstream>
#include <string>

#include "sim_test_support.h"

using namespace simtest;

namespace {

constexpr char kRequest402[] = "00 01 00 00 00 08 05 00 00 00";

class ReplayFile {
public:
    explicit ReplayFile(const std::string &text) {
        char folder[MAX_PATH] = {}, name[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, folder);
        GetTempFileNameA(folder, "rpl", 0, name);
        path_ = name;
        std::ofstream(path_, std::ios::binary) << text;
        SetEnvironmentVariableA("BRIM_SIM_REPLAY", path_.c_str());
    }
    ~ReplayFile() {
        SetEnvironmentVariableA("BRIM_SIM_REPLAY", nullptr);
        DeleteFileA(path_.c_str());
    }

private:
    std::string path_;
};

std::string Send(long long at, const char *request, const char *result, const char *reply) {
    std::string line = "{\"t_us\":" + std::to_string(at) +
                       ",\"event\":\"wire.send\",\"resource\":\"0x4\",\"message_type\":\"0x2\",\"reply_type\":\"0x3\","
                       "\"request\":\"" + request + "\",\"result\":\"" + result + "\"";
    if (reply) line += std::string(",\"reply\":\"") + reply + "\"";
    return line + "}\n";
}

}  // namespace

TEST(SimReplay, RepliesAndIndicationsComeFromTheRecordedTrace) {
    ComScope com(COINIT_MULTITHREADED);
    ReplayFile file(
        "{\"t_us\":1000,\"event\":\"step\",\"step\":\"open.advise\",\"result\":\"0x00000000\"}\n"
        "{\"t_us\":1000,\"event\":\"wire.indication\",\"resource\":\"0x6\",\"message_type\":\"0xFE\","
        "\"body\":\"00 01 00 01 00 08 00 00 00 01\"}\n" +
        Send(2000, kRequest402, "0x00000000", "00 01 00 02 00 08 05 07 00 00") +
        "{\"t_us\":2500,\"event\":\"wire.indication\",\"resource\":\"0x4\",\"message_type\":\"0xFE\","
        "\"body\":\"00 01 00 03 00 08 00 02 00 00\"}\n" +
        Send(3000, kRequest402, "0x80043606", nullptr) + "{\"t_us\":3000,\"event\":\"wire.service_event\"}\n");
    Chain chain;
    ASSERT_EQ(S_OK, OpenChain(kLibraryContext, &chain));
    ASSERT_EQ(S_OK, chain.control->Reset());  // reads the script

    RecordingSink sink;
    sink.Expect(1);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, AdviseSink(chain.service.Get(), &sink, &cookie));
    ASSERT_TRUE(sink.Wait());  // the indication recorded before the first send
    std::vector<Received> leading = sink.Take();
    ASSERT_EQ(1u, leading.size());
    EXPECT_EQ(0x06, leading[0].resource);
    EXPECT_EQ("00 01 00 01 00 08 00 00 00 01", ToHex(leading[0].body));

    sink.Expect(1);
    std::vector<uint8_t> reply;
    EXPECT_EQ(S_OK, SendBytes(chain.service.Get(), 0x04, 2, 3, Hex(kRequest402), &reply));
    EXPECT_EQ("00 01 00 02 00 08 05 07 00 00", ToHex(reply));  // the model would answer 05 01
    ASSERT_TRUE(sink.Wait());
    std::vector<Received> after = sink.Take();
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(0x04, after[0].resource);
    EXPECT_EQ(0xFE, after[0].messageType);

    sink.Expect(1);
    EXPECT_EQ(static_cast<HRESULT>(0x80043606), SendBytes(chain.service.Get(), 0x04, 2, 3, Hex(kRequest402), &reply));
    ASSERT_TRUE(sink.Wait());
    std::vector<Received> event = sink.Take();
    ASSERT_EQ(1u, event.size());
    EXPECT_TRUE(event[0].serviceEvent);

    // Both recorded sends are used up; another request was never recorded.
    EXPECT_EQ(static_cast<HRESULT>(0x80043604), SendBytes(chain.service.Get(), 0x04, 2, 3, Hex(kRequest402), &reply));
    EXPECT_EQ(static_cast<HRESULT>(0x80043604),
              SendBytes(chain.service.Get(), 0x04, 4, 5, Hex("00 01 00 00 00 08 01 00 00 00"), &reply));
    EXPECT_EQ(S_OK, UnadviseSink(chain.service.Get(), cookie));
}

TEST(SimReplay, ATraceThatDoesNotParsePlaysNothing) {
    ComScope com(COINIT_MULTITHREADED);
    for (const char *text : {"not a trace\n", "{\"event\":\"call\",\"call\":\"BRIMAPI_Initialize\"}\n",
                             "{\"event\":\"wire.send\",\"request\":\"zz\"}\n"}) {
        SCOPED_TRACE(text);
        ReplayFile file(text);
        Chain chain;
        ASSERT_EQ(S_OK, OpenChain(kLibraryContext, &chain));
        ASSERT_EQ(S_OK, chain.control->Reset());
        std::vector<uint8_t> reply;
        EXPECT_EQ(S_OK, SendBytes(chain.service.Get(), 0x04, 2, 3, Hex(kRequest402), &reply));
        EXPECT_EQ("00 01 00 02 00 08 05 01 00 00", ToHex(reply));  // the device model's answer
    }
    Chain chain;
    ASSERT_EQ(S_OK, OpenChain(kLibraryContext, &chain));
    EXPECT_EQ(S_OK, chain.control->Reset());
}
