// The K-Line receive-stream parser as a table of buffers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/serialcan-tool/OpenPortKLineSession.h"

using karv::desktop::detail::tryParseKLineMessage;

namespace {

using Bytes = std::vector<uint8_t>;

// Each char converts to uint8_t modulo 256, so "\xC1" becomes 0xC1.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "ar" + channel + L + status + data, L counting the status and the data.
std::string record(char channel, uint8_t status, const Bytes& data) {
    std::string r = "ar";
    r.push_back(channel);
    // L is the data size plus one for the status byte. For example, record('4', 0, {0x83, 0xF1,
    // 0x10}) is "ar4", L = 4, status 0, then three data bytes: 8 bytes in all.
    r.push_back(static_cast<char>(data.size() + 1));
    r.push_back(static_cast<char>(status));
    r.append(data.begin(), data.end());
    return r;
}

struct Case {
    const char* name;
    std::string buffer;
    // nullopt means the call returned no message; an empty Bytes is a returned message with no
    // data.
    std::optional<Bytes> message;
    std::string left;  // the buffer after the call
};

}  // namespace

TEST(KLineParser, Table) {
    const std::string ours = record('4', 0x00, {0x83, 0xF1, 0x10});
    // The full record is 9 bytes. The first 7 keep the header, the status and two of the four data
    // bytes, so the parser must leave them in place and wait.
    const std::string partial = record('4', 0x00, {0x01, 0x02, 0x03, 0x04}).substr(0, 7);
    const std::vector<Case> cases = {
        {"text reply then record", "aro\r\n" + ours, Bytes{0x83, 0xF1, 0x10}, ""},
        {"text reply alone is dropped", "arf\r\n", std::nullopt, ""},
        {"other channel dropped, next returned", record('3', 0, {0x11, 0x22}) + ours, Bytes{0x83, 0xF1, 0x10}, ""},
        {"status 16 dropped, next returned", record('4', 0x10, {0x11}) + ours, Bytes{0x83, 0xF1, 0x10}, ""},
        {"status 15 kept", record('4', 0x0F, {0x11}), Bytes{0x11}, ""},
        {"only the first message is taken", ours + record('4', 0, {0x55}), Bytes{0x83, 0xF1, 0x10},
         record('4', 0, {0x55})},
        {"L = 1 is an empty message", record('4', 0, {}), Bytes{}, ""},
        {"partial record untouched", partial, std::nullopt, partial},
        {"four bytes not looked at", "xyz\n", std::nullopt, "xyz\n"},
        {"garbage without ar emptied", "hello world", std::nullopt, ""},
        {"lone a at the end emptied", "xxxxxa", std::nullopt, ""},
        {"garbage before ar skipped", "\x01\x02zz" + ours, Bytes{0x83, 0xF1, 0x10}, ""},
        {"L = 0 skips one byte", std::string("ar4\0\0", 5) + ours, Bytes{0x83, 0xF1, 0x10}, ""},
        {"text reply without its line end waits as a record", "aro\r\x01", std::nullopt, "aro\r\x01"},
    };
    // Each case parses a fresh buffer for channel '4' and checks both the returned message and
    // what is left, so consumption is checked as well as the result.
    for (const Case& c : cases) {
        Bytes buffer = bytesOf(c.buffer);
        const auto message = tryParseKLineMessage(buffer, '4');
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(buffer, bytesOf(c.left)) << c.name;
    }
}

// Six bytes reach the status and one data byte; they stay untouched. The appended rest completes
// the record, and it is then returned and removed.
TEST(KLineParser, PartialRecordCompletesLater) {
    const std::string full = record('4', 0, {0x01, 0x02, 0x03, 0x04});
    Bytes buffer = bytesOf(full.substr(0, 6));
    EXPECT_FALSE(tryParseKLineMessage(buffer, '4'));
    EXPECT_EQ(buffer.size(), 6u);
    buffer.insert(buffer.end(), full.begin() + 6, full.end());
    EXPECT_EQ(tryParseKLineMessage(buffer, '4'), (Bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_TRUE(buffer.empty());
}

// The error line, up to its line end, is removed before the throw, so the next call finds the
// record behind it.
TEST(KLineParser, AdapterErrorIsThrownAndConsumed) {
    Bytes buffer = bytesOf("are 17\r\n" + record('4', 0, {0x7F}));
    try {
        tryParseKLineMessage(buffer, '4');
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "OpenPort K-Line adapter error: are 17");
    }
    EXPECT_EQ(tryParseKLineMessage(buffer, '4'), Bytes{0x7F});
    EXPECT_TRUE(buffer.empty());
    // "are" alone is an error too.
    buffer = bytesOf("are\nxx");
    EXPECT_THROW(tryParseKLineMessage(buffer, '4'), std::runtime_error);
    EXPECT_EQ(buffer, bytesOf("xx"));
}
