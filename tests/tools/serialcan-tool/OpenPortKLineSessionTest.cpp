// The K-Line session on a socat pty pair against a scripted OpenPort 2.0.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/serialcan-tool/OpenPortKLineSession.h"
#include "tools/serialcan-tool/SerialCanTestSupport.h"
#include "support/TestHelpers.h"

using karv::desktop::OpenPortKLineOpenOptions;
using karv::desktop::OpenPortKLineSession;
using karv::testing::FakeOpenPort;
using karv::testing::klineOpenBytes;
using karv::testing::klineRecord;
using karv::testing::SocatPtyPair;
using namespace std::chrono_literals;

namespace {

using karv::testing::errorOf;

// Writes a record until the session reads it: bytes that arrive together with
// the open's last reply are discarded with it, so the first one may be lost.
std::optional<std::vector<uint8_t>> readSoon(OpenPortKLineSession& session, FakeOpenPort& fake,
                                              const std::string& record) {
    // At most 20 writes with 500 ms reads, about 10 s in all. Writing stops at the first
    // successful read, so no extra copies stay behind for later reads.
    for (int attempt = 0; attempt < 20; ++attempt) {
        fake.write(record);
        if (auto m = session.read(500ms)) return m;
    }
    return std::nullopt;
}

}  // namespace

// One pty pair and one fake serve every case, with the captured bytes cleared between them. The
// cases show the open line: a zero bitrate becomes 10400, channel values 0, 4 and 7 open channel
// 4, 3 opens channel 3, and a true third option puts 0 instead of 512 in the second field.
TEST(OpenPortKLineSession, OpenCommandsByOptions) {
    struct Case {
        OpenPortKLineOpenOptions options;
        std::string openLine;
        char channel;
    };
    const std::vector<Case> cases = {
        {{0, 0, false}, "ato4 512 10400 0", '4'},
        {{9600, 3, true}, "ato3 0 9600 0", '3'},
        {{10400, 4, false}, "ato4 512 10400 0", '4'},
        {{10400, 7, true}, "ato4 0 10400 0", '4'},
    };
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    for (const Case& c : cases) {
        OpenPortKLineSession session;
        session.open(pty.devicePath(), c.options);
        EXPECT_TRUE(session.isOpen());
        EXPECT_EQ(session.path(), pty.devicePath());
        EXPECT_EQ(fake.received(), klineOpenBytes(c.openLine, c.channel)) << c.openLine;
        fake.clearReceived();
        session.close();
        EXPECT_FALSE(session.isOpen());
        EXPECT_TRUE(session.path().empty());
        // waitFor, because the closing bytes pass through the pty after close returns.
        EXPECT_TRUE(fake.waitFor(std::string("atc") + c.channel + "\r\natz\r\n"));
        fake.clearReceived();
        // A second close on a closed session must not throw.
        session.close();  // safe when closed
    }
}

TEST(OpenPortKLineSession, WriteReadAndErrors) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    OpenPortKLineSession session;
    // Write and read on a session that was never opened throw the same text.
    EXPECT_EQ(errorOf([&] { session.write(nullptr, 0); }), "OpenPort K-Line session is not open");
    EXPECT_EQ(errorOf([&] { session.read(0ms); }), "OpenPort K-Line session is not open");
    session.open(pty.devicePath(), {});
    fake.clearReceived();

    // A zero-length write still sends a transmit line, "att" + channel + data length + " 0", with
    // no data after it.
    session.write(nullptr, 0);
    EXPECT_TRUE(fake.waitFor("att4 0 0\r\n"));
    // Null data with a non-zero length is refused.
    EXPECT_EQ(errorOf([&] { session.write(nullptr, 1); }), "OpenPort K-Line write data is null");
    const std::vector<uint8_t> request{0xC1, 0x33, 0xF1, 0x81, 0x66};
    session.write(request.data(), request.size());
    // Ten bytes of command line followed by the five raw data bytes: 15 bytes.
    EXPECT_TRUE(fake.waitFor(std::string("att4 5 0\r\n\xC1\x33\xF1\x81\x66", 15)));

    // Nothing waiting: a read without time returns at once.
    const auto start = std::chrono::steady_clock::now();
    // A zero wait only looks at what has already arrived, so an empty pipe must answer well under
    // 100 ms.
    EXPECT_FALSE(session.read(0ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

    EXPECT_EQ(readSoon(session, fake, klineRecord('4', 0, {0xAA})), std::vector<uint8_t>{0xAA});
    // A message of another channel, an error record, then an empty message.
    fake.write(klineRecord('3', 0, {0x01}) + klineRecord('4', 0x40, {0x02}) + klineRecord('4', 0, {}));
    EXPECT_EQ(session.read(5000ms), std::vector<uint8_t>{});
    // An error line fails one read; the session stays open and goes on behind it.
    fake.write("are 3\r\n" + klineRecord('4', 0, {0xC1, 0xEF, 0x8F}));
    std::string error;
    const auto end = std::chrono::steady_clock::now() + 5s;
    // A read may return nothing before the bytes arrive. If it returns a message before any error,
    // the loop breaks with `error` still empty and the check below fails.
    while (error.empty() && std::chrono::steady_clock::now() < end) {
        try {
            if (session.read(500ms)) break;
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    }
    EXPECT_EQ(error, "OpenPort K-Line adapter error: are 3");
    EXPECT_TRUE(session.isOpen());
    // The record behind the error line is still delivered, and nothing is left after it.
    EXPECT_EQ(session.read(5000ms), (std::vector<uint8_t>{0xC1, 0xEF, 0x8F}));
    EXPECT_FALSE(session.read(50ms));

    fake.clearReceived();
    session.close();
    EXPECT_TRUE(fake.waitFor("atc4\r\natz\r\n"));
    EXPECT_EQ(errorOf([&] { session.read(0ms); }), "OpenPort K-Line session is not open");
}

// Each case gets a fresh pty pair and fake, so leftovers of one failed open cannot reach the next.
// An unanswered command costs the session's wait of at least 1.9 s, while an error reply fails
// sooner. The message names the reply being awaited: ari after ati, aro after ata and ato4, arf
// after the filter command.
TEST(OpenPortKLineSession, SilentOrRefusingAdapterLeavesTheSessionClosed) {
    struct Case {
        const char* command;  // the command the fake leaves unanswered or refuses
        std::string reply;
        std::string error;
        bool timed;
    };
    const std::vector<Case> cases = {
        {"ati", "", "No OpenPort response while waiting for ari", true},
        {"ata", "", "No OpenPort response while waiting for aro", true},
        {"ato4", "are 1\r\n", "OpenPort reported an error while waiting for aro", false},
        {"atf4 1 0 1", "are 2\r\n", "OpenPort reported an error while waiting for arf", false},
    };
    for (const Case& c : cases) {
        SocatPtyPair pty;
        FakeOpenPort fake(pty.adapterPath());
        fake.setReply(c.command, c.reply);
        OpenPortKLineSession session;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(errorOf([&] { session.open(pty.devicePath(), {}); }), c.error) << c.command;
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.timed) {
            EXPECT_GE(took, 1900ms) << c.command;
        } else {
            EXPECT_LT(took, 1900ms) << c.command;
        }
        // A failed open leaves no path and no open channel, so write still reports the session as
        // not open.
        EXPECT_FALSE(session.isOpen());
        EXPECT_TRUE(session.path().empty());
        EXPECT_EQ(errorOf([&] { session.write(nullptr, 0); }), "OpenPort K-Line session is not open");
    }
}

// The filter line is 12 bytes and is followed by two zero bytes, 14 in all. After the refusal the
// session still sends atc4 and atz for the channel it had opened.
TEST(OpenPortKLineSession, FailedFilterClosesTheChannelItOpened) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    fake.setReply("atf4 1 0 1", "are 2\r\n");
    OpenPortKLineSession session;
    EXPECT_THROW(session.open(pty.devicePath(), {}), std::runtime_error);
    EXPECT_TRUE(fake.waitFor(std::string("atf4 1 0 1\r\n\0\0", 14) + "atc4\r\natz\r\n"));
}

// The first adapter receives the close of channel 3, and the second receives only its own open of
// channel 4.
TEST(OpenPortKLineSession, ReopenClosesTheEarlierChannel) {
    // Two adapters, so that the second open's flush cannot swallow what the
    // first port still had to send.
    SocatPtyPair first;
    SocatPtyPair second;
    FakeOpenPort fakeFirst(first.adapterPath());
    FakeOpenPort fakeSecond(second.adapterPath());
    OpenPortKLineSession session;
    session.open(first.devicePath(), {10400, 3, false});
    fakeFirst.clearReceived();
    session.open(second.devicePath(), {10400, 4, false});
    EXPECT_TRUE(fakeFirst.waitFor("atc3\r\natz\r\n"));
    EXPECT_EQ(fakeSecond.received(), klineOpenBytes("ato4 512 10400 0"));
    EXPECT_EQ(session.path(), second.devicePath());
}

// pty outlives the block, so the fake and the session are destroyed before it.
TEST(OpenPortKLineSession, UnpluggedAdapter) {
    SocatPtyPair pty;
    std::string path;
    {
        FakeOpenPort fake(pty.adapterPath());
        OpenPortKLineSession session;
        session.open(pty.devicePath(), {});
        path = session.path();
        // With the pty pair gone, one of up to 50 reads of 100 ms must throw the disconnect error
        // naming the path.
        pty.kill();
        const std::string error = errorOf([&] {
            for (int i = 0; i < 50; ++i) session.read(100ms);
        });
        EXPECT_EQ(error, "OpenPort serial adapter disconnected: " + path);
        EXPECT_TRUE(session.isOpen());  // a failed read leaves the session open
    }
}
