/*
 * Tests GsUsbDevice against the ScriptedUsb fake, covering bit-timing arithmetic, the control
 * transfers that open and close a device, refusals, bulk encoding of outgoing frames, parsing of
 * received records, bus health, enumeration and the desktop factory. Helpers build the 40-byte
 * bit-timing constants reply, device descriptions and received records. GsRig installs one device
 * and answers the constants request (request 4). describe flattens each logged control transfer
 * into a string, so a whole sequence can be compared with one expectation.
 */
#include <gtest/gtest.h>

#include <libusb.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "devices/DesktopCanFactory.h"
#include "devices/UsbTestSupport.h"
#include "devices/gsusb/GsUsbDevice.h"
#include "support/TestHelpers.h"

using namespace std::chrono_literals;
using karv::CANFrame;
using karv::desktop::CanOpenOptions;
using karv::desktop::CanSelfTestMode;
using karv::desktop::GsUsbDevice;
using karv::testing::le32s;
using karv::testing::ScriptedUsb;
using karv::testing::UsbScript;

namespace {

// A 48 MHz clock with tseg1 1–16, tseg2 1–8 and brp 1–1024; the feature word is the only part
// tests change.
GsUsbDevice::BtConst constants48(uint32_t feature = 0) {
    GsUsbDevice::BtConst c;
    c.feature = feature;
    c.fclkCan = 48000000;
    c.tseg1Min = 1;
    c.tseg1Max = 16;
    c.tseg2Min = 1;
    c.tseg2Max = 8;
    c.sjwMax = 4;
    c.brpMin = 1;
    c.brpMax = 1024;
    c.brpInc = 1;
    return c;
}

// Ten little-endian 32-bit words in field order, 40 bytes in all, which matches the 40-byte read
// of request 4.
std::vector<uint8_t> btConstBytes(const GsUsbDevice::BtConst& c) {
    return le32s({c.feature, c.fclkCan, c.tseg1Min, c.tseg1Max, c.tseg2Min, c.tseg2Max, c.sjwMax, c.brpMin, c.brpMax,
                  c.brpInc});
}

// When serial is empty, capabilityKey falls back to the location, as the enumeration test shows.
karv::desktop::UsbDeviceInfo device(uint16_t vid, uint16_t pid, uint32_t address, std::string serial = "GS1",
                                    uint32_t location = 0x01100000) {
    karv::desktop::UsbDeviceInfo d;
    d.vendorId = vid;
    d.productId = pid;
    d.address = address;
    d.serial = std::move(serial);
    d.locationId = location;
    return d;
}

// A received host frame (echo id 0xFFFFFFFF), classic or FD, optionally stamped.
std::vector<uint8_t> rxRecord(uint32_t canId, std::vector<uint8_t> data, bool fd = false, std::optional<uint32_t> stamp = {},
                              uint8_t flags = 0, uint32_t echo = 0xFFFFFFFF, int dlc = -1) {
    // Record layout: echo id and CAN id as 32-bit words, then dlc, a zero byte, flags (2 marks
    // FD), and a zero byte, giving a 12-byte header. A dlc of -1 uses the data size; explicit
    // codes cover FD lengths and remote frames.
    std::vector<uint8_t> r = le32s({echo, canId});
    r.push_back(static_cast<uint8_t>(dlc >= 0 ? dlc : data.size()));
    r.push_back(0);
    r.push_back(static_cast<uint8_t>(flags | (fd ? 2 : 0)));
    r.push_back(0);
    // Padding makes a record 20 bytes for classic or 76 for FD, plus 4 when stamped; a classic
    // stamped record is therefore 24.
    data.resize(fd ? 64 : 8, 0);
    r.insert(r.end(), data.begin(), data.end());
    if (stamp) {
        const auto s = le32s({*stamp});
        r.insert(r.end(), s.begin(), s.end());
    }
    return r;
}

struct GsRig {
    ScriptedUsb usb;
    UsbScript& s = *usb.script;
    // Default vid/pid 1d50:606f at address 7, which is what the selector "gs_usb:1d50:606f:7" used
    // throughout names.
    GsRig(uint32_t feature = 0, uint16_t vid = 0x1D50, uint16_t pid = 0x606F) {
        s.devices = {device(vid, pid, 7)};
        s.answer(4, btConstBytes(constants48(feature)));
    }
};

using karv::testing::errorOf;

std::string describe(const UsbScript::Control& c) {
    char b[64];
    // Prints type and value/index in hex and the rest in decimal. For example, "80 6 0200 0000 9
    // 50" is a standard GET_DESCRIPTOR read of the 9-byte configuration descriptor with a 50 ms
    // timeout.
    snprintf(b, sizeof b, "%02X %u %04X %04X %u %lld", c.type, c.request, c.value, c.index, c.length, c.timeoutMs);
    return b;
}

}  // namespace

TEST(GsUsbBitTiming, FiguresAndTheMend) {
    // Trace: with {6,7,2,2,6}, the bit has 1+6+7+2 = 16 quanta and brp is 6, so 48000000/(6·16) =
    // 500000. The 1 Mbit/s case has 1+2+3+2 = 8 quanta at brp 6.
    const auto t500 = GsUsbDevice::calculateBitTiming(constants48(), 500000);
    ASSERT_TRUE(t500.has_value());
    EXPECT_EQ(*t500, (GsUsbDevice::BitTiming{6, 7, 2, 2, 6}));
    const auto t1m = GsUsbDevice::calculateBitTiming(constants48(), 1000000);
    ASSERT_TRUE(t1m.has_value());
    EXPECT_EQ(*t1m, (GsUsbDevice::BitTiming{2, 3, 2, 2, 6}));
    EXPECT_FALSE(GsUsbDevice::calculateBitTiming(constants48(), 0).has_value());
    auto noClock = constants48();
    noClock.fclkCan = 0;
    EXPECT_FALSE(GsUsbDevice::calculateBitTiming(noClock, 500000).has_value());
    // Other clocks hit the bitrate exactly.
    for (uint32_t clock : {80000000u, 40000000u, 16000000u}) {
        auto c = constants48();
        c.fclkCan = clock;
        // The tseg limits are widened so that every listed clock can reach every listed rate.
        c.tseg1Max = 64;
        c.tseg2Max = 16;
        for (uint32_t rate : {125000u, 250000u, 500000u, 1000000u}) {
            const auto t = GsUsbDevice::calculateBitTiming(c, rate);
            ASSERT_TRUE(t.has_value()) << clock << " " << rate;
            const uint32_t n = 1 + t->propSeg + t->phaseSeg1 + t->phaseSeg2;
            EXPECT_EQ(clock / (t->brp * n), rate) << clock << " " << rate;
            EXPECT_GE(t->phaseSeg2, 1u);
            EXPECT_GE(t->phaseSeg1, 1u);
        }
    }
    // Only a tseg whose sample point lies above the nominal one: no timing
    // rather than tseg1 = tseg2 = 0.
    auto late = constants48();
    // With both segments pinned, each bit has 1+16+1 = 18 quanta and samples at 17 of 18.
    late.tseg1Min = late.tseg1Max = 16;
    late.tseg2Min = late.tseg2Max = 1;
    EXPECT_FALSE(GsUsbDevice::calculateBitTiming(late, 500000).has_value());
    // Increment rounding.
    auto inc = constants48();
    // brpInc 4 must round the prescaler to a multiple of 4.
    inc.brpInc = 4;
    const auto ti = GsUsbDevice::calculateBitTiming(inc, 500000);
    ASSERT_TRUE(ti.has_value());
    EXPECT_EQ(ti->brp % 4, 0u);
}

TEST(GsUsbBitTiming, FdFallbackConstants) {
    GsUsbDevice::BtConst c{};
    c.tseg1Min = 0;
    c.tseg1Max = 200;
    c.tseg2Min = 0;
    c.tseg2Max = 0;
    c.sjwMax = 40;
    c.brpMin = 0;
    c.brpMax = 1024;
    c.brpInc = 7;
    // Expected clamps: zero minimums become 1, tseg1Max 200 becomes 32, tseg2Max 0 becomes 1,
    // sjwMax 40 becomes 16, brpMax 1024 becomes 32, and brpInc 7 becomes 1.
    const auto f = GsUsbDevice::fdFallbackBtConst(c);
    EXPECT_EQ(f.tseg1Min, 1u);
    EXPECT_EQ(f.tseg1Max, 32u);
    EXPECT_EQ(f.tseg2Min, 1u);
    EXPECT_EQ(f.tseg2Max, 1u);
    EXPECT_EQ(f.sjwMax, 16u);
    EXPECT_EQ(f.brpMin, 1u);
    EXPECT_EQ(f.brpMax, 32u);
    EXPECT_EQ(f.brpInc, 1u);
}

TEST(GsUsbDevice, OpenSequenceOfAFeaturelessClassicAdapter) {
    GsRig rig;
    GsUsbDevice d;
    // Default options with feature word 0.
    d.open("gs_usb:1d50:606f:7", CanOpenOptions{});
    EXPECT_TRUE(d.isOpen());
    const auto c = rig.s.controlLog();
    std::vector<std::string> got;
    for (const auto& x : c) got.push_back(describe(x));
    EXPECT_EQ(got, (std::vector<std::string>{"41 0 0001 0000 4 1000", "41 2 0000 0000 8 1000", "C1 4 0000 0000 40 1000",
                                             "80 6 0200 0000 9 50", "41 1 0000 0000 20 1000", "41 2 0000 0000 8 1000"}));
    // Writes of request 2 carry {0,0} first and {1,0} last; request 1 carries the five timing
    // words traced above.
    EXPECT_EQ(c[0].out, le32s({0x0000BEEF}));
    EXPECT_EQ(c[1].out, le32s({0, 0}));
    EXPECT_EQ(c[4].out, le32s({6, 7, 2, 2, 6}));
    EXPECT_EQ(c[5].out, le32s({1, 0}));
    EXPECT_EQ(c[0].what, "gs_usb control write");
    EXPECT_EQ(c[2].what, "gs_usb control read");
    // The open seizes the device; enumeration probes open it with "share" instead.
    EXPECT_EQ(rig.s.eventLog(), (std::vector<std::string>{"open 1d50:606f@7 -1 seize", "pump 64"}));
    const auto h = d.busHealth();
    EXPECT_TRUE(h.supported);
    EXPECT_FALSE(h.errorFrames.has_value());  // no bus-error reporting
    rig.s.clearLogs();
    // Closing sends exactly one control transfer, request 2 with {0,0}, and health then reports
    // stopped.
    d.close();
    EXPECT_FALSE(d.isOpen());
    ASSERT_EQ(rig.s.controlLog().size(), 1u);
    EXPECT_EQ(rig.s.controlLog()[0].out, le32s({0, 0}));
    EXPECT_EQ(d.busHealth().state, karv::CANBusState::stopped);
}

TEST(GsUsbDevice, OpenSequenceWithFeatures) {
    // Each feature bit enables steps that the featureless sequence lacks: requests 12, 7, 11, 10
    // and 14.
    const uint32_t features = (1u << 0) | (1u << 4) | (1u << 5) | (1u << 8) | (1u << 10) | (1u << 11) | (1u << 12) |
                              (1u << 13);
    for (bool extendedRead : {true, false}) {
        GsRig rig(features);
        // Configuration descriptor naming string 4, which holds the firmware build with the counter quirk.
        rig.s.answer(6, {9, 2, 0, 0, 1, 1, 4, 0x80, 50});
        const std::string fw = "fw_8d3e7fa_2023-07-20";
        // String descriptor: a length byte of 2 + 2·chars, type 3, then each character as
        // UTF-16LE.
        std::vector<uint8_t> str{static_cast<uint8_t>(2 + 2 * fw.size()), 3};
        for (char ch : fw) {
            str.push_back(static_cast<uint8_t>(ch));
            str.push_back(0);
        }
        // Value 0x0304 asks for string 4, the index the configuration descriptor above names;
        // language id 0x0409 is in the logged index.
        rig.s.answerValue(6, 0x0304, str);
        auto ext = btConstBytes(constants48(features));
        // Eight further words bring the extended constants reply to 40 + 32 = 72 bytes.
        const auto data = le32s({1, 16, 1, 8, 4, 1, 32, 0});
        ext.insert(ext.end(), data.begin(), data.end());
        if (extendedRead) {
            rig.s.answer(11, ext);
        } else {
            // The expected sequence is the same in both passes: a refused request 11 is logged but
            // does not stop the open.
            rig.s.fail(0xC1, 11, LIBUSB_ERROR_PIPE);
        }
        // The state reply {0,3,5} is expected to give errorActive with rx counter 3 and tx counter
        // 5.
        rig.s.answer(14, le32s({0, 3, 5}));
        GsUsbDevice d;
        CanOpenOptions o;
        o.fd = true;
        o.termination = true;
        // Bitrates of 0 still produce a data-phase timing, which is checked to be exactly 2
        // Mbit/s.
        o.bitrate = 0;
        o.dataBitrate = 0;
        d.open("gs_usb:1d50:606f:7", o);
        EXPECT_TRUE(d.firmwareCounterQuirk());
        const auto c = rig.s.controlLog();
        std::vector<std::string> got;
        for (const auto& x : c) got.push_back(describe(x));
        EXPECT_EQ(got, (std::vector<std::string>{
                           "41 0 0001 0000 4 1000", "41 2 0000 0000 8 1000", "C1 4 0000 0000 40 1000",
                           "80 6 0200 0000 9 50", "80 6 0304 0409 255 50", "41 1 0000 0000 20 1000",
                           "41 12 0000 0000 4 1000", "41 7 0000 0000 4 1000", "C1 11 0000 0000 72 1000",
                           "41 10 0000 0000 20 1000", "41 2 0000 0000 8 1000", "C1 14 0000 0000 12 50"}))
            << extendedRead;
        EXPECT_EQ(c[6].out, le32s({1}));
        EXPECT_EQ(c[7].out, le32s({0}));
        // Start flags: timestamps, FD, bus-error reporting.
        EXPECT_EQ(c[10].out, le32s({1, (1u << 4) | (1u << 8) | (1u << 12)}));
        // 2 Mbit/s data phase: exact.
        const auto& dt = c[9].out;
        // Bytes 0, 4, 8 and 16 are the low bytes of words 1, 2, 3 and 5; each value fits in one
        // byte.
        const uint32_t n = 1 + dt[0] + dt[4] + dt[8];
        EXPECT_EQ(48000000u / (dt[16] * n), 2000000u);
        EXPECT_EQ(rig.s.eventLog().back(), "pump 80");
        const auto h = d.busHealth();
        EXPECT_EQ(h.state, karv::CANBusState::errorActive);
        EXPECT_EQ(h.txErrorCounter, std::optional<uint32_t>(5));
        EXPECT_EQ(h.rxErrorCounter, std::optional<uint32_t>(3));
        EXPECT_EQ(h.errorFrames, std::optional<uint64_t>(0));
    }
}

// Format, field and no-match errors, and the txEcho refusal, come before any USB open. Loopback,
// listen-only, FD and termination are refused after the device is opened, and close must then
// release it.
TEST(GsUsbDevice, Refusals) {
    struct Case {
        std::string selector;
        CanOpenOptions options;
        std::string text;
        bool opened;  // the USB device was opened before the refusal
    };
    CanOpenOptions echo;
    echo.selfTest = CanSelfTestMode::txEcho;
    CanOpenOptions loop;
    loop.selfTest = CanSelfTestMode::controllerLoopback;
    CanOpenOptions listen;
    listen.listenOnly = true;
    CanOpenOptions fd;
    fd.fd = true;
    CanOpenOptions term;
    term.termination = true;
    const std::vector<Case> cases = {
        {"gs_usb:1d50:606f:7", echo, "CAN self-test mode is not supported by this adapter", false},
        {"gs_usb:1d50:606f", {}, "gs_usb selector must be gs_usb:<vid>:<pid>:<address>", false},
        {"gs_usb:1d50:606f:7:1", {}, "gs_usb selector must be gs_usb:<vid>:<pid>:<address>", false},
        {"GS_USB:1d50:606f:7", {}, "gs_usb selector must be gs_usb:<vid>:<pid>:<address>", false},
        {"gs_usb:0x1d50:606f:5", {}, "Invalid gs_usb selector field", false},
        {"gs_usb:1d50::5", {}, "Invalid gs_usb selector field", false},
        {"gs_usb:1d50:606f:5x", {}, "Invalid gs_usb selector field", false},
        {"gs_usb:1d50:606f:5", {}, "No USB device matching 0x1D50:0x606F address 5", false},
        {"gs_usb:1d50:606f:7", loop, "CAN controller loopback is not supported by this adapter", true},
        {"gs_usb:1d50:606f:7", listen, "Selected gs_usb adapter does not support listen-only mode", true},
        {"gs_usb:1d50:606f:7", fd, "Selected gs_usb adapter does not support CAN-FD", true},
        {"gs_usb:1d50:606f:7", term, "Selected gs_usb adapter does not support termination control", true},
    };
    for (const auto& c : cases) {
        GsRig rig;
        GsUsbDevice d;
        EXPECT_EQ(errorOf([&] { d.open(c.selector, c.options); }), c.text) << c.selector;
        EXPECT_FALSE(d.isOpen());
        const auto events = rig.s.eventLog();
        EXPECT_EQ(!events.empty() && events[0].rfind("open ", 0) == 0 && c.opened, c.opened) << c.selector;
        // Closing after a failed open must not throw.
        d.close();
        if (c.opened) {
            EXPECT_EQ(rig.s.eventLog().back(), "close") << c.selector;
        }
    }
    // A failing control request names the request.
    GsRig rig;
    // A failing first control write aborts the open, and the message names the request.
    rig.s.fail(0x41, 0, LIBUSB_ERROR_PIPE);
    GsUsbDevice d;
    EXPECT_EQ(errorOf([&] { d.open("gs_usb:1d50:606f:7", CanOpenOptions{}); }),
              "gs_usb control write: libusb error LIBUSB_ERROR_PIPE");
    // A bitrate without timing.
    GsRig late;
    auto c = constants48();
    c.tseg1Min = c.tseg1Max = 16;
    c.tseg2Min = c.tseg2Max = 1;
    // The same pinned segments as in the timing test make the open itself fail.
    late.s.answer(4, btConstBytes(c));
    GsUsbDevice e;
    EXPECT_EQ(errorOf([&] { e.open("gs_usb:1d50:606f:7", CanOpenOptions{}); }), "Cannot calculate gs_usb nominal bit timing");
}

TEST(GsUsbDevice, HostFramesOut) {
    GsRig rig(1u << 8);
    GsUsbDevice d;
    CanOpenOptions o;
    o.fd = true;
    d.open("gs_usb:1d50:606f:7", o);
    // The fake returns no echoes, so sends never block on free echo slots.
    for (int i = 0; i < 12; ++i) d.send(CANFrame::classic(0x7E0, {uint8_t(i)}));
    d.send(CANFrame::classic(0x18DA10F1, {1, 2, 3}));
    d.send(CANFrame::fd(0x123, std::vector<uint8_t>(20, 0xAA)));
    d.send(CANFrame::fd(0x123, std::vector<uint8_t>(64, 0x55)));
    const auto b = rig.s.bulkLog();
    ASSERT_EQ(b.size(), 15u);  // one bulk write per frame
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(b[i].bytes.size(), 20u);
        // Echo ids run 0–9 and then repeat, so sends 10 and 11 carry 0 and 1.
        EXPECT_EQ(b[i].bytes[0], uint8_t(i % 10));  // echo ids 0-9
        EXPECT_EQ(b[i].timeoutMs, 1000);
    }
    // Bytes 4–12: id 0x7E0 little-endian, dlc 1, a zero byte, flags 0, a zero byte, then data byte
    // 0.
    EXPECT_EQ(std::vector<uint8_t>(b[0].bytes.begin() + 4, b[0].bytes.begin() + 13),
              (std::vector<uint8_t>{0xE0, 0x07, 0, 0, 1, 0, 0, 0, 0}));
    // An extended id gains bit 31: 0x18DA10F1 becomes 0x98DA10F1, which is F1 10 DA 98
    // little-endian.
    EXPECT_EQ(std::vector<uint8_t>(b[12].bytes.begin() + 4, b[12].bytes.begin() + 9),
              (std::vector<uint8_t>{0xF1, 0x10, 0xDA, 0x98, 3}));
    // An FD record is 12 + 64 bytes. DLC code 11 stands for 20 data bytes and 15 for 64, and flags
    // byte 2 marks FD.
    ASSERT_EQ(b[13].bytes.size(), 76u);
    EXPECT_EQ(b[13].bytes[8], 11);  // 20 bytes
    EXPECT_EQ(b[13].bytes[10], 2);
    EXPECT_EQ(b[14].bytes[8], 15);
}

TEST(GsUsbDevice, SendRefusals) {
    {
        GsRig rig;
        GsUsbDevice d;
        EXPECT_EQ(errorOf([&] { d.send(CANFrame::classic(1, {})); }), "gs_usb device is not open");
        d.open("gs_usb:1d50:606f:7", CanOpenOptions{});
        // A classic open refuses FD frames.
        EXPECT_EQ(errorOf([&] { d.send(CANFrame::fd(1, {1})); }), "gs_usb device is not open in CAN-FD mode");
        // Once the read pump fails, both send and receive report the stop.
        rig.s.failPump(LIBUSB_TRANSFER_NO_DEVICE);
        EXPECT_EQ(errorOf([&] { d.send(CANFrame::classic(1, {})); }),
                  "USB async read stopped: libusb error LIBUSB_TRANSFER_NO_DEVICE");
        EXPECT_EQ(errorOf([&] { d.receive(10ms); }), "USB async read stopped: libusb error LIBUSB_TRANSFER_NO_DEVICE");
    }
    GsRig rig(1u << 0);
    GsUsbDevice d;
    CanOpenOptions listen;
    listen.listenOnly = true;
    d.open("gs_usb:1d50:606f:7", listen);
    // The listen-only refusal wins over the pump failure, so that check comes first in send.
    rig.s.failPump(LIBUSB_TRANSFER_ERROR);
    EXPECT_EQ(errorOf([&] { d.send(CANFrame::classic(1, {})); }), "Cannot transmit in listen-only mode");
}

TEST(GsUsbDevice, ReceivedRecords) {
    GsRig rig;
    GsUsbDevice d;
    d.open("gs_usb:1d50:606f:7", CanOpenOptions{});
    // Four 20-byte records give 80 bytes. The split at 30 falls inside the echo record, so
    // reassembly across deliveries is tested.
    auto stream = rxRecord(0x7E8, {1, 2, 3});
    const auto second = rxRecord(0x80000000u | 0x18DAF110, {4});
    // An echo id of 3 marks a transmit echo, which receive must not return as a frame.
    const auto echo = rxRecord(0x7E0, {9}, false, {}, 0, 3);
    // The remote flag 0x40000000 with dlc 4 is expected to give length 0.
    const auto remote = rxRecord(0x40000000u | 0x123, {}, false, {}, 0, 0xFFFFFFFF, 4);
    stream.insert(stream.end(), echo.begin(), echo.end());
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), remote.begin(), remote.end());
    rig.s.deliver(std::vector<uint8_t>(stream.begin(), stream.begin() + 30));  // split mid-record
    rig.s.deliver(std::vector<uint8_t>(stream.begin() + 30, stream.end()));
    auto a = d.receive(100ms);
    auto b = d.receive(100ms);
    auto c = d.receive(100ms);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->id, 0x7E8u);
    EXPECT_EQ(a->payload(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(a->timestampUs.has_value());
    EXPECT_EQ(b->id, 0x18DAF110u);
    EXPECT_TRUE(b->extended);
    EXPECT_EQ(c->id, 0x123u);
    EXPECT_EQ(c->length, 0);
    EXPECT_FALSE(d.receive(20ms).has_value());
}

TEST(GsUsbDevice, FdRecordsAndTimestampsAcrossTheWrap) {
    GsRig rig((1u << 4) | (1u << 8));
    GsUsbDevice d;
    CanOpenOptions o;
    o.fd = true;
    d.open("gs_usb:1d50:606f:7", o);
    // FD dlc code 9 stands for 12 bytes.
    auto stream = rxRecord(0x100, std::vector<uint8_t>(12, 7), true, 0xFFFFFF00u, 0, 0xFFFFFFFF, 9);
    // 0xFFFFFF00 + 1500000 wraps to 1499744 in 32 bits, yet the microsecond difference must still
    // be 1500000, so the device carries the counter past the wrap.
    const auto next = rxRecord(0x100, {1}, false, 0xFFFFFF00u + 1500000u);  // classic record, 24 bytes
    stream.insert(stream.end(), next.begin(), next.end());
    rig.s.deliver(stream);
    auto a = d.receive(100ms);
    auto b = d.receive(100ms);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->isFD);
    EXPECT_EQ(a->length, 12);
    EXPECT_FALSE(b->isFD);
    ASSERT_TRUE(a->timestampUs && b->timestampUs);
    EXPECT_EQ(*b->timestampUs - *a->timestampUs, 1500000u);
}

TEST(GsUsbDevice, ErrorFramesIntoHealth) {
    // Feature bit 12 is the only one set here; error records follow.
    GsRig rig(1u << 12);
    GsUsbDevice d;
    d.open("gs_usb:1d50:606f:7", CanOpenOptions{});
    const uint32_t err = 0x20000000;
    std::vector<uint8_t> s;
    const auto add = [&](const std::vector<uint8_t>& r) { s.insert(s.end(), r.begin(), r.end()); };
    // Error records carry flag 0x20000000. Data bytes 6 and 7 of the second record set the tx and
    // rx counters (130 and 7).
    add(rxRecord(err | (1u << 5), {0, 0, 0, 0, 0, 0, 0, 0}, false, {}, 0, 0xFFFFFFFF, 8));                  // ACK
    add(rxRecord(err | (1u << 3) | (1u << 2) | (1u << 9), {0, 0x30 | 0x01, 0, 0, 0, 0, 130, 7}, false, {}, 0, 0xFFFFFFFF, 8));
    add(rxRecord(err | (1u << 6), {}, false, {}, 0, 0xFFFFFFFF, 0));  // bus-off
    // All four error records count as error frames, but only the first bus-off record counts as a
    // bus-off event.
    add(rxRecord(err | (1u << 6), {}, false, {}, 0, 0xFFFFFFFF, 0));  // still bus-off: not counted again
    add(rxRecord(0x7E8, {1}, false, {}, 0x01));                        // overflow flag, still delivered
    rig.s.deliver(s);
    auto f = d.receive(100ms);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->id, 0x7E8u);
    EXPECT_FALSE(d.receive(10ms).has_value());  // error frames are not delivered
    const auto h = d.busHealth();
    EXPECT_EQ(h.errorFrames, std::optional<uint64_t>(4));
    EXPECT_EQ(h.ackErrors, std::optional<uint64_t>(1));
    EXPECT_EQ(h.protocolErrors, std::optional<uint64_t>(1));
    EXPECT_EQ(h.busOffEvents, std::optional<uint64_t>(1));
    EXPECT_EQ(h.rxOverruns, std::optional<uint64_t>(2));
    EXPECT_EQ(h.state, karv::CANBusState::busOff);
    EXPECT_EQ(h.txErrorCounter, std::optional<uint32_t>(130));
    EXPECT_EQ(h.rxErrorCounter, std::optional<uint32_t>(7));
    EXPECT_TRUE(h.updatedAtMs.has_value());
}

TEST(GsUsbDevice, FirmwareQuirkCountersWithoutTheirBit) {
    GsRig rig;
    // This descriptor names string 2, so the firmware string is answered at value 0x0302.
    rig.s.answer(6, {9, 2, 0, 0, 1, 1, 2, 0x80, 50});
    const std::string fw = "fw_8d3e7fa_2023-07-20";
    std::vector<uint8_t> str{static_cast<uint8_t>(2 + 2 * fw.size()), 3};
    for (char ch : fw) {
        str.push_back(static_cast<uint8_t>(ch));
        str.push_back(0);
    }
    rig.s.answerValue(6, 0x0302, str);
    GsUsbDevice d;
    d.open("gs_usb:1d50:606f:7", CanOpenOptions{});
    ASSERT_TRUE(d.firmwareCounterQuirk());
    // No feature bits are set, yet the counters still come from bytes 6 and 7 (99 and 98).
    rig.s.deliver(rxRecord(0x20000000 | (1u << 2), {0, 0x08, 0, 0, 0, 0, 99, 98}, false, {}, 0, 0xFFFFFFFF, 8));
    d.receive(20ms);
    const auto h = d.busHealth();
    EXPECT_EQ(h.state, karv::CANBusState::errorWarning);
    EXPECT_EQ(h.txErrorCounter, std::optional<uint32_t>(99));
    EXPECT_EQ(h.rxErrorCounter, std::optional<uint32_t>(98));
}

TEST(GsUsbDevice, HealthPollPacingAndFailure) {
    GsRig rig(1u << 13);
    // The poll reply {3,0,255} is expected to give busOff, and the poll alone counts one bus-off
    // event.
    rig.s.answer(14, le32s({3, 0, 255}));
    GsUsbDevice d;
    d.open("gs_usb:1d50:606f:7", CanOpenOptions{});
    const auto polls = [&] {
        int n = 0;
        for (const auto& c : rig.s.controlLog()) n += c.request == 14;
        return n;
    };
    EXPECT_EQ(polls(), 1);
    EXPECT_EQ(d.busHealth().state, karv::CANBusState::busOff);
    EXPECT_EQ(d.busHealth().busOffEvents, std::optional<uint64_t>(1));
    // Polls happen only inside receive, and none within 500 ms of the last one.
    for (int i = 0; i < 5; ++i) d.receive(1ms);
    EXPECT_EQ(polls(), 1);  // at most one request per 500 ms
    std::this_thread::sleep_for(520ms);
    // A failed poll marks health stale with the request named, and keeps the last state.
    rig.s.fail(0xC1, 14, LIBUSB_ERROR_TIMEOUT);
    d.receive(1ms);
    EXPECT_EQ(polls(), 2);
    auto h = d.busHealth();
    EXPECT_TRUE(h.stale);
    EXPECT_EQ(h.statusError, "gs_usb controller state: libusb error LIBUSB_ERROR_TIMEOUT");
    EXPECT_EQ(h.state, karv::CANBusState::busOff);
    std::this_thread::sleep_for(520ms);
    d.receive(1ms);
    EXPECT_EQ(polls(), 2);  // 5 s after a failure
    // An invalid state code.
    GsRig bad(1u << 13);
    // State code 6 is outside the accepted codes.
    bad.s.answer(14, le32s({6, 0, 0}));
    GsUsbDevice e;
    e.open("gs_usb:1d50:606f:7", CanOpenOptions{});
    EXPECT_EQ(e.busHealth().statusError, "Invalid gs_usb controller state");
}

TEST(GsUsbDevice, EnumerationProbesEachAdapterOnce) {
    ScriptedUsb usb;
    auto& s = *usb.script;
    // The second device has no serial, so its key uses the port location.
    s.devices = {device(0x1209, 0x2323, 3, "P1", 0x01200000), device(0x1209, 0x2323, 4, "", 0x01300000),
                 device(0x1D50, 0x6070, 5, "P3")};
    s.answer(4, btConstBytes(constants48((1u << 8) | (1u << 0))));
    const auto first = GsUsbDevice::enumerate();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].name, "candleLight");
    EXPECT_EQ(first[2].name, "CANable 2.0");
    EXPECT_TRUE(first[0].capabilitiesKnown);
    EXPECT_TRUE(first[0].supportsFd);
    EXPECT_TRUE(first[0].supportsListenOnly);
    EXPECT_FALSE(first[0].supportsTermination);
    const auto opens = [&] {
        int n = 0;
        for (const auto& e : s.eventLog()) n += e.rfind("open ", 0) == 0;
        return n;
    };
    EXPECT_EQ(opens(), 3);
    for (const auto& e : s.eventLog()) {
        if (e.rfind("open ", 0) == 0) {
            // Probes open with "share"; a seizing probe would block other users of the adapter.
            EXPECT_NE(e.find("share"), std::string::npos);  // probes never seize
        }
    }
    // A second enumeration reuses the capabilities found by the first and opens nothing.
    GsUsbDevice::enumerate();
    EXPECT_EQ(opens(), 3);
    // Keys use decimal vid:pid (0x1209 = 4617, 0x2323 = 8995), then the serial, or else the
    // location in decimal (0x01300000 = 19922944).
    EXPECT_EQ(GsUsbDevice::capabilityKey(s.devices[0]), "4617:8995:serial:P1");
    EXPECT_EQ(GsUsbDevice::capabilityKey(s.devices[1]), "4617:8995:port:19922944");
}

TEST(GsUsbDevice, AdapterHeldElsewhereIsListedWithoutCapabilities) {
    ScriptedUsb usb;
    auto& s = *usb.script;
    s.devices = {device(0x1CD2, 0x606F, 9, "BUSY")};
    // A busy adapter still appears in the list, with capabilities unknown.
    s.failOpen = LIBUSB_ERROR_BUSY;
    const auto list = GsUsbDevice::enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].capabilitiesKnown);
    EXPECT_FALSE(list[0].supportsFd);
}

TEST(GsUsbDevice, ThroughTheFactory) {
    // Ids of their own: the selection cache lives for the whole test program.
    GsRig rig(0, 0x1D50, 0x6070);
    // This replaces the device GsRig installed; since it is the only device, the bare "gs_usb"
    // selector expands to it.
    rig.s.devices = {device(0x1D50, 0x6070, 7, "FAC")};
    EXPECT_EQ(karv::desktop::resolveCanSelector("gs_usb"), "gs_usb:1d50:6070:7");
    std::string error;
    auto dev = karv::desktop::openDesktopCanDevice("gs_usb", 500000u, error);
    ASSERT_NE(dev, nullptr) << error;
    EXPECT_TRUE(dev->isOpen());
    dev->send(CANFrame::classic(0x7E8, {1}));
    // The factory's device writes one bulk transfer per frame, as a directly opened device does.
    EXPECT_EQ(rig.s.bulkLog().size(), 1u);
}
