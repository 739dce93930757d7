/*
 * Exercises TouCANDevice against the scripted USB layer from UsbTestSupport.h. Each test builds a
 * TouRig, which installs that layer and lists two adapters. It then drives open, send, receive,
 * close and busHealth, and compares the control requests, bulk writes and events the fake
 * recorded. Helpers build device entries and 18-byte adapter records, so received streams and
 * status codes reach the driver through the fake's read pump. The factory and reconnect tests go
 * through openDesktopCanDevice instead and list serials of their own.
 */
#include <gtest/gtest.h>

#include <libusb.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "devices/DesktopCanFactory.h"
#include "devices/DeviceTestSupport.h"
#include "devices/UsbTestSupport.h"
#include "devices/toucan/TouCANDevice.h"
#include "support/TestHelpers.h"

using namespace std::chrono_literals;
using karv::CANBusState;
using karv::CANFrame;
using karv::desktop::CanOpenOptions;
using karv::desktop::CanSelfTestMode;
using karv::desktop::TouCANDevice;
using karv::testing::ScriptedUsb;
using karv::testing::UsbScript;

namespace {

// Builds an enumeration entry with the vendor and product IDs the driver searches for. A zero
// location is replaced by one derived from the address: address 9 gives 0x01100000 + 0x90000 =
// 0x01190000, which ThroughTheFactory compares against.
karv::desktop::UsbDeviceInfo toucan(uint32_t address, std::string serial = "TC", uint32_t location = 0) {
    karv::desktop::UsbDeviceInfo d;
    d.vendorId = 0x16D0;
    d.productId = 0x0EAC;
    d.address = address;
    d.serial = std::move(serial);
    d.locationId = location ? location : 0x01100000 + (address << 16);
    return d;
}

using karv::testing::errorOf;

// An 18-byte record as the adapter sends it.
std::vector<uint8_t> record(uint8_t flags, uint32_t id, std::vector<uint8_t> data, uint32_t time = 0,
                            int length = -1) {
    // Layout: byte 0 holds the flags and bytes 1 to 4 the identifier, most significant first. Byte
    // 5 holds the length, bytes 6 to 13 up to eight data bytes, and bytes 14 to 17 the time, also
    // most significant first. For id 0x123 the identifier bytes are 00 00 01 23.
    std::vector<uint8_t> r(18, 0);
    r[0] = flags;
    for (int i = 0; i < 4; ++i) r[1 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    // A non-negative length overrides the data size, so a record can declare more bytes than it
    // carries, as the length-12 record in ReceivedRecords does.
    r[5] = static_cast<uint8_t>(length >= 0 ? length : int(data.size()));
    // Data past eight bytes is dropped; shorter data leaves the remaining data bytes zero.
    std::copy(data.begin(), data.begin() + std::min<size_t>(data.size(), 8), r.begin() + 6);
    for (int i = 0; i < 4; ++i) r[14 + i] = static_cast<uint8_t>(time >> (24 - 8 * i));
    return r;
}

// Status records carry flags 0x04, identifier 0 and the code as the single data byte; length 0
// keeps the code byte but declares an empty payload.
std::vector<uint8_t> status(uint8_t code, uint8_t length = 1) { return record(0x04, 0, {code}, 0, length); }

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The control requests in a compact form: "get_state", "cmd 3", "init", ...
std::vector<std::string> requestsOf(UsbScript& s) {
    // Entries labelled as the generic command become "cmd" plus their bRequest; every other label
    // loses its seven-character prefix.
    std::vector<std::string> out;
    for (const auto& c : s.controlLog()) {
        if (c.what == "TouCAN cmd") out.push_back("cmd " + std::to_string(c.request));
        else out.push_back(c.what.substr(7));  // after "TouCAN "
    }
    return out;
}

// ScriptedUsb is constructed first, so every USB interface the driver makes talks to this rig's
// script until the rig is destroyed. Selector indices follow list order: toucan:1 opens address 9.
struct TouRig {
    ScriptedUsb usb;
    UsbScript& s = *usb.script;
    TouRig() {
        s.devices = {toucan(4, "T1"), toucan(9, "T2")};
        s.interfaceNumber = 0;
    }
};

// The requests a fresh adapter gets on open: the state read, the error-code read, the init and
// commands 3, 5 and 7. Each is followed by a get_last_error read, whose nonzero answer fails the
// open, as OpenRefusalsAndFailures shows.
const std::vector<std::string> plainOpen = {
    "get_state", "get_last_error", "get_error_code", "get_last_error", "init", "get_last_error",
    "cmd 3",     "get_last_error", "cmd 5",          "get_last_error", "cmd 7", "get_last_error"};

}  // namespace

// bitTiming maps each supported bitrate to four timing values and returns an empty result for any
// other rate, including 1 and 800000; bitrate 0 gets the same values as 500000.
TEST(TouCANBitTiming, Table) {
    struct Row {
        uint32_t bitrate;
        TouCANDevice::Timing timing;
    };
    const std::vector<Row> rows = {
        {1000000, {5, 7, 2, 2}},   {500000, {5, 14, 5, 4}}, {250000, {10, 14, 5, 4}}, {125000, {20, 14, 5, 4}},
        {100000, {25, 14, 5, 4}},  {50000, {50, 14, 5, 4}}, {20000, {125, 14, 5, 4}}, {10000, {250, 14, 5, 4}},
        {0, {5, 14, 5, 4}},
    };
    for (const auto& row : rows) EXPECT_EQ(TouCANDevice::bitTiming(row.bitrate), row.timing) << row.bitrate;
    for (uint32_t other : {800000u, 300000u, 1u, 83333u}) EXPECT_FALSE(TouCANDevice::bitTiming(other)) << other;
}

TEST(TouCANDevice, OpenSequenceAndInitPayload) {
    TouRig rig;
    rig.s.interfaceNumber = 2;
    TouCANDevice d;
    CanOpenOptions o;
    o.bitrate = 250000;
    d.open("toucan:1", o);
    EXPECT_TRUE(d.isOpen());
    EXPECT_EQ(d.bitrate(), 250000u);
    // The adapter is opened shared with interface -1, and the read pump starts with 64-byte
    // transfers.
    EXPECT_EQ(rig.s.eventLog(), (std::vector<std::string>{"open 16d0:0eac@9 -1 share", "pump 64"}));
    EXPECT_EQ(requestsOf(rig.s), plainOpen);
    const auto controls = rig.s.controlLog();
    // Every request carries wValue 0 and the interface number as wIndex, so setting
    // interfaceNumber to 2 moves all of them.
    for (const auto& c : controls) {
        EXPECT_EQ(c.value, 0);
        EXPECT_EQ(c.index, 2) << c.what;
    }
    // In USB terms 0xA1 is a class request read from an interface (IN); 0x21 further down is the
    // matching OUT type.
    EXPECT_EQ(controls[0].type, 0xA1);
    EXPECT_EQ(controls[0].request, 0x22);
    EXPECT_EQ(controls[0].length, 1);
    EXPECT_EQ(controls[1].request, 0x20);
    EXPECT_EQ(controls[2].request, 0x24);
    EXPECT_EQ(controls[2].length, 4);
    // The 250000 row {10, 14, 5, 4} appears as 14, 5, 4, a zero, then 10 and two zeros, then the
    // flag bytes 0x01 and 0x00.
    const auto& init = controls[4];
    EXPECT_EQ(init.type, 0x21);
    EXPECT_EQ(init.request, 1);
    // The init gets a 2000 ms timeout, while a plain command such as cmd 3 at index 6 gets 1000 ms
    // and no data stage.
    EXPECT_EQ(init.timeoutMs, 2000);
    EXPECT_EQ(init.out, (std::vector<uint8_t>{14, 5, 4, 0, 10, 0, 0, 0x01, 0x00}));
    EXPECT_EQ(controls[6].type, 0x21);
    EXPECT_EQ(controls[6].length, 0);
    EXPECT_EQ(controls[6].timeoutMs, 1000);

    // Health from open on: supported, counters known and zero, no receive overrun count.
    const auto h = d.busHealth();
    EXPECT_TRUE(h.supported);
    EXPECT_FALSE(h.stale);
    EXPECT_EQ(h.errorFrames, 0u);
    EXPECT_EQ(h.ackErrors, 0u);
    EXPECT_EQ(h.protocolErrors, 0u);
    EXPECT_EQ(h.txOverruns, 0u);
    EXPECT_EQ(h.busOffEvents, 0u);
    EXPECT_FALSE(h.rxOverruns.has_value());
    EXPECT_FALSE(h.rxDropped.has_value());
    EXPECT_FALSE(h.txErrorCounter.has_value());

    // Close sends cmd 4 and then cmd 2, each checked with get_last_error, before the pump is
    // stopped and the handle closed; the reported bitrate drops to 0.
    rig.s.clearLogs();
    d.close();
    EXPECT_FALSE(d.isOpen());
    EXPECT_EQ(d.bitrate(), 0u);
    EXPECT_EQ(requestsOf(rig.s), (std::vector<std::string>{"cmd 4", "get_last_error", "cmd 2", "get_last_error"}));
    EXPECT_EQ(rig.s.eventLog(), (std::vector<std::string>{"stop", "close"}));
    rig.s.clearLogs();
    d.close();  // nothing more on a closed device
    EXPECT_TRUE(rig.s.controlLog().empty());
}

// The two flag bytes end the init payload. The first is 0x01 in every case; listen-only sets bit 0
// of the second and controller loopback sets bit 1, so both together give 0x03.
TEST(TouCANDevice, InitFlags) {
    struct Case {
        CanSelfTestMode mode;
        bool listenOnly;
        uint8_t high;
        uint8_t low;
    };
    for (const Case& c : std::vector<Case>{{CanSelfTestMode::none, false, 0x01, 0x00},
                                           {CanSelfTestMode::none, true, 0x01, 0x01},
                                           {CanSelfTestMode::controllerLoopback, false, 0x01, 0x02},
                                           {CanSelfTestMode::controllerLoopback, true, 0x01, 0x03}}) {
        TouRig rig;
        TouCANDevice d;
        CanOpenOptions o;
        o.selfTest = c.mode;
        o.listenOnly = c.listenOnly;
        o.bitrate = 1000000;
        d.open("toucan", o);
        const auto init = rig.s.controlLog()[4];
        // At 1000000 bit/s the timing {5, 7, 2, 2} becomes 7, 2, 2, 0, 5 in the payload.
        EXPECT_EQ(init.out, (std::vector<uint8_t>{7, 2, 2, 0, 5, 0, 0, c.high, c.low}));
    }
}

// Scripts the state read (request 0x22) and the four-byte error-code read (0x24) to show the
// cleanup run before the normal init. State 2 gets cmd 4 then cmd 2 and state 1 only cmd 2. A
// nonzero error code adds a recovery init with cmd 37, cmd 4 and cmd 2, and state 2 with error
// code 9 runs both in that order.
TEST(TouCANDevice, AdapterLeftRunningAndErrorCodeRecovery) {
    struct Case {
        uint8_t state;
        std::vector<uint8_t> code;
        std::vector<std::string> before;  // commands before the table init
    };
    const std::vector<Case> cases = {
        {2, {0, 0, 0, 0}, {"cmd 4", "cmd 2"}},
        {1, {0, 0, 0, 0}, {"cmd 2"}},
        {0, {0, 0, 1, 0}, {"init", "cmd 37", "cmd 4", "cmd 2"}},
        {2, {9, 0, 0, 0}, {"cmd 4", "cmd 2", "init", "cmd 37", "cmd 4", "cmd 2"}},
    };
    for (const auto& c : cases) {
        TouRig rig;
        rig.s.answer(0x22, {c.state});
        rig.s.answer(0x24, c.code);
        TouCANDevice d;
        d.open("toucan", CanOpenOptions{});
        std::vector<std::string> seen;
        const auto controls = rig.s.controlLog();
        // The three status reads are filtered out so only commands and inits are compared.
        for (const auto& r : requestsOf(rig.s))
            if (r != "get_last_error" && r != "get_state" && r != "get_error_code") seen.push_back(r);
        std::vector<std::string> expected = c.before;
        for (const char* r : {"init", "cmd 3", "cmd 5", "cmd 7"}) expected.push_back(r);
        EXPECT_EQ(seen, expected) << int(c.state);
        // The recovery init: brp 10, tseg1 14, tseg2 5, sjw 4, flags 0.
        if (c.code != std::vector<uint8_t>{0, 0, 0, 0}) {
            // Stopping at the first init checks the recovery init, which with a nonzero error code
            // comes before the init built from the options.
            for (const auto& ctl : controls) {
                if (ctl.what == "TouCAN init") {
                    // Its flag bytes are both 0, unlike the leading 0x01 of the init built from
                    // the options.
                    EXPECT_EQ(ctl.out, (std::vector<uint8_t>{14, 5, 4, 0, 10, 0, 0, 0, 0}));
                    break;
                }
            }
        }
    }
}

// Option and selector refusals all happen before any USB device is opened, as the empty event log
// after the loop confirms.
TEST(TouCANDevice, OpenRefusalsAndFailures) {
    TouRig rig;
    TouCANDevice d;
    CanOpenOptions echo;
    echo.selfTest = CanSelfTestMode::txEcho;
    CanOpenOptions fd;
    fd.fd = true;
    CanOpenOptions odd;
    odd.bitrate = 800000;
    // Only decimal digits are accepted after the colon. An index too large to parse counts as not
    // connected rather than malformed, and toucan:2 fails because only two adapters are listed.
    const std::vector<std::tuple<std::string, CanOpenOptions, std::string>> cases = {
        {"toucan", echo, "CAN self-test mode is not supported by this adapter"},
        {"toucan", fd, "TouCAN does not support CAN-FD mode"},
        {"toucan", odd, "Unsupported TouCAN bitrate: 800000"},
        {"toucan:2", CanOpenOptions{}, "Selected TouCAN adapter is not connected"},
        {"toucan:99999999999999999999", CanOpenOptions{}, "Selected TouCAN adapter is not connected"},
        {"toucan:x", CanOpenOptions{}, "TouCAN selector must be toucan:<index>"},
        {"toucan:", CanOpenOptions{}, "TouCAN selector must be toucan:<index>"},
        {"toucan:-1", CanOpenOptions{}, "TouCAN selector must be toucan:<index>"},
        {"toucan:1x", CanOpenOptions{}, "TouCAN selector must be toucan:<index>"},
    };
    for (const auto& [selector, options, text] : cases) {
        EXPECT_EQ(errorOf([&d, &s = selector, &o = options] { d.open(s, o); }), text) << selector;
    }
    EXPECT_TRUE(rig.s.eventLog().empty());

    // The adapter's last error after a command or the init.
    rig.s.answerOnce(0x20, {0});
    rig.s.answerOnce(0x20, {5});
    EXPECT_EQ(errorOf([&] { d.open("toucan", CanOpenOptions{}); }), "TouCAN device error 5");
    // Here the reads after get_state and get_error_code return 0, and the read after the init
    // returns 7, reported as an init error.
    for (int i = 0; i < 2; ++i) rig.s.answerOnce(0x20, {0});
    rig.s.answerOnce(0x20, {7});
    EXPECT_EQ(errorOf([&] { d.open("toucan", CanOpenOptions{}); }), "TouCAN init error 7");
    EXPECT_FALSE(d.isOpen());

    // A libusb failure on a control request is reported with the request's label in front of the
    // libusb error name.
    rig.s.fail(0xA1, 0x22, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(errorOf([&] { d.open("toucan:0", CanOpenOptions{}); }), "TouCAN get_state: libusb error LIBUSB_ERROR_PIPE");
    // Injected failures persist in the script, so each is cleared before the next case.
    rig.s.failures.clear();
    rig.s.fail(0x21, 1, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(errorOf([&] { d.open("toucan:0", CanOpenOptions{}); }), "TouCAN init: libusb error LIBUSB_ERROR_TIMEOUT");
    rig.s.failures.clear();
    // failOpen makes the fake's open throw after the device was found, so the handle never opens.
    rig.s.failOpen = LIBUSB_ERROR_ACCESS;
    EXPECT_EQ(errorOf([&] { d.open("toucan:0", CanOpenOptions{}); }), "libusb_open: libusb error LIBUSB_ERROR_ACCESS");
    rig.s.failOpen = 0;
    // A failed open is not rolled back, but the next open starts afresh.
    d.open("toucan:0", CanOpenOptions{});
    EXPECT_TRUE(d.isOpen());
}

// Each frame goes out as one 18-byte record on endpoint 0x02 with a 1000 ms timeout, laid out like
// record(). The flag byte is 1 for an extended identifier, and the four time bytes are zero.
TEST(TouCANDevice, TransmitRecords) {
    TouRig rig;
    TouCANDevice d;
    d.open("toucan", CanOpenOptions{});
    d.send(CANFrame::classic(0x123, {0xDE, 0xAD, 0xBE, 0xEF}));
    CANFrame ext = CANFrame::classic(0x18DB33F1, {1, 2});
    d.send(ext);
    CANFrame wide;
    wide.id = 0xFFFFF923;  // only the standard identifier's 11 bits are sent
    d.send(wide);
    const auto bulks = rig.s.bulkLog();
    ASSERT_EQ(bulks.size(), 3u);
    EXPECT_EQ(bulks[0].endpoint, 0x02);
    EXPECT_EQ(bulks[0].timeoutMs, 1000);
    EXPECT_EQ(bulks[0].bytes, (std::vector<uint8_t>{0, 0, 0, 0x01, 0x23, 4, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bulks[1].bytes, (std::vector<uint8_t>{1, 0x18, 0xDB, 0x33, 0xF1, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // 0xFFFFF923 masked to 11 bits is 0x123, so the record repeats the first identifier, with
    // length 0.
    EXPECT_EQ(bulks[2].bytes, (std::vector<uint8_t>{0, 0, 0, 0x01, 0x23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The bulk write is still logged before the scripted error is thrown under the "bulk write"
    // label.
    rig.s.failBulk = LIBUSB_ERROR_NO_DEVICE;
    EXPECT_EQ(errorOf([&] { d.send(CANFrame::classic(1, {})); }), "TouCAN bulk write: libusb error LIBUSB_ERROR_NO_DEVICE");
}

// send checks in this order: open, CAN-FD frame, payload length, then the read pump's status;
// receive shares the open and pump checks.
TEST(TouCANDevice, SendRefusalsInOrder) {
    TouRig rig;
    TouCANDevice d;
    EXPECT_EQ(errorOf([&] { d.send(CANFrame::classic(1, {})); }), "TouCAN device is not open");
    EXPECT_EQ(errorOf([&] { d.receive(0ms); }), "TouCAN device is not open");
    d.open("toucan", CanOpenOptions{});
    EXPECT_EQ(errorOf([&] { d.send(CANFrame::fd(1, {1})); }), "TouCAN does not support CAN-FD frames");
    CANFrame big = CANFrame::classic(1, {});
    big.length = 9;
    EXPECT_EQ(errorOf([&] { d.send(big); }), "TouCAN classic frame payload exceeds 8 bytes");
    // failPump stores a transfer error as the pump status, and both send and receive then report
    // it.
    rig.s.failPump(LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(errorOf([&] { d.send(CANFrame::classic(1, {})); }),
              "USB async read stopped: libusb error LIBUSB_TRANSFER_NO_DEVICE");
    EXPECT_EQ(errorOf([&] { d.receive(0ms); }), "USB async read stopped: libusb error LIBUSB_TRANSFER_NO_DEVICE");
    rig.s.pumpStatus = 0;
    CanOpenOptions quiet;
    quiet.listenOnly = true;
    d.open("toucan", quiet);
    rig.s.failPump(LIBUSB_TRANSFER_ERROR);
    // Listen-only is refused before the pump's state is looked at.
    EXPECT_EQ(errorOf([&] { d.send(CANFrame::classic(1, {})); }), "Cannot transmit in listen-only mode");
    // The empty bulk log shows the refusal came before any write.
    EXPECT_EQ(rig.s.bulkLog().size(), 0u);
}

TEST(TouCANDevice, ReceivedRecords) {
    TouRig rig;
    TouCANDevice d;
    d.open("toucan", CanOpenOptions{});
    // With nothing delivered, a zero timeout returns at once with no frame.
    EXPECT_FALSE(d.receive(0ms).has_value());
    const auto stream = concat({record(0x00, 0x7E8, {0x02, 0x50, 0x03}, 1000),
                                record(0x01, 0xF8DAF110, {1, 2}, 2000),  // identifier masked to 29 bits
                                record(0x02, 0x7DF, {9, 9, 9}, 3000),     // remote: length 0, no data
                                record(0x00, 0xFFFF, {1, 2, 3, 4, 5, 6, 7, 8}, 4000, 12)});
    // Twenty bytes: one record and two bytes kept for the next transfer.
    rig.s.deliver(std::vector<uint8_t>(stream.begin(), stream.begin() + 20));
    auto f = d.receive(0ms);
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(d.receive(0ms).has_value());
    EXPECT_EQ(f->id, 0x7E8u);
    EXPECT_FALSE(f->extended);
    EXPECT_EQ(f->payload(), (std::vector<uint8_t>{0x02, 0x50, 0x03}));
    ASSERT_TRUE(f->timestampUs.has_value());
    // Only differences are checked: device times 1000 and 2000 give stamps 1000 microseconds
    // apart, so one device tick is one microsecond.
    const uint64_t first = *f->timestampUs;
    rig.s.deliver(std::vector<uint8_t>(stream.begin() + 20, stream.end()));
    f = d.receive(1s);
    ASSERT_TRUE(f.has_value());
    // 0xF8DAF110 masked to 29 bits is 0x18DAF110.
    EXPECT_EQ(f->id, 0x18DAF110u);
    EXPECT_TRUE(f->extended);
    EXPECT_EQ(f->payload(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(*f->timestampUs, first + 1000);
    f = d.receive(0ms);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->id, 0x7DFu);
    // The remote record's three data bytes are dropped, leaving length 0 and zeroed data.
    EXPECT_EQ(f->length, 0);
    EXPECT_EQ(f->data[0], 0);
    f = d.receive(0ms);
    ASSERT_TRUE(f.has_value());
    // The declared length 12 is cut to 8, and 0xFFFF masked to 11 bits is 0x7FF; its time 4000
    // lies 3000 after the first record's.
    EXPECT_EQ(f->id, 0x7FFu);  // 11 bits of a standard identifier
    EXPECT_EQ(f->length, 8);
    EXPECT_EQ(*f->timestampUs, first + 3000);
    EXPECT_FALSE(d.receive(0ms).has_value());
}

// receive waits up to its timeout for the pump. A frame delivered from another thread after 50 ms
// ends a 5 s wait, and an empty 30 ms wait must last at least 25 ms.
TEST(TouCANDevice, ReceiveWaitsForTheReadPump) {
    TouRig rig;
    TouCANDevice d;
    d.open("toucan", CanOpenOptions{});
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        rig.s.deliver(record(0, 0x100, {1}));
    });
    const auto f = d.receive(5s);
    late.join();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->id, 0x100u);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(d.receive(30ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 25ms);
}

// The 32-bit device counter wraps between the two records: from 0xFFFFFF00 to 0x00000100 is 0x100
// plus 0x100. The stamps must therefore differ by 0x200 rather than jump back.
TEST(TouCANDevice, TimestampsAcrossTheCounterWrap) {
    TouRig rig;
    TouCANDevice d;
    d.open("toucan", CanOpenOptions{});
    rig.s.deliver(concat({record(0, 1, {}, 0xFFFFFF00u), record(0, 2, {}, 0x00000100u)}));
    const auto a = d.receive(0ms);
    const auto b = d.receive(0ms);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*b->timestampUs - *a->timestampUs, 0x200u);
    // A new session starts the clock afresh.
    d.close();
    d.open("toucan", CanOpenOptions{});
    rig.s.deliver(record(0, 3, {}, 5));
    const auto c = d.receive(0ms);
    ASSERT_TRUE(c.has_value());
    // Device time 5 in the new session must not give a stamp earlier than the first session's
    // first one.
    EXPECT_GE(*c->timestampUs, *a->timestampUs);
}

// Code 0 gives error active, 2 warning, 3 passive and 4 bus off, and code 1 counts a transmit
// overrun. Codes 32, 33, 36, 37 and 39 each count an error frame and a protocol error, and 35
// counts an error frame and an ack error. Codes 5, 34, 38 and 200 change nothing, and without a
// state code the state stays unknown.
TEST(TouCANDevice, StatusCodesIntoHealth) {
    struct Case {
        std::vector<uint8_t> codes;
        CANBusState state;
        uint64_t errorFrames, ackErrors, protocolErrors, txOverruns, busOffEvents;
    };
    const std::vector<Case> cases = {
        {{0}, CANBusState::errorActive, 0, 0, 0, 0, 0},
        {{1}, CANBusState::unknown, 0, 0, 0, 1, 0},
        {{2}, CANBusState::errorWarning, 0, 0, 0, 0, 0},
        {{3}, CANBusState::errorPassive, 0, 0, 0, 0, 0},
        {{4}, CANBusState::busOff, 0, 0, 0, 0, 1},
        {{4, 4}, CANBusState::busOff, 0, 0, 0, 0, 1},
        {{4, 0, 4}, CANBusState::busOff, 0, 0, 0, 0, 2},
        {{32, 33, 36, 37, 39}, CANBusState::unknown, 5, 0, 5, 0, 0},
        {{35}, CANBusState::unknown, 1, 1, 0, 0, 0},
        {{5, 34, 38, 200}, CANBusState::unknown, 0, 0, 0, 0, 0},
    };
    // Bus-off events count entries into bus off: 4, 4 counts one, while 4, 0, 4 counts two because
    // code 0 left bus off in between. A fresh rig and device per case keep counts from carrying
    // over.
    for (const auto& c : cases) {
        TouRig rig;
        TouCANDevice d;
        d.open("toucan", CanOpenOptions{});
        std::vector<uint8_t> bytes;
        for (uint8_t code : c.codes) {
            const auto r = status(code);
            bytes.insert(bytes.end(), r.begin(), r.end());
        }
        rig.s.deliver(bytes);
        const auto h = d.busHealth();
        const std::string label = "first code " + std::to_string(c.codes[0]);
        EXPECT_EQ(h.state, c.state) << label;
        EXPECT_EQ(h.errorFrames, c.errorFrames) << label;
        EXPECT_EQ(h.ackErrors, c.ackErrors) << label;
        EXPECT_EQ(h.protocolErrors, c.protocolErrors) << label;
        EXPECT_EQ(h.txOverruns, c.txOverruns) << label;
        EXPECT_EQ(h.busOffEvents, c.busOffEvents) << label;
        EXPECT_TRUE(h.supported);
        EXPECT_FALSE(h.stale);
        EXPECT_FALSE(h.txErrorCounter.has_value());
        EXPECT_FALSE(d.receive(0ms).has_value()) << "status records are no frames";
    }
}

TEST(TouCANDevice, StatusRecordWithoutLengthChangesNothingAndBusOffOutlivesClose) {
    TouRig rig;
    TouCANDevice d;
    // Before any open, busHealth reports no support.
    EXPECT_FALSE(d.busHealth().supported);
    d.open("toucan", CanOpenOptions{});
    const auto before = d.busHealth();
    // A status record declaring length 0 leaves health unchanged even though its code byte is 4.
    rig.s.deliver(status(4, 0));
    EXPECT_EQ(d.busHealth(), before);
    rig.s.deliver(status(4));
    const auto off = d.busHealth();
    EXPECT_EQ(off.state, CANBusState::busOff);
    // A counted bus-off also stamps updatedAtMs, and close keeps that last health as it was.
    ASSERT_TRUE(off.updatedAtMs.has_value());
    d.close();
    EXPECT_EQ(d.busHealth(), off);
}

// In controller loopback mode, a failing cmd 2 during close (type 0x21, request 2) is thrown only
// after the pump is stopped and the handle closed, so the device ends closed either way.
TEST(TouCANDevice, LoopbackCloseRethrowsTheLastFailure) {
    TouRig rig;
    TouCANDevice d;
    CanOpenOptions o;
    o.selfTest = CanSelfTestMode::controllerLoopback;
    d.open("toucan", o);
    rig.s.fail(0x21, 2, LIBUSB_ERROR_NO_DEVICE);
    rig.s.clearLogs();
    EXPECT_EQ(errorOf([&] { d.close(); }), "TouCAN cmd: libusb error LIBUSB_ERROR_NO_DEVICE");
    EXPECT_FALSE(d.isOpen());
    EXPECT_EQ(rig.s.eventLog(), (std::vector<std::string>{"stop", "close"}));
    // Outside loopback mode the same failure is ignored.
    rig.s.failures.clear();
    d.open("toucan", CanOpenOptions{});
    rig.s.fail(0x21, 2, LIBUSB_ERROR_NO_DEVICE);
    // errorOf yields "(no error)" when the call returns normally, so here close swallowed the same
    // failure.
    EXPECT_EQ(errorOf([&] { d.close(); }), "(no error)");
}

TEST(TouCANDevice, ThroughTheFactory) {
    TouRig rig;
    // The selector is accepted in upper case, and index 0 is added when none is given.
    EXPECT_EQ(karv::desktop::resolveCanSelector("toucan"), "toucan:0");
    EXPECT_EQ(karv::desktop::resolveCanSelector("TOUCAN:1"), "toucan:1");
    // enumerate returns the listed adapters in list order with their IDs, address, serial and
    // location.
    const auto list = TouCANDevice::enumerate();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].serial, "T2");
    EXPECT_EQ(list[1].address, 9);
    EXPECT_EQ(list[1].vendorId, 0x16D0);
    EXPECT_EQ(list[1].productId, 0x0EAC);
    EXPECT_EQ(list[1].locationId, toucan(9).locationId);
    // A serial of its own: the selection cache lives for the whole test program.
    rig.s.devices = {toucan(3, "OTHER"), toucan(4, "FACTORY")};
    std::string error;
    // Index 1 of the new list is address 4; the returned device is already open, so one send
    // reaches the bulk log.
    auto dev = karv::desktop::openDesktopCanDevice("toucan:1", 500000u, error);
    ASSERT_NE(dev, nullptr) << error;
    EXPECT_TRUE(dev->isOpen());
    dev->send(CANFrame::classic(0x7E8, {1}));
    EXPECT_EQ(rig.s.bulkLog().size(), 1u);
    EXPECT_EQ(rig.s.eventLog().front(), "open 16d0:0eac@4 -1 share");
}

// After the pump fails, receive on the factory device keeps trying to reopen its adapter. Another
// serial at the old address is never opened, while the same serial at a new address and location
// is.
TEST(TouCANDevice, ReconnectFindsTheSameAdapterElsewhereAndRefusesAnother) {
    TouRig rig;
    // "toucan:2" is used by no other test: the selection cache lives for the whole test program.
    rig.s.devices = {toucan(3, "A"), toucan(4, "B"), toucan(5, "SAME")};
    std::string error;
    auto device = karv::desktop::openDesktopCanDevice("toucan:2", CanOpenOptions{}, error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(rig.s.eventLog().front(), "open 16d0:0eac@5 -1 share");
    karv::testing::StdoutCapture log;
    // The adapter goes away: the read pump fails.
    rig.s.failPump(LIBUSB_TRANSFER_NO_DEVICE);
    // With the factory device, the failed pump makes receive return no frame rather than throw.
    EXPECT_FALSE(device->receive(1ms).has_value());
    // Another TouCAN where it was is not taken.
    rig.s.devices = {toucan(3, "A"), toucan(4, "B"), toucan(5, "OTHER")};
    rig.s.clearLogs();
    // Forty polls of 10 ms give the device time to look for its adapter. None may open the
    // stranger, and the device reports itself closed meanwhile.
    for (int i = 0; i < 40; ++i) device->receive(10ms);
    EXPECT_FALSE(device->isOpen());
    for (const auto& e : rig.s.eventLog()) EXPECT_EQ(e.rfind("open", 0), std::string::npos) << e;
    // The same one, back at another address and another position.
    rig.s.devices = {toucan(3, "A"), toucan(9, "SAME")};
    // Up to 300 polls of 10 ms are allowed for the reopen at address 9.
    for (int i = 0; i < 300 && !device->isOpen(); ++i) device->receive(10ms);
    ASSERT_TRUE(device->isOpen());
    bool reopened = false;
    for (const auto& e : rig.s.eventLog()) reopened = reopened || e == "open 16d0:0eac@9 -1 share";
    EXPECT_TRUE(reopened);
    // The reopened device receives again through its new pump.
    rig.s.deliver(record(0, 0x7E8, {1, 2}));
    const auto f = device->receive(1s);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->id, 0x7E8u);
}
