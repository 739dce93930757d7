/*
 * Tests the PEAK USB CAN-FD driver against a scripted USB layer. PeakRig lists two adapters, and
 * each test opens one of them by selector. The assertions then read back the control transfers,
 * bulk writes and events the driver produced. Received traffic is built by hand from canRecord and
 * shortRecord byte images and handed to the driver through deliver; receive and busHealth then
 * show how each record was decoded. commandsOf turns the command endpoint's writes into short
 * opcode strings, so a whole open or close sequence can be compared in one expectation, while
 * calculateBitTiming is checked on its own as a static function.
 */
#include <gtest/gtest.h>

#include <libusb.h>

#include <chrono>
#include <string>
#include <vector>

#include "devices/DesktopCanFactory.h"
#include "devices/UsbTestSupport.h"
#include "devices/peak/PeakUsbFdDevice.h"
#include "support/TestHelpers.h"

using namespace std::chrono_literals;
using karv::CANFrame;
using karv::desktop::CanOpenOptions;
using karv::desktop::CanSelfTestMode;
using karv::desktop::PeakUsbFdDevice;
using karv::testing::ScriptedUsb;
using karv::testing::UsbScript;

namespace {

// Builds one enumeration entry with vendor id 0x0C72, the value the driver's "No USB device
// matching" message also names. The location id is the address added to 0x01100000, so address 7
// gives 0x01100007.
karv::desktop::UsbDeviceInfo peak(uint16_t pid, uint32_t address, std::string serial = "PK") {
    karv::desktop::UsbDeviceInfo d;
    d.vendorId = 0x0C72;
    d.productId = pid;
    d.address = address;
    d.serial = std::move(serial);
    d.locationId = 0x01100000 + address;
    return d;
}

using karv::testing::errorOf;

// A CAN frame record as the adapter sends it.
std::vector<uint8_t> canRecord(uint32_t id, std::vector<uint8_t> data, uint16_t flags = 0, uint8_t channel = 0,
                               uint32_t low = 0, uint32_t high = 0, int code = -1) {
    // The record length is a 28-byte header plus the payload, rounded up to a multiple of 4. Three
    // data bytes give (28 + 3 + 3) / 4 * 4 = 32, twelve give 40, and none gives 28.
    const size_t size = (28 + data.size() + 3) / 4 * 4;
    std::vector<uint8_t> r(size, 0);
    // The first two bytes hold that length little-endian; SizeWordsAndTimestamps shows the driver
    // stepping through a buffer by this word.
    r[0] = static_cast<uint8_t>(size);
    r[1] = static_cast<uint8_t>(size >> 8);
    r[2] = 0x01;
    // low and high are the two halves of the timestamp, little-endian at offsets 4 and 8. A
    // nonzero high gives the 64-bit times used in SizeWordsAndTimestamps.
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(low >> (8 * i));
    for (int i = 0; i < 4; ++i) r[8 + i] = static_cast<uint8_t>(high >> (8 * i));
    // The low nibble is the channel and the high nibble the length code, which defaults to the
    // payload size. code overrides it: remote frames use code 4 with no data, and the FD record
    // with 12 bytes uses code 9.
    r[20] = static_cast<uint8_t>((channel & 0x0F) | ((code >= 0 ? code : int(data.size())) << 4));
    // Flags sit little-endian at offset 22. ReceivedRecords uses 0x01 for remote, 0x02 extended,
    // 0x04 looped back, 0x10 FD and 0x80 self-received.
    r[22] = static_cast<uint8_t>(flags);
    r[23] = static_cast<uint8_t>(flags >> 8);
    // The identifier goes little-endian at offset 24, and the payload follows it from offset 28.
    for (int i = 0; i < 4; ++i) r[24 + i] = static_cast<uint8_t>(id >> (8 * i));
    std::copy(data.begin(), data.end(), r.begin() + 28);
    return r;
}

// Builds a 16-byte status record: length 16, the record type little-endian at offset 2, a status
// byte at offset 12, and the values named tx and rx at offsets 14 and 15.
std::vector<uint8_t> shortRecord(uint16_t type, uint8_t byte12, uint8_t tx = 0, uint8_t rx = 0) {
    std::vector<uint8_t> r(16, 0);
    r[0] = 16;
    r[2] = static_cast<uint8_t>(type);
    r[3] = static_cast<uint8_t>(type >> 8);
    r[12] = byte12;
    r[14] = tx;
    r[15] = rx;
    return r;
}

// Two adapters on the scripted bus: product 0x0012 at address 7 and product 0x0011 at address 3,
// selected as peak_usb_fd:12:0:7:0 and peak_usb_fd:11:0:3:<channel>.
struct PeakRig {
    ScriptedUsb usb;
    // Declared after usb so the reference binds only once usb has created its script.
    UsbScript& s = *usb.script;
    PeakRig() { s.devices = {peak(0x0012, 7), peak(0x0011, 3)}; }
};

// The opcodes of the commands written, in order (the filter table as "filters").
std::vector<std::string> commandsOf(UsbScript& s) {
    std::vector<std::string> out;
    for (const auto& b : s.bulkLog()) {
        // Only writes to endpoint 0x01 are commands; frame writes go to other endpoints such as
        // 0x02.
        if (b.endpoint != 0x01) continue;
        // A 16-byte write is one command. The opcode is the low 10 bits of the little-endian first
        // word, and the suffix is the top nibble of byte 1, so bytes 0x86 0x10 print as 086/1.
        if (b.bytes.size() == 16) {
            char t[16];
            snprintf(t, sizeof t, "%03x/%u", (b.bytes[0] | (b.bytes[1] << 8)) & 0x3FF, b.bytes[1] >> 4);
            out.push_back(t);
        } else {
            // Any other length is part of the filter table, printed with its size.
            out.push_back("filters " + std::to_string(b.bytes.size()));
        }
    }
    return out;
}

}  // namespace

// Timings are checked against an 80 MHz clock: bit rate = 80 MHz / (brp × (1 + propSeg + phaseSeg1
// + phaseSeg2)).
TEST(PeakBitTiming, FiguresAndTheMend) {
    EXPECT_EQ(PeakUsbFdDevice::calculateBitTiming(500000, false), (PeakUsbFdDevice::Timing{17, 17, 5, 2, 4}));
    EXPECT_EQ(PeakUsbFdDevice::calculateBitTiming(2000000, true), (PeakUsbFdDevice::Timing{7, 7, 5, 2, 2}));
    // A bit rate of zero yields no timing.
    EXPECT_FALSE(PeakUsbFdDevice::calculateBitTiming(0, false).has_value());
    // 80 MHz / 3 Mbit/s is 26.67 quanta, so no exact timing exists; only the segment minimums are
    // checked.
    const auto t3m = PeakUsbFdDevice::calculateBitTiming(3000000, true);
    ASSERT_TRUE(t3m.has_value());
    EXPECT_GE(t3m->phaseSeg2, 1u);
    EXPECT_GE(t3m->propSeg + t3m->phaseSeg1, 1u);
    for (uint32_t rate : {125000u, 250000u, 1000000u}) {
        const auto t = PeakUsbFdDevice::calculateBitTiming(rate, false);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(80000000u / (t->brp * (1 + t->propSeg + t->phaseSeg1 + t->phaseSeg2)), rate);
    }
}

TEST(PeakUsbFdDevice, OpenSequence) {
    PeakRig rig;
    // Firmware info reply. Bytes 28 to 32 carry endpoint numbers, and the pump then reads from the
    // one in byte 32 (0x82), as checked below.
    std::vector<uint8_t> info(36, 0);
    info[2] = 2;
    info[28] = 0x01;
    info[29] = 0x81;
    info[30] = 0x02;
    info[31] = 0x03;
    info[32] = 0x82;
    rig.s.answer(0, info);
    PeakUsbFdDevice d;
    CanOpenOptions o;
    o.fd = true;
    // The selector fields are the product id in hex, then bus, address and channel: here 0x0011,
    // bus 0, address 3, channel 0.
    d.open("peak_usb_fd:11:0:3:0", o);
    EXPECT_TRUE(d.isOpen());
    EXPECT_EQ(rig.s.eventLog(), (std::vector<std::string>{"open 0c72:0011@3 0 seize", "pump 2048"}));
    EXPECT_EQ(rig.s.pumpEndpoint, 0x82);
    const auto controls = rig.s.controlLog();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].what, "PEAK read firmware info");
    // The second control transfer carries 1 in byte 1 on open and 0 on close.
    EXPECT_EQ(controls[1].out[1], 1);
    // The filter table goes out as eight 64-byte writes between the timing commands and the
    // closing start commands.
    EXPECT_EQ(commandsOf(rig.s),
              (std::vector<std::string>{"080/0", "001/0", "080/0", "086/0", "086/1", "001/0", "080/0", "004/0", "005/0",
                                        "filters 64", "filters 64", "filters 64", "filters 64", "filters 64",
                                        "filters 64", "filters 64", "filters 64", "00b/0", "086/0", "00a/0", "00b/0",
                                        "002/0", "009/0"}));
    // b[7] is the eighth write, the 004/0 command. Its bytes give sjw 2, phaseSeg2 5, propSeg +
    // phaseSeg1 34 and brp 4, so 80 MHz / (4 × (1 + 34 + 5)) = 500 kbit/s.
    const auto b = rig.s.bulkLog();
    // Nominal timing at 500 kbit/s: 96, sjw-1, ph2-1, prop+ph1-1, brp-1.
    EXPECT_EQ(std::vector<uint8_t>(b[7].bytes.begin() + 2, b[7].bytes.begin() + 8),
              (std::vector<uint8_t>{96, 1, 4, 33, 3, 0}));
    EXPECT_EQ(std::vector<uint8_t>(b[7].bytes.begin() + 8, b[7].bytes.end()), std::vector<uint8_t>(8, 0xFF));
    // Right after open the state is error-active and the counters read zero, while ack errors are
    // not reported at all.
    const auto h = d.busHealth();
    EXPECT_EQ(h.state, karv::CANBusState::errorActive);
    EXPECT_EQ(h.txErrorCounter, std::optional<uint32_t>(0));
    EXPECT_EQ(h.errorFrames, std::optional<uint64_t>(0));
    EXPECT_FALSE(h.ackErrors.has_value());
    // Logs are cleared so only the close sequence is compared.
    rig.s.clearLogs();
    d.close();
    EXPECT_EQ(commandsOf(rig.s), (std::vector<std::string>{"086/0", "001/0"}));
    EXPECT_EQ(rig.s.controlLog().back().out[1], 0);
    EXPECT_EQ(d.busHealth().state, karv::CANBusState::stopped);
}

TEST(PeakUsbFdDevice, FilterTableInOneTransferOnAHighSpeedAdapter) {
    PeakRig rig;
    // With a 512-byte packet size on the command endpoint, the whole filter table fits in one
    // transfer instead of eight 64-byte ones.
    rig.s.packetSizes[0x01] = 512;
    PeakUsbFdDevice d;
    d.open("peak_usb_fd:12:0:7:0", CanOpenOptions{});
    int filters = 0;
    for (const auto& c : commandsOf(rig.s)) filters += c == "filters 512";
    EXPECT_EQ(filters, 1);
    d.send(CANFrame::classic(0x7E0, {1, 2}));
    const auto b = rig.s.bulkLog().back();
    EXPECT_EQ(b.endpoint, 0x02);  // defaults without firmware info
    // The classic frame record is 24 bytes: a 20-byte header with the identifier at offset 16,
    // then 2 data bytes, rounded to 4. The transfer pads it to the 512-byte packet size.
    ASSERT_EQ(b.bytes.size(), 512u);
    EXPECT_EQ(b.bytes[0], 24);
    EXPECT_EQ(b.bytes[3], 0x10);
    EXPECT_EQ(b.bytes[12], 0x20);
    EXPECT_EQ(b.bytes[16], 0xE0);
    EXPECT_EQ(b.bytes[20], 1);
}

TEST(PeakUsbFdDevice, SelectorErrors) {
    PeakRig rig;
    // Product 0x0012 accepts only channel 0, and product 0x0011 accepts channels 0 and 1, matching
    // the two entries enumerate lists for it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"peak_usb_fd:12:0:7", "PEAK selector must be peak_usb_fd:<pid>:<bus>:<addr>:<channel>"},
        {"peak_usb_fd:12:x:7:0", "Invalid PEAK selector field"},
        {"peak_usb_fd:13:0:7:0", "Unsupported PEAK USB product id"},
        {"peak_usb_fd:12:0:7:1", "Unsupported PEAK CAN channel"},
        {"peak_usb_fd:11:0:3:2", "Unsupported PEAK CAN channel"},
        {"peak_usb_fd:12:0:9:0", "No USB device matching 0x0C72:0x0012 address 9"},
    };
    for (const auto& [sel, text] : cases) {
        PeakUsbFdDevice d;
        EXPECT_EQ(errorOf([&d, &selector = sel] { d.open(selector, CanOpenOptions{}); }), text) << sel;
    }
    CanOpenOptions loop;
    loop.selfTest = CanSelfTestMode::controllerLoopback;
    PeakUsbFdDevice d;
    EXPECT_EQ(errorOf([&] { d.open("peak_usb_fd:12:0:7:0", loop); }), "CAN controller loopback is not supported by this adapter");
    // With bulk writes failing, open fails on its first command write and reports the libusb error
    // name.
    rig.s.failBulk = LIBUSB_ERROR_PIPE;
    EXPECT_EQ(errorOf([&] { d.open("peak_usb_fd:12:0:7:0", CanOpenOptions{}); }),
              "PEAK command write: libusb error LIBUSB_ERROR_PIPE");
}

TEST(PeakUsbFdDevice, ReceivedRecords) {
    PeakRig rig;
    PeakUsbFdDevice d;
    d.open("peak_usb_fd:12:0:7:0", CanOpenOptions{});
    std::vector<uint8_t> s;
    const auto add = [&](const std::vector<uint8_t>& r) { s.insert(s.end(), r.begin(), r.end()); };
    add(canRecord(0x7E8, {1, 2, 3}, 0, 0, 1000));
    add(canRecord(0x7E8, {9}, 0x80, 0, 1001));          // self-received: dropped
    add(canRecord(0x7E8, {9}, 0x04, 0, 1002));          // looped back: dropped
    add(canRecord(0x7E8, {9}, 0, 1, 1003));             // other channel
    add(canRecord(0x18DAF110, {4}, 0x02, 0, 1004));
    add(canRecord(0x123, {}, 0x01, 0, 1005, 0, 4));     // remote request of 4
    add(canRecord(0x200, std::vector<uint8_t>(12, 5), 0x10, 0, 1006, 0, 9));
    add(shortRecord(0x0002, 0x00, 100, 3));             // bit error
    add(shortRecord(0x0002, 0x40, 101, 4));             // counter decrement
    add(shortRecord(0x0003, 0x80));                     // bus-off
    add(shortRecord(0x0003, 0x80));                     // still bus-off
    add(shortRecord(0x0003, 0x10 | 0x20));              // barrier: ignored
    add(shortRecord(0x0101, 0x00));                     // overrun
    add(shortRecord(0x0077, 0x00));                     // unknown type: skipped
    // Splitting at byte 50 cuts the second record, which spans bytes 32 to 63, so the decoder has
    // to carry the partial record into the next delivery.
    rig.s.deliver(std::vector<uint8_t>(s.begin(), s.begin() + 50));
    rig.s.deliver(std::vector<uint8_t>(s.begin() + 50, s.end()));
    std::vector<CANFrame> got;
    while (auto f = d.receive(50ms)) got.push_back(*f);
    // Of the seven CAN records, the self-received, looped-back and channel 1 ones are dropped,
    // leaving four frames.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].payload(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(got[0].timestampUs.has_value());
    EXPECT_TRUE(got[1].extended);
    EXPECT_EQ(got[1].id, 0x18DAF110u);
    EXPECT_EQ(got[2].length, 4);
    EXPECT_EQ(got[2].payload(), std::vector<uint8_t>(4, 0));
    EXPECT_TRUE(got[3].isFD);
    EXPECT_EQ(got[3].length, 12);
    // Timestamps are in microseconds: low words 1000 and 1006 give a difference of 6.
    EXPECT_EQ(*got[3].timestampUs - *got[0].timestampUs, 6u);
    const auto h = d.busHealth();
    // Only the bit error counts as an error frame and a protocol error. The two identical bus-off
    // records count as one bus-off event.
    EXPECT_EQ(h.errorFrames, std::optional<uint64_t>(1));
    EXPECT_EQ(h.protocolErrors, std::optional<uint64_t>(1));
    EXPECT_EQ(h.busOffEvents, std::optional<uint64_t>(1));
    EXPECT_EQ(h.rxOverruns, std::optional<uint64_t>(1));
    EXPECT_EQ(h.state, karv::CANBusState::busOff);
    EXPECT_FALSE(h.txErrorCounter.has_value());  // 101 contradicts bus-off
}

TEST(PeakUsbFdDevice, SizeWordsAndTimestamps) {
    PeakRig rig;
    PeakUsbFdDevice d;
    d.open("peak_usb_fd:12:0:7:0", CanOpenOptions{});
    // A size word of 3 skips one byte; the zero size word after it drops four and ends the pass.
    std::vector<uint8_t> s = {3, 0, 0, 0, 0};
    // A high word of 7 makes each timestamp a 64-bit value; the second record is 250 later in the
    // low word.
    const auto a = canRecord(0x100, {1}, 0, 0, 5, 7);  // 64-bit time
    const auto b = canRecord(0x100, {2}, 0, 0, 5 + 250, 7);
    s.insert(s.end(), a.begin(), a.end());
    s.insert(s.end(), b.begin(), b.end());
    s.insert(s.end(), {0, 0, 0, 0});  // size 0: four bytes dropped, the pass ends
    const auto c = canRecord(0x101, {3}, 0, 0, 9, 7);
    s.insert(s.end(), c.begin(), c.end());
    rig.s.deliver(s);
    std::vector<CANFrame> got;
    while (auto f = d.receive(50ms)) got.push_back(*f);
    // All three records arrive: after the zero size word ends one pass, the record behind it is
    // still decoded.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(*got[1].timestampUs - *got[0].timestampUs, 250u);
    EXPECT_EQ(got[2].id, 0x101u);
    // 32-bit counter across its wrap.
    PeakRig wrap;
    // A second rig and device, so frames go through wrap's script.
    PeakUsbFdDevice e;
    e.open("peak_usb_fd:12:0:7:0", CanOpenOptions{});
    auto w = canRecord(0x100, {1}, 0, 0, 0xFFFFFF00u);
    // 0xFFFFFF00 + 1500000 wraps past 2^32 to 1499744 in the low word, with high left at 0. The
    // difference of 1500000 holds only if the driver extends the 32-bit counter across the wrap.
    const auto w2 = canRecord(0x100, {2}, 0, 0, 0xFFFFFF00u + 1500000u);
    w.insert(w.end(), w2.begin(), w2.end());
    wrap.s.deliver(w);
    auto x = e.receive(50ms);
    auto y = e.receive(50ms);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(*y->timestampUs - *x->timestampUs, 1500000u);
}

TEST(PeakUsbFdDevice, TransmitEchoMode) {
    PeakRig rig;
    rig.s.packetSizes[0x01] = 512;
    PeakUsbFdDevice d;
    CanOpenOptions o;
    o.selfTest = CanSelfTestMode::txEcho;
    d.open("peak_usb_fd:12:0:7:0", o);
    d.send(CANFrame::classic(0x5A5, {1}));
    const auto tx = rig.s.bulkLog().back();
    EXPECT_EQ(tx.bytes[14], 0x84);
    // The ordinary frame 0x111 comes first, yet only the self-received echo (flag 0x80) is
    // returned. In txEcho mode plain received frames are dropped and echoes kept, the reverse of
    // ReceivedRecords.
    std::vector<uint8_t> s = canRecord(0x111, {1}, 0);
    const auto echo = canRecord(0x5A5, {1}, 0x80);
    s.insert(s.end(), echo.begin(), echo.end());
    rig.s.deliver(s);
    auto f = d.receive(50ms);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->id, 0x5A5u);
    EXPECT_FALSE(d.receive(10ms).has_value());
}

TEST(PeakUsbFdDevice, SendRefusals) {
    PeakRig rig;
    PeakUsbFdDevice d;
    EXPECT_EQ(errorOf([&] { d.send(CANFrame::classic(1, {})); }), "PEAK device is not open");
    d.open("peak_usb_fd:12:0:7:0", CanOpenOptions{});
    // The device was opened without fd, so FD frames are refused.
    EXPECT_EQ(errorOf([&] { d.send(CANFrame::fd(1, {1})); }), "PEAK device is not open in CAN-FD mode");
    CANFrame big = CANFrame::classic(1, {});
    big.length = 9;
    EXPECT_EQ(errorOf([&] { d.send(big); }), "PEAK classic frame payload exceeds 8 bytes");
    // A stopped read pump is reported by the next send, using the libusb transfer status name.
    rig.s.failPump(LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(errorOf([&] { d.send(CANFrame::classic(1, {})); }),
              "USB async read stopped: libusb error LIBUSB_TRANSFER_NO_DEVICE");
}

TEST(PeakUsbFdDevice, ThroughTheFactory) {
    PeakRig rig;
    rig.s.devices = {peak(0x0011, 3)};
    // With only one adapter present, the bare driver name resolves to its first channel.
    EXPECT_EQ(karv::desktop::resolveCanSelector("peak_usb_fd"), "peak_usb_fd:11:0:3:0");
    // enumerate lists one entry per channel, which gives two entries for product 0x0011.
    const auto list = PeakUsbFdDevice::enumerate();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].channel, 1);
}
