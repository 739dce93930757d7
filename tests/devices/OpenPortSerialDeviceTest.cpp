/*
 * Drives OpenPortSerialDevice and OpenPortSerialTransport against a FakeOpenPort at the far end of
 * a socat pty pair. The tests check the exact command bytes written on open, send and close, which
 * incoming records are dropped or decoded, and how timeouts, error replies, unplugging and bad
 * paths are reported. Each test builds its own rig, so the socat process, the fake's reader thread
 * and the device all start and end inside that test. The enumeration test points the static sysfs
 * root at a temporary tree and sets it back to /sys at its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "devices/DeviceTestSupport.h"
#include "devices/OpenPortTestSupport.h"
#include "devices/openport/OpenPortSerialDevice.h"
#include "devices/openport/OpenPortSerialTransport.h"
#include "support/TestHelpers.h"

using namespace std::chrono_literals;
using karv::CANFrame;
using karv::desktop::CanOpenOptions;
using karv::desktop::CanSelfTestMode;
using karv::desktop::OpenPortSerialDevice;
using karv::desktop::OpenPortSerialTransport;
using karv::testing::FakeOpenPort;
using karv::testing::SocatPtyPair;

namespace {

// The text lines the driver sends first on every open, before the configuration below.
const std::string wakeUp = "\r\n\r\nati\r\nata\r\n";
// The eight trailing zero bytes are the binary mask and pattern that follow "atf5 1 0 4": the fake
// reads the last number, 4, as the length and waits for 2 * 4 = 8 bytes before it answers the
// filter line.
const std::string configure = std::string("ato5 2048 500000 0\r\nats5 23 87\r\nats5 24 1\r\natf5 1 0 4\r\n") +
                              std::string(8, '\0');

// Member order matters: pty is built first so that fake can open its adapter path, and device is
// destroyed first, while the fake can still take its close commands.
struct OpenPortRig {
    SocatPtyPair pty;
    // Held by pointer so that a test can destroy the fake early and leave the adapter side silent.
    std::unique_ptr<FakeOpenPort> fake = std::make_unique<FakeOpenPort>(pty.adapterPath());
    OpenPortSerialDevice device;
    std::string selector() const { return "openport:" + pty.devicePath(); }
    // Only the self-test mode is varied here; every other option keeps its default.
    void open(CanSelfTestMode mode = CanSelfTestMode::none) {
        CanOpenOptions o;
        o.selfTest = mode;
        device.open(selector(), o);
    }
};

using karv::testing::errorOf;

}  // namespace

TEST(OpenPortSerialDevice, OpenSendCloseBytes) {
    OpenPortRig rig;
    rig.open();
    EXPECT_TRUE(rig.device.isOpen());
    // Opening must be synchronous: by the time open() returns, the fake has already seen the whole
    // wake-up and configuration sequence.
    EXPECT_EQ(rig.fake->received(), wakeUp + configure);
    rig.fake->clearReceived();

    rig.device.send(CANFrame::classic(0x7E0, {2, 0x10, 3, 0, 0, 0, 0, 0}));
    // The size field 12 is 4 identifier bytes plus 8 data bytes, and the flags field is 0 for an
    // 11-bit identifier.
    const std::string standard = std::string("att5 12 0\r\n") + std::string("\x00\x00\x07\xE0", 4) +
                                 std::string("\x02\x10\x03\x00\x00\x00\x00\x00", 8);
    ASSERT_TRUE(rig.fake->waitFor(standard));
    rig.fake->clearReceived();
    // A 29-bit identifier changes the flags field of the att line to 256.
    rig.device.send(CANFrame::classic(0x18DA10F1, {1, 2, 3}));
    ASSERT_TRUE(rig.fake->waitFor(std::string("att5 7 256\r\n\x18\xDA\x10\xF1\x01\x02\x03", 15)));
    rig.fake->clearReceived();

    rig.device.close();
    EXPECT_FALSE(rig.device.isOpen());
    EXPECT_TRUE(rig.fake->waitFor("atc5\r\natz\r\n"));
    EXPECT_EQ(rig.fake->received(), "atc5\r\natz\r\n");
    rig.fake->clearReceived();
    // A second close on a closed device writes nothing; the sleep gives any stray bytes time to
    // reach the fake before the check.
    rig.device.close();  // closed: nothing sent
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.fake->received(), "");
}

TEST(OpenPortSerialDevice, TransmitEchoSessionSwitchesLoopbackOnAndOff) {
    OpenPortRig rig;
    rig.open(CanSelfTestMode::txEcho);
    // Transmit echo adds one setting after the configuration, and close turns it off again before
    // atc5 and atz.
    EXPECT_EQ(rig.fake->received(), wakeUp + configure + "ats5 3 1\r\n");
    rig.fake->clearReceived();
    rig.device.close();
    EXPECT_TRUE(rig.fake->waitFor("ats5 3 0\r\natc5\r\natz\r\n"));
}

TEST(OpenPortSerialDevice, RefusedCleanupStillCloses) {
    OpenPortRig rig;
    rig.open(CanSelfTestMode::txEcho);
    // A whole-line reply wins over the command default, so only this exact line is answered with
    // an error.
    rig.fake->setReply("ats5 3 0", "are 7\r\n");
    // The error from the cleanup step still reaches the caller, yet the device ends up closed and
    // the final atz is still sent.
    EXPECT_EQ(errorOf([&] { rig.device.close(); }), "OpenPort reported an error while waiting for aro");
    EXPECT_FALSE(rig.device.isOpen());
    EXPECT_TRUE(rig.fake->waitFor("atz\r\n"));
}

TEST(OpenPortSerialDevice, RefusesUnsupportedOptionsBeforeAnyCommand) {
    OpenPortRig rig;
    rig.open();
    rig.fake->clearReceived();
    CanOpenOptions fd;
    fd.fd = true;
    CanOpenOptions listen;
    listen.listenOnly = true;
    CanOpenOptions loop;
    loop.selfTest = CanSelfTestMode::controllerLoopback;
    // Each unsupported option is rejected before any byte is written, and the session that is
    // already open stays usable.
    EXPECT_EQ(errorOf([&] { rig.device.open(rig.selector(), fd); }), "OpenPort serial driver does not support CAN-FD mode");
    EXPECT_EQ(errorOf([&] { rig.device.open(rig.selector(), listen); }),
              "OpenPort serial driver does not support listen-only mode");
    EXPECT_EQ(errorOf([&] { rig.device.open(rig.selector(), loop); }),
              "CAN controller loopback is not supported by this adapter");
    EXPECT_TRUE(rig.device.isOpen());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.fake->received(), "");
    rig.device.send(CANFrame::classic(0x1, {}));
    EXPECT_TRUE(rig.fake->waitFor(std::string("att5 4 0\r\n\x00\x00\x00\x01", 14)));
}

TEST(OpenPortSerialDevice, SendRefusals) {
    OpenPortRig rig;
    EXPECT_EQ(errorOf([&] { rig.device.send(CANFrame::classic(0x1, {})); }), "OpenPort serial device is not open");
    EXPECT_EQ(errorOf([&] { rig.device.receive(1ms); }), "OpenPort serial device is not open");
    rig.open();
    EXPECT_EQ(errorOf([&] { rig.device.send(CANFrame::fd(0x1, {1})); }),
              "OpenPort serial driver does not support CAN-FD frames");
    CANFrame big = CANFrame::classic(0x1, {});
    // The length is set directly because CANFrame::classic would not build a frame longer than
    // eight bytes.
    big.length = 12;
    EXPECT_EQ(errorOf([&] { rig.device.send(big); }), "OpenPort classic frame payload exceeds 8 bytes");
}

TEST(OpenPortSerialDevice, ReceiveRecords) {
    OpenPortRig rig;
    rig.open();
    // Garbage, a late reply, a short record, another channel, an echo, then good records.
    std::string stream = "xyzaro\r\n";
    // The length byte 5 is below the 9 bytes of flags, stamp and identifier, so this record must
    // be skipped; the five 0x11 bytes fill out the length it claims.
    stream += FakeOpenPort::record('5', 0, 1, 0x7E8, {}, 5) + std::string(5, '\x11');  // L below 9
    stream += FakeOpenPort::record('6', 0, 1, 0x7E8, {1});                              // other channel
    // Flag 0x20 marks an echo and 0x10 an indication; neither is delivered in a plain session.
    stream += FakeOpenPort::record('5', 0x20, 1, 0x7E8, {2});                           // echo
    stream += FakeOpenPort::record('5', 0x10, 1, 0x7E8, {3});                           // indication
    // Length byte 20 covers 9 header bytes plus 11 data bytes; the frame is cut to 8 bytes, and
    // 0xFFFFF7E8 masked to 11 bits gives 0x7E8.
    stream += FakeOpenPort::record('5', 0, 100, 0xFFFFF7E8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 20);
    // Flag 0x02 marks an extended identifier, and 0xE0DA10F1 masked to 29 bits gives 0x00DA10F1.
    stream += FakeOpenPort::record('5', 0x02, 200, 0xE0DA10F1, {0xAA});
    // An adapter error line between records surfaces as an exception from one receive call, and
    // the record after it is still delivered by the next call.
    stream += "are 33\r\n";
    stream += FakeOpenPort::record('5', 0, 300, 0x123, {0x55});
    rig.fake->write(stream);

    auto f1 = rig.device.receive(2000ms);
    ASSERT_TRUE(f1.has_value());
    EXPECT_EQ(f1->id, 0x7E8u);  // masked to 11 bits
    EXPECT_FALSE(f1->extended);
    EXPECT_EQ(f1->length, 8);
    EXPECT_EQ(f1->payload(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(f1->timestampUs.has_value());
    auto f2 = rig.device.receive(2000ms);
    ASSERT_TRUE(f2.has_value());
    EXPECT_EQ(f2->id, 0x00DA10F1u);
    EXPECT_TRUE(f2->extended);
    EXPECT_FALSE(f2->isFD);
    EXPECT_EQ(errorOf([&] { rig.device.receive(2000ms); }), "OpenPort adapter error: are 33");
    auto f3 = rig.device.receive(2000ms);
    ASSERT_TRUE(f3.has_value());
    EXPECT_EQ(f3->id, 0x123u);
    // With the stream drained, receive returns an empty optional once its timeout runs out.
    EXPECT_FALSE(rig.device.receive(30ms).has_value());
}

TEST(OpenPortSerialDevice, EchoSessionDeliversOnlyEchoes) {
    OpenPortRig rig;
    rig.open(CanSelfTestMode::txEcho);
    // In an echo session the reverse holds: the plain record is dropped and only the one flagged
    // 0x20 is delivered.
    rig.fake->write(FakeOpenPort::record('5', 0, 1, 0x111, {1}) + FakeOpenPort::record('5', 0x20, 2, 0x222, {2}));
    auto f = rig.device.receive(2000ms);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->id, 0x222u);
}

TEST(OpenPortSerialDevice, TimestampsFollowTheAdapterClockAcrossItsWrap) {
    OpenPortRig rig;
    rig.open();
    const uint32_t first = 0xFFFFFF00u;
    // 0xFFFFFF00 + 1500000 passes 2^32, so the raw stamps decrease; the driver must carry the wrap
    // to keep the 1500000 µs gap.
    const uint32_t second = first + 1500000u;  // wraps
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    rig.fake->write(FakeOpenPort::record('5', 0, first, 0x100, {1}) + FakeOpenPort::record('5', 0, second, 0x100, {2}));
    auto a = rig.device.receive(2000ms);
    auto b = rig.device.receive(2000ms);
    ASSERT_TRUE(a && b);
    // The first stamp is anchored to the wall clock, so it cannot be earlier than the time taken
    // just before the write.
    EXPECT_GE(static_cast<int64_t>(*a->timestampUs), before);
    EXPECT_EQ(*b->timestampUs - *a->timestampUs, 1500000u);
}

// No FakeOpenPort is attached here, so nothing answers the ati line on the adapter side.
TEST(OpenPortSerialDevice, SilentAdapterTimesOutAndLeavesTheTransportClosed) {
    SocatPtyPair pty;
    OpenPortSerialTransport transport;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf([&] { transport.open("openport:" + pty.devicePath()); }),
              "No OpenPort response while waiting for ari");
    const auto took = std::chrono::steady_clock::now() - start;
    // The bounds bracket the transport's wait for the ari reply: it must not give up early and
    // must not hang.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5000ms);
    EXPECT_FALSE(transport.isOpen());
}

TEST(OpenPortSerialDevice, ErrorReplyFailsWithoutWaitingForTheDeadline) {
    OpenPortRig rig;
    rig.fake->setReply("ato5", "are 99\r\n");
    const auto start = std::chrono::steady_clock::now();
    // An "are" reply fails the wait at once instead of waiting out the timeout, which the 1.5 s
    // bound checks.
    EXPECT_EQ(errorOf([&] { rig.open(); }), "OpenPort reported an error while waiting for aro");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_FALSE(rig.device.isOpen());
    // A reply holding both the expected text and "are" succeeds.
    rig.fake->setReply("ato5", "aro are\r\n");
    rig.open();
    EXPECT_TRUE(rig.device.isOpen());
}

TEST(OpenPortSerialDevice, UnpluggedAdapterIsReportedDisconnected) {
    OpenPortRig rig;
    rig.open();
    // Destroying the fake and then killing socat closes the pty, so the device's reads begin to
    // fail.
    rig.fake.reset();
    rig.pty.kill();
    EXPECT_EQ(errorOf([&] {
                  // Up to 50 receive calls of 100 ms each give the driver time to notice the
                  // closed pty and throw.
                  for (int i = 0; i < 50; ++i) rig.device.receive(100ms);
              }),
              "OpenPort serial adapter disconnected: " + rig.pty.devicePath());
}

TEST(OpenPortSerialDevice, NonTerminalsAreRefusedAndLeftUnchanged) {
    char pattern[] = "/tmp/karv-openport-file-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "keep", 4), 4);
    ::close(fd);
    const std::string file = pattern;
    OpenPortSerialDevice device;
    // A regular file fails at tcgetattr, and the content check below shows the driver wrote
    // nothing to it first.
    EXPECT_EQ(errorOf([&] { device.open("openport:" + file, CanOpenOptions{}); }),
              "tcgetattr(" + file + "): Inappropriate ioctl for device");
    EXPECT_EQ(errorOf([&] { device.open("/dev/null", CanOpenOptions{}); }),
              "tcgetattr(/dev/null): Inappropriate ioctl for device");
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");
    unlink(file.c_str());
    // The bare name "3" is opened as given, not read as a device index.
    EXPECT_EQ(errorOf([&] { device.open("3", CanOpenOptions{}); }), "open(3): No such file or directory");
    EXPECT_FALSE(device.isOpen());
}

TEST(OpenPortSerialTransport, SelectorsAndEnumerationFromSysfs) {
    namespace fs = std::filesystem;
    karv::testing::TempDirForTest root;
    // Two OpenPorts and one other serial adapter.
    const auto addTty = [&](const std::string& name, const std::string& vid, const std::string& pid, int n) {
        // The fake sysfs tree follows the real layout: a USB device directory holding idVendor and
        // idProduct, an interface directory holding tty/NAME, and class/tty/NAME/device linking
        // back to that interface.
        const fs::path usbdev = root.path() / "devices" / ("usb" + std::to_string(n)) / "1-1";
        fs::create_directories(usbdev / "1-1:1.0" / "tty" / name);
        std::ofstream(usbdev / "idVendor") << vid << "\n";
        std::ofstream(usbdev / "idProduct") << pid << "\n";
        fs::create_directories(root.path() / "class" / "tty" / name);
        fs::create_directory_symlink(usbdev / "1-1:1.0", root.path() / "class" / "tty" / name / "device");
    };
    // ttyACM1 is added before ttyACM0, so the expected order below shows that enumeration sorts by
    // name rather than by discovery.
    addTty("ttyACM1", "0403", "cc4d", 1);
    addTty("ttyACM0", "0403", "cc4d", 2);
    // A different product identifier must be ignored, as must tty0 below, which has no device
    // link.
    addTty("ttyUSB0", "0403", "6001", 3);
    fs::create_directories(root.path() / "class" / "tty" / "tty0");  // no device
    OpenPortSerialTransport::setSysfsRoot(root.path().string());
    const auto found = OpenPortSerialTransport::enumerate();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, "/dev/ttyACM0");
    EXPECT_EQ(found[1].path, "/dev/ttyACM1");
    OpenPortSerialTransport t;
    // Index 5 with two detected devices is out of range.
    EXPECT_EQ(errorOf([&] { t.open("openport:5"); }), "Tactrix OpenPort index 5 is out of range; detected 2 device(s)");
    OpenPortSerialTransport::setSysfsRoot((root.path() / "nothing").string());
    EXPECT_TRUE(OpenPortSerialTransport::enumerate().empty());
    // With an empty tree, every bare or malformed openport selector reports that no device was
    // found.
    for (const std::string s : {"", "openport", "OPENPORT", "openport:", "openport2"}) {
        EXPECT_EQ(errorOf([&] { t.open(s); }), "No Tactrix OpenPort serial device found under /dev/ttyACM*") << s;
    }
    EXPECT_EQ(errorOf([&] { t.open("openport:0"); }), "Tactrix OpenPort index 0 is out of range; detected 0 device(s)");
    // A name that is not a path gets /dev/ put in front of it, with or without the openport:
    // prefix.
    EXPECT_EQ(errorOf([&] { t.open("cu.karvnothing"); }), "open(/dev/cu.karvnothing): No such file or directory");
    EXPECT_EQ(errorOf([&] { t.open("openport:cu.karvnothing"); }),
              "open(/dev/cu.karvnothing): No such file or directory");
    // The sysfs root is static, so it must be restored for the tests that run after this one.
    OpenPortSerialTransport::setSysfsRoot("/sys");
    // A zero-byte write returns without touching the port, even on a transport that was never
    // opened.
    EXPECT_NO_THROW(t.writeAll(nullptr, 0, 1ms));
}
