/*
 * Checks the CAN self-test: which modes each selector offers, and the report runCanSelfTest
 * returns with its state, counts, evidence, detail and cleanup result. The transmit-echo runs go
 * through a pseudo-terminal pair with a FakeOpenPort on the far end, whose onTransmit hook plays
 * the adapter. The tests then read back the command text the fake received to confirm the setup,
 * the frames sent and the cleanup sequence.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "devices/CanSelfTest.h"
#include "devices/OpenPortTestSupport.h"

using karv::desktop::canSelfTestModes;
using karv::desktop::runCanSelfTest;
using karv::testing::FakeOpenPort;
using karv::testing::SocatPtyPair;

namespace {

// Echoes transmitted frames as the adapter does in transmit-echo mode,
// except those whose index (counting from 0) is listed in `skip`.
void echoFrames(FakeOpenPort& fake, std::vector<int> skip = {}) {
    // Shared so that the copy of the lambda kept by the fake goes on counting across transmits;
    // the first frame gets index 0.
    auto count = std::make_shared<std::atomic<int>>(0);
    fake.onTransmit([skip, count](FakeOpenPort& f, const std::vector<uint8_t>& payload, int) {
        const int index = (*count)++;
        for (int s : skip)
            if (s == index) return;
        // The first four payload bytes are the CAN id, most significant byte first; the rest is
        // the frame data, echoed back unchanged.
        const uint32_t id = (uint32_t(payload[0]) << 24) | (uint32_t(payload[1]) << 16) | (uint32_t(payload[2]) << 8) |
                            payload[3];
        // Bus traffic of another node first: it must be skipped.
        f.write(FakeOpenPort::record('5', 0x20, 10, 0x5A5, {'C', 'A', 'N', 0, 0, 0, 0, 9}));
        // The echo proper, with the same id and data as sent. The frame before it has the same id
        // and also starts with CAN, but carries zero marker bytes and index 9, so the self-test
        // must compare the data, not just the id, to pass it over.
        f.write(FakeOpenPort::record('5', 0x20, 20, id, std::vector<uint8_t>(payload.begin() + 4, payload.end())));
    });
}

}  // namespace

TEST(CanSelfTest, ModesBySelector) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"gs_usb:1d50:606f:20", {"controller_loopback"}},
        {"toucan:0", {"controller_loopback"}},
        {"openport:/dev/cu.usbmodem1", {"tx_echo"}},
        {"/dev/cu.usbmodem1", {"tx_echo"}},
        {"peak_usb_fd:11:0:3:0", {"tx_echo"}},
        {"nodalink:10.0.0.1", {}},
        {"socketcan", {}},
        {"GS_USB:1d50:606f:20", {}},
        {"cu.usbmodem1", {}},
        {"gs_usb", {}},
    };
    for (const auto& [selector, modes] : cases) {
        const auto r = canSelfTestModes(selector);
        // Prefixes are case-sensitive, and neither a bare family name nor a path without /dev/
        // offers a mode; an empty mode list goes with state unsupported.
        EXPECT_EQ(r["state"], modes.empty() ? "unsupported" : "ready") << selector;
        EXPECT_EQ(r["modes"], nlohmann::json(modes)) << selector;
    }
}

TEST(CanSelfTest, ModeNotOfferedOpensNothing) {
    // gs_usb offers only controller_loopback, so tx_echo is refused before any port is opened:
    // sent stays 0 and detail is empty.
    const auto r = runCanSelfTest("gs_usb:1d50:606f:20", "tx_echo", 0);
    EXPECT_EQ(r["state"], "unsupported");
    EXPECT_EQ(r["sent"], 0);
    EXPECT_EQ(r["mode"], "tx_echo");
    EXPECT_EQ(r["evidence"], "echo");
    EXPECT_EQ(r["detail"], "");
}

TEST(CanSelfTest, AdapterThatCannotOpen) {
    // /dev/null opens but is no terminal, so tcgetattr fails and its errno text becomes the
    // detail; nothing was set up, so cleanup still counts as ok.
    const auto r = runCanSelfTest("openport:/dev/null", "tx_echo", 0);
    EXPECT_EQ(r["state"], "failed");
    EXPECT_EQ(r["detail"], "tcgetattr(/dev/null): Inappropriate ioctl for device");
    EXPECT_EQ(r["sent"], 0);
    EXPECT_EQ(r["cleanupOk"], true);
}

TEST(CanSelfTest, TransmitEchoPasses) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    echoFrames(fake);
    // The 250000 bitrate appears in the ato5 command checked below.
    const auto r = runCanSelfTest("openport:" + pty.devicePath(), "tx_echo", 250000);
    EXPECT_EQ(r["state"], "passed") << r.dump();
    EXPECT_EQ(r["sent"], 4);
    EXPECT_EQ(r["received"], 4);
    EXPECT_EQ(r["expected"], 4);
    EXPECT_EQ(r["evidence"], "echo");
    EXPECT_EQ(r["detail"], "");
    EXPECT_EQ(r["cleanupOk"], true);
    EXPECT_EQ(r["interface"], "openport:" + pty.devicePath());
    EXPECT_NE(fake.received().find("ato5 2048 250000 0\r\n"), std::string::npos);
    EXPECT_NE(fake.received().find("ats5 3 1\r\n"), std::string::npos);
    // The setup commands went out before the frames; the cleanup must arrive as ats5 3 0, atc5 and
    // atz back to back.
    EXPECT_TRUE(fake.waitFor("ats5 3 0\r\natc5\r\natz\r\n"));
    // The four frames carry "CAN", one marker and their index.
    const std::string rx = fake.received();
    size_t pos = 0;
    std::vector<std::string> frames;
    // Each transmit command is followed by 12 raw bytes, 4 of id and 8 of data; substr(pos + 11,
    // 12) skips the 11-character command text.
    while ((pos = rx.find("att5 12 0\r\n", pos)) != std::string::npos) {
        frames.push_back(rx.substr(pos + 11, 12));
        pos += 11;
    }
    ASSERT_EQ(frames.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        // Bytes 0 to 6 are id 0x000005A5 then CAN; bytes 7 to 10 are a marker equal in all four
        // frames; byte 11 is the frame index 0 to 3.
        EXPECT_EQ(frames[k].substr(0, 7), std::string("\x00\x00\x05\xA5" "CAN", 7));
        EXPECT_EQ(frames[k].substr(7, 4), frames[0].substr(7, 4));
        EXPECT_EQ(frames[k][11], static_cast<char>(k));
    }
}

TEST(CanSelfTest, MissingEchoFailsAndCloses) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    // Frame 0 is sent and echoed, frame 1 is sent and lost, and the run stops there with sent 2
    // and received 1 instead of sending all four.
    echoFrames(fake, {1});
    const auto r = runCanSelfTest("openport:" + pty.devicePath(), "tx_echo", 0);
    EXPECT_EQ(r["state"], "failed");
    EXPECT_EQ(r["sent"], 2);
    EXPECT_EQ(r["received"], 1);
    EXPECT_EQ(r["detail"], "No matching CAN loopback frame received before timeout");
    EXPECT_EQ(r["cleanupOk"], true);
    EXPECT_TRUE(fake.waitFor("atz\r\n"));
}

TEST(CanSelfTest, RefusedCleanupFailsAPassedTest) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    echoFrames(fake);
    // All four echoes arrive, but the adapter answers the first cleanup command with an error.
    fake.setReply("ats5 3 0", "are 1\r\n");
    const auto r = runCanSelfTest("openport:" + pty.devicePath(), "tx_echo", 0);
    EXPECT_EQ(r["state"], "failed");
    EXPECT_EQ(r["cleanupOk"], false);
    EXPECT_EQ(r["received"], 4);
    // The test's own detail is empty, so the cleanup message stands alone after the ' / '
    // separator.
    EXPECT_EQ(r["detail"], " / CAN test cleanup failed: OpenPort reported an error while waiting for aro");
}
