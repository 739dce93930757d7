// usbcan-tool's commands in-process on the scripted USB device, and the
// built program without an adapter and on a TouCAN emulated by umockdev.
#include <gtest/gtest.h>

#include <libusb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/UsbTestSupport.h"
#include "support/RunProgram.h"
#include "tools/usbcan-tool/UsbCanTool.h"

using namespace std::chrono_literals;
using karv::testing::ScriptedUsb;
using karv::testing::UsbScript;

namespace {

// The exact usage text on standard output; cases compare it byte for byte both for help (status 0)
// and after a missing or unknown command (status 1 or 2).
const std::string kUsage =
    "Usage: usbcan-tool <command> [options]\n"
    "\n"
    "Commands:\n"
    "  list                            list attached Rusoku TouCAN devices\n"
    "  dump   [--bitrate N] [--duration N]\n"
    "                                  print received frames as ID#HEX lines\n"
    "  send   <id> [<bytes>] [--ext] [--bitrate N]\n"
    "                                  send one classic CAN frame (payload as\n"
    "                                  packed 'DEADBEEF' or 'DE AD BE EF')\n"
    "  loopback [--id 0x123] [--count N] [--bitrate N]\n"
    "                                  send pings and wait for replies\n"
    "\n"
    "Defaults: bitrate 500000 bps, classic CAN, standard 11-bit IDs.\n";

// Everything one in-process run produced: the value runUsbCanTool returned and what it wrote to
// each of the two streams.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// String streams stand in for stdout and stderr, so each stream's text can be compared exactly;
// the tests set up a ScriptedUsb before calling and read its logs afterwards.
ToolRun run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = karv::tools::runUsbCanTool(args, out, err);
    return {status, out.str(), err.str()};
}

// The vendor and product ids are the ones list prints as vid=0x16D0 pid=0x0EAC; tests vary only
// the bus address, the location (printed as location=0x…) and the serial, and an empty serial
// lists as (unknown).
karv::desktop::UsbDeviceInfo toucan(uint32_t address, uint32_t location, std::string serial) {
    return {0x16D0, 0x0EAC, location, address, std::move(serial)};
}

// A receive record of the adapter.
std::vector<uint8_t> record(uint8_t flags, uint32_t id, std::vector<uint8_t> data) {
    // Layout: flags in byte 0, the identifier in bytes 1 to 4, the data length in byte 5 and the
    // data from byte 6, the rest zero. Example: record(0, 0x7E8, {2, 0x50, 3}) gives 00 00 00 07
    // E8 03 02 50 03 and then nine zeros; the send cases expect written frames in the same layout.
    std::vector<uint8_t> r(18, 0);
    r[0] = flags;
    // Shifts of 24, 16, 8 and 0 put the most significant byte first: 0x18DAF110 becomes 18 DA F1
    // 10.
    for (int i = 0; i < 4; ++i) r[1 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    r[5] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), r.begin() + 6);
    return r;
}

// One scripted TouCAN attached.
struct ToolRig {
    ScriptedUsb usb;
    // Aliases the script held by usb, so it has to stay declared after usb: members are
    // initialized in declaration order.
    UsbScript& s = *usb.script;
    // Tests that need other device sets overwrite s.devices before running a command.
    ToolRig() { s.devices = {toucan(5, 0x01230000, "TC1")}; }
    // Every frame written comes straight back, as from a second node that echoes.
    void echo() {
        // Handing the written bytes back unchanged works because a written frame record has the
        // same 18-byte layout as a receive record; the endpoint argument is ignored.
        s.onBulk = [this](uint8_t, const std::vector<uint8_t>& bytes) { s.deliver(bytes); };
    }
    // Only the bytes of each logged bulk write, in order, for comparing against expected records
    // or counting them.
    std::vector<std::vector<uint8_t>> written() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& b : s.bulkLog()) out.push_back(b.bytes);
        return out;
    }
    // Until the driver's read pump runs (the command has opened the adapter).
    void waitForPump() {
        // Polls the event log every 2 ms for the "pump 64" entry; after 20 s it returns anyway, so
        // a pump that never starts leaves the test to fail on its own checks instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto events = s.eventLog();
            if (std::find(events.begin(), events.end(), "pump 64") != events.end()) return;
            std::this_thread::sleep_for(2ms);
        }
    }
    // True only when "close" is the last USB event, so the adapter was released after every other
    // USB action, error paths included; an empty log counts as false.
    bool closedAtEnd() {
        const auto events = s.eventLog();
        return !events.empty() && events.back() == "close";
    }
};

}  // namespace

TEST(UsbCanTool, ArgumentTable) {
    ToolRig rig;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // Status 1 for no command or a runtime error, 0 for help or version, 2 for a usage error; help
    // and --version win over any later arguments, and command names are case-sensitive. The
    // runtime "stoul" message is the failing std::stoul conversion's text after the tool's prefix.
    const std::vector<Case> cases = {
        {{}, 1, kUsage, ""},
        {{"help"}, 0, kUsage, ""},
        {{"--help"}, 0, kUsage, ""},
        {{"-h", "list"}, 0, kUsage, ""},
        {{"--version"}, 0, "usbcan-tool 1.7.1025\n", ""},
        {{"--version", "list", "x"}, 0, "usbcan-tool 1.7.1025\n", ""},
        {{"foo"}, 2, kUsage, "usbcan-tool: unknown command `foo`\n\n"},
        {{"LIST"}, 2, kUsage, "usbcan-tool: unknown command `LIST`\n\n"},
        {{"send"}, 2, "", "send: missing CAN id (e.g. `send 0x123 DEADBEEF`)\n"},
        {{"send", "--ext"}, 2, "", "send: missing CAN id (e.g. `send 0x123 DEADBEEF`)\n"},
        {{"send", "--bitrate", "250000"}, 2, "", "send: missing CAN id (e.g. `send 0x123 DEADBEEF`)\n"},
        {{"send", "F"}, 2, "", "send: invalid CAN id `F`\n"},
        {{"send", ""}, 2, "", "send: invalid CAN id ``\n"},
        {{"send", "--ext", "", "0x123"}, 2, "", "send: invalid CAN id ``\n"},
        {{"send", "0xZZ"}, 2, "", "send: invalid CAN id `0xZZ`\n"},
        {{"send", "0x123", "DEAD", "BEEF"}, 2, "", "send: invalid payload (expected hex bytes)\n"},
        {{"send", "0x123", "ABC"}, 2, "", "send: invalid payload (expected hex bytes)\n"},
        {{"send", "0x123", "0102030405060708", "09"}, 2, "", "send: invalid payload (expected hex bytes)\n"},
        {{"send", "0x123", "GG"}, 2, "", "send: invalid payload (expected hex bytes)\n"},
        {{"send", "0x123", "010203040506070809"}, 2, "", "send: classic CAN payload limited to 8 bytes\n"},
        {{"send", "0x123", "--bitrate", "abc"}, 1, "", "usbcan-tool: stoul\n"},
        {{"dump", "--bitrate", "abc"}, 1, "", "usbcan-tool: stoul\n"},
        {{"dump", "--bitrate", "300000"}, 1, "", "usbcan-tool: Unsupported TouCAN bitrate: 300000\n"},
        {{"loopback", "-b", "800000"}, 1, "", "usbcan-tool: Unsupported TouCAN bitrate: 800000\n"},
    };
    // All cases share one rig, so the final empty event log covers every case together.
    for (const Case& c : cases) {
        std::string label;
        // Joins the arguments with spaces to label each failing expectation; the empty case gets
        // an empty label.
        for (const auto& a : c.args) label += a + " ";
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
    // None of these reached the adapter's USB layer.
    EXPECT_TRUE(rig.s.eventLog().empty());
}

TEST(UsbCanTool, WithoutAnAdapter) {
    ScriptedUsb usb;  // lists nothing, as a USB layer that cannot start
    // An empty listing is reported on stderr with status 1 but without the usbcan-tool: prefix the
    // thrown errors carry.
    EXPECT_EQ(run({"list"}).err, "No Rusoku TouCAN devices found.\n");
    EXPECT_EQ(run({"list"}).status, 1);
    // Each command that needs an adapter fails the same way before printing anything, dump's
    // header included.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"dump", "--duration", "1"}, {"send", "0x123", "DEADBEEF"}, {"loopback", "--count", "1"}}) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "usbcan-tool: Selected TouCAN adapter is not connected\n") << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
}

TEST(UsbCanTool, ListWithAndWithoutSerial) {
    ToolRig rig;
    // List keeps this order, prints the location as eight hex digits (0 as 0x00000000) and the
    // empty serial as (unknown).
    rig.s.devices = {toucan(5, 0x01230000, "TC1"), toucan(7, 0x01400000, ""), toucan(9, 0, "X")};
    // A --version after the command does not replace the listing.
    const ToolRun r = run({"list", "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Found 3 TouCAN device(s):\n"
              "  location=0x01230000 vid=0x16D0 pid=0x0EAC serial=TC1\n"
              "  location=0x01400000 vid=0x16D0 pid=0x0EAC serial=(unknown)\n"
              "  location=0x00000000 vid=0x16D0 pid=0x0EAC serial=X\n");
    EXPECT_TRUE(rig.s.eventLog().empty()) << "listing opens nothing";
}

TEST(UsbCanTool, SendWritesOneRecordPerFrame) {
    struct Case {
        std::vector<std::string> args;
        std::string printed;
        std::vector<uint8_t> record;
    };
    // 123 and 291 are read as decimal, becoming 0x7B and 0x123. Without --ext the record keeps
    // 0x18DB33F1 & 0x7FF = 0x3F1 while the printed text still shows the full 18DB33F1.
    const std::vector<Case> cases = {
        {{"0x123", "DEADBEEF"}, "sent 123#DEADBEEF\n",
         {0, 0, 0, 0x01, 0x23, 4, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"0x18DB33F1", "0102", "--ext"}, "sent X18DB33F1#0102\n",
         {1, 0x18, 0xDB, 0x33, 0xF1, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Without --ext a standard frame: the driver keeps 11 bits of the identifier.
        {{"0x18DB33F1", "0102"}, "sent 18DB33F1#0102\n", {0, 0, 0, 0x03, 0xF1, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // --ext takes 0x123 as its value: the identifier is AA, the payload empty.
        {{"--ext", "0x123", "AA"}, "sent X0AA#\n", {1, 0, 0, 0, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"7"}, "sent 007#\n", {0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"7FF"}, "sent 7FF#\n", {0, 0, 0, 0x07, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"123", "AA"}, "sent 07B#AA\n", {0, 0, 0, 0, 0x7B, 1, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"291", "de.ad.be.ef"}, "sent 123#DEADBEEF\n",
         {0, 0, 0, 0x01, 0x23, 4, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"0x123", "DE:AD:BE:EF"}, "sent 123#DEADBEEF\n",
         {0, 0, 0, 0x01, 0x23, 4, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"0x123", "DE", "AD", "BE", "EF"}, "sent 123#DEADBEEF\n",
         {0, 0, 0, 0x01, 0x23, 4, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"0x123", "0102030405060708"}, "sent 123#0102030405060708\n",
         {0, 0, 0, 0x01, 0x23, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // A fresh rig per case, so the bulk log holds exactly the one record this send wrote.
        ToolRig rig;
        std::vector<std::string> args{"send"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, 0) << c.printed << r.err;
        EXPECT_EQ(r.out, c.printed);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(rig.written(), (std::vector<std::vector<uint8_t>>{c.record})) << c.printed;
        EXPECT_TRUE(rig.closedAtEnd());
    }
}

TEST(UsbCanTool, SendOpensTheFirstAdapterAtTheBitrate) {
    ToolRig rig;
    // Two adapters at addresses 5 and 9; the first open event names address 5, the first one
    // listed.
    rig.s.devices = {toucan(5, 0x01230000, "TC1"), toucan(9, 0x01400000, "TC2")};
    EXPECT_EQ(run({"send", "0x123", "-b", "250000"}).status, 0);
    EXPECT_EQ(rig.s.eventLog().front(), "open 16d0:0eac@5 -1 share");
    bool sawInit = false;
    // Only the control transfer logged as TouCAN init is checked; its out bytes must match the
    // ones expected for the 250000 given by -b.
    for (const auto& c : rig.s.controlLog()) {
        if (c.what != "TouCAN init") continue;
        sawInit = true;
        EXPECT_EQ(c.out, (std::vector<uint8_t>{14, 5, 4, 0, 10, 0, 0, 0x01, 0x00}));
    }
    // Without this, a run that never sent the init would pass, since the loop alone checks
    // nothing.
    EXPECT_TRUE(sawInit);
}

TEST(UsbCanTool, AdapterFailureEndsWithItsTextAfterTheClose) {
    ToolRig rig;
    // Every bulk write fails; the error text carries the libusb error name, and the adapter is
    // still closed before the command returns.
    rig.s.failBulk = LIBUSB_ERROR_NO_DEVICE;
    const ToolRun r = run({"send", "0x123", "01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usbcan-tool: TouCAN bulk write: libusb error LIBUSB_ERROR_NO_DEVICE\n");
    EXPECT_TRUE(rig.closedAtEnd());
    // The same rig serves a second run: bulk failures are switched off and one control request
    // made to fail instead, which dump reports as its get_state failure.
    rig.s.failBulk = 0;
    rig.s.fail(0xA1, 0x22, LIBUSB_ERROR_PIPE);
    const ToolRun d = run({"dump"});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "usbcan-tool: TouCAN get_state: libusb error LIBUSB_ERROR_PIPE\n");
    EXPECT_TRUE(rig.closedAtEnd());
}

TEST(UsbCanTool, DumpPrintsReceivedFrames) {
    ToolRig rig;
    // A second thread delivers because run() blocks for the whole dump; waiting for the pump makes
    // sure the adapter is open before the records arrive.
    std::thread adapter([&] {
        // Once the pump runs, the adapter sends two frames and a status record.
        rig.waitForPump();
        std::vector<uint8_t> bytes = record(0, 0x7E8, {0x02, 0x50, 0x03});
        const auto ext = record(1, 0x18DAF110, {1, 2});
        const auto status = record(4, 0, {2});
        bytes.insert(bytes.end(), ext.begin(), ext.end());
        bytes.insert(bytes.end(), status.begin(), status.end());
        // One delivery holds all three records back to back; the dump splits them, prints both
        // frames and prints nothing for the record with flags 4.
        rig.s.deliver(bytes);
    });
    const auto start = std::chrono::steady_clock::now();
    // --bitrate 0 is accepted and shown in the header, and --duration 1 ends the dump after about
    // a second.
    const ToolRun r = run({"dump", "--duration", "1", "--bitrate", "0"});
    adapter.join();
    // The dump must run its whole second rather than stop once the data is in; the check allows
    // 100 ms under it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "# TouCAN listening at 0 bps (Ctrl-C to stop)\n7E8#025003\nX18DAF110#0102\n");
    EXPECT_TRUE(rig.closedAtEnd());
}

TEST(UsbCanTool, LoopbackWithAnEchoingAdapter) {
    ToolRig rig;
    rig.echo();
    // Each ping carries CAFE and then a four-digit hex counter, sent on id 0x123 at the default
    // 500000 bps; the echo makes every tx line be followed by an rx line with the same frame.
    const ToolRun r = run({"loopback", "--count", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "# loopback: sending 2 frame(s) on id 0x123 at 500000 bps\n"
              "tx  123#CAFE0000\n"
              "rx  123#CAFE0000\n"
              "tx  123#CAFE0001\n"
              "rx  123#CAFE0001\n");
    // Only the pings are written: the echoes are received, not sent again.
    EXPECT_EQ(rig.written().size(), 2u);
    EXPECT_TRUE(rig.closedAtEnd());
}

TEST(UsbCanTool, LoopbackOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string header;
        size_t frames;
        std::string firstTx;
    };
    // --count x is unreadable and falls back to 5; -2 is read as -2 and printed, yet no frame is
    // sent; --id zz falls back to 0x123. firstTx is empty where nothing is sent, and a zero-length
    // substr then compares equal.
    const std::vector<Case> cases = {
        {{"--count", "x"}, "# loopback: sending 5 frame(s) on id 0x123 at 500000 bps\n", 5, "tx  123#CAFE0000\n"},
        {{"--count", "0"}, "# loopback: sending 0 frame(s) on id 0x123 at 500000 bps\n", 0, ""},
        {{"--count", "-2"}, "# loopback: sending -2 frame(s) on id 0x123 at 500000 bps\n", 0, ""},
        {{"--id", "0x7E0", "--count", "1"}, "# loopback: sending 1 frame(s) on id 0x7E0 at 500000 bps\n", 1,
         "tx  7E0#CAFE0000\n"},
        {{"--id", "zz", "--count", "1", "--bitrate", "125000"},
         "# loopback: sending 1 frame(s) on id 0x123 at 125000 bps\n", 1, "tx  123#CAFE0000\n"},
        // Above 11 bits the frame stays a standard one.
        {{"--id", "0x18DB33F1", "--count", "1"}, "# loopback: sending 1 frame(s) on id 0x18DB33F1 at 500000 bps\n", 1,
         "tx  18DB33F1#CAFE0000\n"},
    };
    for (const Case& c : cases) {
        ToolRig rig;
        rig.echo();
        std::vector<std::string> args{"loopback"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, 0) << c.header << r.err;
        // Stops the case before the second substr, whose start would be past the end of a shorter
        // output and throw.
        ASSERT_GE(r.out.size(), c.header.size());
        EXPECT_EQ(r.out.substr(0, c.header.size()), c.header);
        EXPECT_EQ(r.out.substr(c.header.size(), c.firstTx.size()), c.firstTx);
        EXPECT_EQ(rig.written().size(), c.frames) << c.header;
        // Byte 0 of a written record holds the flags; 0 means a standard frame even for the id
        // 0x18DB33F1.
        for (const auto& w : rig.written()) EXPECT_EQ(w[0], 0) << "never extended";
        EXPECT_TRUE(rig.closedAtEnd());
    }
}

TEST(UsbCanTool, LoopbackWithASilentAdapter) {
    ToolRig rig;
    // Without an echo every ping times out, yet the loop sends all of them and still exits 0.
    const ToolRun r = run({"loopback", "--count", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "# loopback: sending 2 frame(s) on id 0x123 at 500000 bps\n"
              "tx  123#CAFE0000\n"
              "rx  (timeout)\n"
              "tx  123#CAFE0001\n"
              "rx  (timeout)\n");
}

// --- The built program ------------------------------------------------------

TEST(UsbCanToolProgram, ArgumentsAndNoAdapterPaths) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // The same expectations against the built binary in its own process; the adapter cases expect
    // no TouCAN to be attached where the tests run.
    const std::vector<Case> cases = {
        {{}, 1, kUsage, ""},
        {{"help"}, 0, kUsage, ""},
        {{"--version"}, 0, "usbcan-tool 1.7.1025\n", ""},
        {{"foo"}, 2, kUsage, "usbcan-tool: unknown command `foo`\n\n"},
        {{"send", "F"}, 2, "", "send: invalid CAN id `F`\n"},
        {{"send", "0x123", "DEAD", "BEEF"}, 2, "", "send: invalid payload (expected hex bytes)\n"},
        {{"send", "0x123", "010203040506070809"}, 2, "", "send: classic CAN payload limited to 8 bytes\n"},
        {{"dump", "--bitrate", "abc"}, 1, "", "usbcan-tool: stoul\n"},
        {{"list"}, 1, "", "No Rusoku TouCAN devices found.\n"},
        {{"dump"}, 1, "", "usbcan-tool: Selected TouCAN adapter is not connected\n"},
        {{"send", "0x123", "DE:AD:BE:EF"}, 1, "", "usbcan-tool: Selected TouCAN adapter is not connected\n"},
        {{"loopback"}, 1, "", "usbcan-tool: Selected TouCAN adapter is not connected\n"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        // USBCAN_TOOL_PROGRAM is the built program's path from the build; 30.0 is the limit handed
        // to runProgram.
        const auto r = karv::testing::runProgram(USBCAN_TOOL_PROGRAM, c.args, 30.0);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

namespace {

karv::testing::ProgramResult underUmockdev(const std::vector<std::string>& devices,
                                           const std::vector<std::string>& args) {
    // Example: devices {"hub","toucan"} with args {"list"} give -d <dir>/hub.umockdev -d
    // <dir>/toucan.umockdev -- <tool> list.
    std::vector<std::string> all;
    for (const std::string& d : devices) {
        all.push_back("-d");
        all.push_back(std::string(UMOCKDEV_DEVICES) + "/" + d + ".umockdev");
    }
    all.push_back("--");
    all.push_back(USBCAN_TOOL_PROGRAM);
    all.insert(all.end(), args.begin(), args.end());
    // umockdev-run preloads its library into the tool, so ASan's check of the library order is
    // turned off; leak detection stays on.
    return karv::testing::runProgram(UMOCKDEV_RUN, all, 60.0,
                                     {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"});
}

}  // namespace

TEST(UsbCanToolProgram, UnderUmockdev) {
    if (std::string(UMOCKDEV_RUN).empty()) GTEST_SKIP() << "umockdev-run is not installed";
    // A hub and an adapter recorded together list as the one TouCAN, with its recorded location
    // and serial.
    auto r = underUmockdev({"hub", "toucan"}, {"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Found 1 TouCAN device(s):\n  location=0x01230000 vid=0x16D0 pid=0x0EAC serial=TC000123\n");
    r = underUmockdev({"toucan-noserial"}, {"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Found 1 TouCAN device(s):\n  location=0x01400000 vid=0x16D0 pid=0x0EAC serial=(unknown)\n");
    // Other adapters are no TouCAN.
    r = underUmockdev({"hub", "gsusb", "peak"}, {"list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No Rusoku TouCAN devices found.\n");
    // send reaches the adapter: the driver's first request fails on the emulation.
    r = underUmockdev({"hub", "toucan"}, {"send", "0x123", "DEADBEEF"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usbcan-tool: TouCAN get_state: libusb error LIBUSB_ERROR_IO\n");
    // The bitrate error appears instead of the get_state failure that send hits, so the bitrate is
    // rejected before the adapter is touched.
    r = underUmockdev({"hub", "toucan"}, {"dump", "--bitrate", "300000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "usbcan-tool: Unsupported TouCAN bitrate: 300000\n");
}

// SIGINT and SIGTERM end the dump and loopback loops, with exit 0. Each run
// happens in a child process: the stop flag stays set for the process's life.
TEST(UsbCanTool, SignalsEndTheLoops) {
    struct Case {
        std::vector<std::string> args;
        int signal;
        std::string outStart;
    };
    const std::vector<Case> cases = {
        {{"dump"}, SIGINT, "# TouCAN listening at 500000 bps (Ctrl-C to stop)\n"},
        {{"dump", "--duration", "60"}, SIGTERM, "# TouCAN listening at 500000 bps (Ctrl-C to stop)\n"},
        {{"loopback", "--count", "1000"}, SIGINT, "# loopback: sending 1000 frame(s) on id 0x123 at 500000 bps\n"},
    };
    for (const Case& c : cases) {
        int pipeFds[2];
        // The pipe carries the child's status and output back to the parent.
        ASSERT_EQ(pipe(pipeFds), 0);
        const auto start = std::chrono::steady_clock::now();
        // fork copies only the calling thread, so the rig and the signaller thread are created
        // inside the child.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipeFds[0]);
            alarm(30);  // a loop that never ends kills the child instead of hanging the test
            ToolRig rig;
            std::thread signaller([&] {
                // Once the adapter is open the handler is in place; then let the loop run a while.
                rig.waitForPump();
                std::this_thread::sleep_for(300ms);
                // Only the child gets the signal; dump without --duration and a 1000-ping loop
                // with no echo would otherwise run far longer than the test allows.
                kill(getpid(), c.signal);
            });
            const ToolRun r = run(c.args);
            signaller.join();
            // Status on the first line, then the captured stdout, parsed by the parent's substr
            // checks.
            const std::string report = std::to_string(r.status) + "\n" + r.out;
            (void)!write(pipeFds[1], report.data(), report.size());
            // _exit keeps the child from returning into the copied test loop and later tests, and
            // skips its exit handlers.
            _exit(0);
        }
        // With the parent's write end closed, read sees end of file once the child exits.
        close(pipeFds[1]);
        std::string report;
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
        close(pipeFds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Exit 0 shows the child reached _exit, not that the alarm or a signal's default action
        // ended it.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.args[0];
        EXPECT_EQ(report.substr(0, 2), "0\n") << c.args[0];
        EXPECT_EQ(report.substr(2, c.outStart.size()), c.outStart);
        // Under 20 s shows the signal, not the 30 s alarm, ended the loop.
        EXPECT_LT(elapsed, 20s) << c.args[0];
    }
}
