// serialcan-tool: arguments through the built program, commands in-process
// and end to end on a socat pty pair against a scripted OpenPort 2.0.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/openport/OpenPortSerialTransport.h"
#include "support/RunProgram.h"
#include "tools/serialcan-tool/SerialCanTestSupport.h"
#include "tools/serialcan-tool/SerialCanTool.h"

using karv::desktop::OpenPortSerialTransport;
using karv::testing::canOpenBytes;
using karv::testing::FakeOpenPort;
using karv::testing::klineOpenBytes;
using karv::testing::klineRecord;
using karv::testing::runProgram;
using karv::testing::SocatPtyPair;
using karv::testing::TempDir;
using karv::testing::ToolProcess;
using namespace std::chrono_literals;

namespace {

// The exact usage text. It goes to standard output for no arguments, for the help forms and, with
// an error on standard error, for an unknown command.
const std::string kUsage =
    "Usage: serialcan-tool <command> [options]\n"
    "\n"
    "Examples:\n"
    "  serialcan-tool list\n"
    "  serialcan-tool dump --device /dev/ttyACM0 --duration 5\n"
    "  serialcan-tool send 0x123 DEADBEEF --device /dev/ttyACM0\n"
    "  serialcan-tool kline-open --protocol iso14230 --device /dev/ttyACM0\n"
    "  serialcan-tool kline-send C103F18166 --protocol iso14230\n"
    "\n"
    "Commands:\n"
    "  list                            list candidate OpenPort serial devices\n"
    "  dump   [--device PATH] [--bitrate N] [--duration N]\n"
    "                                  print received frames as ID#HEX lines\n"
    "  send   <id> [<bytes>] [--ext] [--device PATH] [--bitrate N]\n"
    "                                  send one classic CAN frame\n"
    "  kline-open [--device PATH] [--protocol iso14230|iso9141|auto] [--bitrate N]\n"
    "                                  open and close a raw K-Line channel without init\n"
    "  kline-dump [--device PATH] [--protocol iso14230|iso9141|auto] [--bitrate N] [--duration N]\n"
    "                                  print raw K-Line messages as HEX lines\n"
    "  kline-send <bytes> [--device PATH] [--protocol iso14230|iso9141|auto] [--bitrate N]\n"
    "                                  send one raw K-Line message and print one response if received\n"
    "\n"
    "Defaults: device openport, CAN bitrate 500000 bps, K-Line bitrate 10400 bps.\n";

// Runs the built binary with a 30 s limit; a killed run reports 128 + signal as its status.
karv::testing::ProgramResult tool(const std::vector<std::string>& args) {
    return runProgram(SERIALCAN_TOOL_PROGRAM, args, 30.0);
}

// Status and captured streams of runSerialCanTool called in this process with string streams,
// without a child process.
struct InProcess {
    int status;
    std::string out;
    std::string err;
};

InProcess runInProcess(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = karv::tools::runSerialCanTool(args, out, err);
    return {status, out.str(), err.str()};
}

// A CAN transmit as the adapter receives it: command line, CRLF, then the raw body.
std::string canTransmit(const std::string& line, const std::string& body) { return line + "\r\n" + body; }

}  // namespace

// The table shows the exit codes. Help and version give 0, no arguments and failures while running
// give 1, and argument errors give 2. Offending arguments are quoted in backticks, so an empty one
// shows as ``. --version wins only as the first argument, whatever follows it.
TEST(SerialCanTool, ArgumentsThroughTheProgram) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, 1, kUsage, ""},
        {{"help"}, 0, kUsage, ""},
        {{"--help"}, 0, kUsage, ""},
        {{"-h"}, 0, kUsage, ""},
        {{"HELP"}, 2, kUsage, "serialcan-tool: unknown command `HELP`\n\n"},
        {{"foo"}, 2, kUsage, "serialcan-tool: unknown command `foo`\n\n"},
        {{"--version"}, 0, "serialcan-tool 1.7.1025\n", ""},
        {{"--version", "list", "x"}, 0, "serialcan-tool 1.7.1025\n", ""},
        {{"send"}, 2, "", "send: missing CAN id, for example `send 0x123 DEADBEEF`\n"},
        {{"send", "--ext"}, 2, "", "send: missing CAN id, for example `send 0x123 DEADBEEF`\n"},
        {{"send", ""}, 2, "", "send: invalid CAN id ``\n"},
        // An empty argument is never an option's value: nothing is opened.
        {{"send", "--ext", "", "0x123", "--device", "/nonexistent"}, 2, "", "send: invalid CAN id ``\n"},
        {{"send", "-d", "", "0x123"}, 2, "", "send: invalid CAN id ``\n"},
        {{"send", "0xZZ", "AA"}, 2, "", "send: invalid CAN id `0xZZ`\n"},
        {{"send", "xyz"}, 2, "", "send: invalid CAN id `xyz`\n"},
        {{"send", "0x123", "DEAD", "BEEF"}, 2, "", "send: invalid payload, expected hex bytes\n"},
        {{"send", "0x123", "ABC"}, 2, "", "send: invalid payload, expected hex bytes\n"},
        {{"send", "0x123", "0G"}, 2, "", "send: invalid payload, expected hex bytes\n"},
        {{"send", "0x123", "0102030405060708", "09"}, 2, "", "send: invalid payload, expected hex bytes\n"},
        {{"send", "0x123", "010203040506070809"}, 2, "", "send: classic CAN payload is limited to 8 bytes\n"},
        {{"kline-send"}, 2, "", "kline-send: missing payload, for example `kline-send C103F18166`\n"},
        {{"kline-send", "C1", "3"}, 2, "", "kline-send: invalid payload, expected hex bytes\n"},
        {{"kline-send", "XYZW"}, 2, "", "kline-send: invalid payload, expected hex bytes\n"},
        {{"kline-open", "--device", "/nonexistent"}, 1, "",
         "serialcan-tool: open(/nonexistent): No such file or directory\n"},
        {{"kline-send", "C103F18166", "-d", "/nonexistent"}, 1, "",
         "serialcan-tool: open(/nonexistent): No such file or directory\n"},
        {{"send", "0x123", "AA", "--device", "cu.karvnothing"}, 1, "",
         "serialcan-tool: open(/dev/cu.karvnothing): No such file or directory\n"},
        {{"dump", "--device", "/nonexistent", "--bitrate", "abc"}, 1, "", "serialcan-tool: invalid bitrate `abc`\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Brackets make empty arguments visible in a failure message.
        for (const auto& a : c.args) shown += "[" + a + "] ";
        const auto r = tool(c.args);
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

// Meaningful only on a machine with no adapter, so it skips otherwise.
TEST(SerialCanTool, ListWithoutAnAdapter) {
    // The test machine has no OpenPort attached.
    if (!OpenPortSerialTransport::enumerate().empty()) GTEST_SKIP() << "an OpenPort is attached";
    const auto r = tool({"list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No /dev/ttyACM* serial devices found.\n");
    const auto dump = tool({"dump", "--duration", "1"});
    EXPECT_EQ(dump.status, 1);
    EXPECT_EQ(dump.err, "serialcan-tool: No Tactrix OpenPort serial device found under /dev/ttyACM*\n");
    // "openport:1" asks for the second detected adapter, which is out of range when none are
    // detected.
    const auto index = tool({"kline-open", "--device", "openport:1"});
    EXPECT_EQ(index.status, 1);
    EXPECT_EQ(index.err, "serialcan-tool: Tactrix OpenPort index 1 is out of range; detected 0 device(s)\n");
}

// Builds a fake sysfs tree. Each tty has a class/tty/<name>/device link to a USB interface
// directory, whose parent directory holds idVendor and idProduct. There are two ttyACM entries
// with one product and a ttyUSB entry with another.
TEST(SerialCanTool, ListInProcessFromSysfs) {
    namespace fs = std::filesystem;
    TempDir root;
    const auto addTty = [&](const std::string& name, const std::string& product, int n) {
        const fs::path usb = root.path() / "devices" / ("usb" + std::to_string(n)) / "1-1";
        fs::create_directories(usb / "1-1:1.0" / "tty" / name);
        std::ofstream(usb / "idVendor") << "0403\n";
        std::ofstream(usb / "idProduct") << product << "\n";
        fs::create_directories(root.path() / "class" / "tty" / name);
        fs::create_directory_symlink(usb / "1-1:1.0", root.path() / "class" / "tty" / name / "device");
    };
    addTty("ttyACM2", "cc4d", 1);
    addTty("ttyACM0", "cc4d", 2);
    addTty("ttyUSB0", "6001", 3);
    OpenPortSerialTransport::setSysfsRoot(root.path().string());
    // "--version" after the command is not the version request; list runs.
    const auto found = runInProcess({"list", "--version"});
    // A missing root yields no devices. The root is restored to /sys before any check, so later
    // tests see the real tree.
    OpenPortSerialTransport::setSysfsRoot((root.path() / "none").string());
    const auto none = runInProcess({"list"});
    OpenPortSerialTransport::setSysfsRoot("/sys");
    EXPECT_EQ(found.status, 0);
    // Only the two ttyACM entries are listed, in name order, although ttyACM2 was created first.
    EXPECT_EQ(found.out, "/dev/ttyACM0\n/dev/ttyACM2\n");
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "No /dev/ttyACM* serial devices found.\n");
}

TEST(SerialCanTool, KLineSendEndToEnd) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    // The fake answers every transmit with one channel-4 record, so the tool prints the request
    // line and then the reply line.
    fake.onTransmit([](FakeOpenPort& f, const std::vector<uint8_t>&, int) {
        f.write(klineRecord('4', 0x00, {0x83, 0xF1, 0x10}));
    });
    const auto r = tool({"kline-send", "C103F18166", "--device", pty.devicePath()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "C103F18166\n83F110\n");
    EXPECT_EQ(r.err, "");
    // The tool has exited, but its closing bytes may still be in the pty; waiting for atz makes
    // the comparison see them.
    EXPECT_TRUE(fake.waitFor("atz\r\n"));
    EXPECT_EQ(fake.received(), klineOpenBytes("ato4 512 10400 0") + "att4 5 0\r\n" +
                                   std::string("\xC1\x03\xF1\x81\x66", 5) + "atc4\r\natz\r\n");

    // No answer within a second: only the request line.
    fake.onTransmit(nullptr);
    fake.clearReceived();
    // The payload given one byte per argument, with -d for --device. With no reply the tool still
    // exits 0 after waiting about a second.
    const auto silent = tool({"kline-send", "C1", "03", "F1", "81", "66", "-d", pty.devicePath()});
    EXPECT_EQ(silent.status, 0) << silent.err;
    EXPECT_EQ(silent.out, "C103F18166\n");
    EXPECT_GE(silent.seconds, 0.9);
    // The tool has ended, but its closing bytes may still be on their way
    // through the pty: clearing before they arrive would leave them to the
    // next run's capture.
    EXPECT_TRUE(fake.waitFor("atz\r\n"));
    EXPECT_EQ(fake.received(), klineOpenBytes("ato4 512 10400 0") + "att4 5 0\r\n" +
                                   std::string("\xC1\x03\xF1\x81\x66", 5) + "atc4\r\natz\r\n");

    // K-Line messages have no length limit.
    fake.clearReceived();
    std::string hex;
    std::string bytes;
    // i & 0xFF wraps, so the 300 bytes run 0x00 through 0xFF and then 0x00 through 0x2B. The hex
    // is 600 characters, and the transmit line counts 300.
    for (int i = 0; i < 300; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02X", i & 0xFF);
        hex += b;
        bytes.push_back(static_cast<char>(i & 0xFF));
    }
    const auto longer = tool({"kline-send", hex, "--device", pty.devicePath()});
    EXPECT_EQ(longer.status, 0) << longer.err;
    EXPECT_EQ(longer.out, hex + "\n");
    EXPECT_TRUE(fake.waitFor("atz\r\n"));
    EXPECT_EQ(fake.received(), klineOpenBytes("ato4 512 10400 0") + "att4 300 0\r\n" + bytes + "atc4\r\natz\r\n");
}

// From the cases: the protocol name is matched without regard to case and may be given as "3".
// "auto" and an unrecognised name open channel 4, and a bitrate of 0 becomes 10400.
// --adapter-checksum puts 0 instead of 512 in the open line. An option left at the end with no
// value changes nothing.
TEST(SerialCanTool, KLineOpenOptions) {
    struct Case {
        std::vector<std::string> options;
        std::string openLine;
        char channel;
    };
    const std::vector<Case> cases = {
        {{}, "ato4 512 10400 0", '4'},
        {{"--protocol", "iso9141", "--adapter-checksum"}, "ato3 0 10400 0", '3'},
        {{"--protocol", "ISO9141"}, "ato3 512 10400 0", '3'},
        {{"-p", "3", "-b", "9600"}, "ato3 512 9600 0", '3'},
        {{"--protocol", "auto"}, "ato4 512 10400 0", '4'},
        {{"--protocol", "kwp", "--bitrate", "0"}, "ato4 512 10400 0", '4'},
        {{"--bitrate", "250000", "--bitrate"}, "ato4 512 250000 0", '4'},
        {{"--protocol"}, "ato4 512 10400 0", '4'},
    };
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    for (const Case& c : cases) {
        std::vector<std::string> args{"kline-open", "--device", pty.devicePath()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = tool(args);
        EXPECT_EQ(r.status, 0) << c.openLine << r.err;
        EXPECT_EQ(r.err, "OpenPort K-Line session opened\n");
        // Exit of the tool does not mean its closing bytes have crossed the pty yet.
        EXPECT_TRUE(fake.waitFor("atz\r\n")) << c.openLine;
        EXPECT_EQ(fake.received(),
                  klineOpenBytes(c.openLine, c.channel) + "atc" + c.channel + "\r\natz\r\n")
            << c.openLine;
        fake.clearReceived();
    }
}

TEST(SerialCanTool, KLineDumpPrintsMessagesUntilSigint) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    // A duration of 0 keeps the dump running until a signal.
    ToolProcess dump({"kline-dump", "--device", pty.devicePath(), "--duration", "0"});
    // Writing starts only after the filter line and its two zero bytes, the last part of the open,
    // have arrived.
    ASSERT_TRUE(fake.waitFor(std::string("atf4 1 0 1\r\n\0\0", 14), 10s));
    // Bytes that arrive with the filter's reply are discarded with it: repeat
    // the first message until it shows.
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        fake.write(klineRecord('4', 0, {0xAA}));
        seen = dump.waitForOut("AA\n", 100ms);
    }
    ASSERT_TRUE(seen);
    // The channel-3 record and the status-0x10 record print nothing, and the empty message prints
    // an empty line. The output therefore goes on "\n83F110\n" after the AA lines.
    fake.write(klineRecord('3', 0, {0x01}) + klineRecord('4', 0x10, {0x02}) + klineRecord('4', 0, {}) +
               klineRecord('4', 0, {0x83, 0xF1, 0x10}));
    ASSERT_TRUE(dump.waitForOut("\n\n83F110\n", 5s)) << dump.out();
    ::kill(dump.pid, SIGINT);
    ASSERT_TRUE(dump.wait(5s));
    // SIGINT ends the dump with status 0, and kline-dump writes nothing to standard error.
    EXPECT_EQ(*dump.status, 0);
    EXPECT_EQ(dump.err(), "");
    std::string out = dump.out();
    while (out.rfind("AA\n", 0) == 0) out.erase(0, 3);
    EXPECT_EQ(out, "\n83F110\n");
    EXPECT_TRUE(fake.waitFor("atc4\r\natz\r\n"));
    fake.clearReceived();

    // A duration ends it by itself; in-process with the caller's streams.
    const auto start = std::chrono::steady_clock::now();
    // No messages are sent, so both streams stay empty. The run lasts between its 1 s duration and
    // 5 s, and opens and closes channel 3.
    const auto r = runInProcess({"kline-dump", "--duration", "1", "-p", "iso9141", "--device", pty.devicePath()});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(fake.waitFor(klineOpenBytes("ato3 512 10400 0", '3') + "atc3\r\natz\r\n"));
}

// The body is the identifier as four big-endian bytes followed by the data, so the length in the
// transmit line is 4 + data. For example, 0x7E0 with 02 10 03 gives "att5 7 0". With --ext the
// last field is 256 instead of 0. Separators ':' and '.' and lower-case hex are accepted, and 291
// is the decimal form of 0x123. A standard identifier prints with at least three digits, 7 as
// "007".
TEST(SerialCanTool, SendEndToEnd) {
    struct Case {
        std::vector<std::string> args;
        std::string transmit;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"0x7E0", "02", "10", "03"}, canTransmit("att5 7 0", std::string("\0\0\x07\xE0\x02\x10\x03", 7)),
         "7E0#021003\n"},
        {{"0x18DB33F1", "0102", "--ext"}, canTransmit("att5 6 256", "\x18\xDB\x33\xF1\x01\x02"),
         "X18DB33F1#0102\n"},
        {{"0x18DB33F1", "0102"}, canTransmit("att5 6 0", "\x18\xDB\x33\xF1\x01\x02"), "18DB33F1#0102\n"},
        {{"0x123", "DE:AD:BE:EF"}, canTransmit("att5 8 0", std::string("\0\0\x01\x23\xDE\xAD\xBE\xEF", 8)),
         "123#DEADBEEF\n"},
        {{"291", "de.ad.be.ef"}, canTransmit("att5 8 0", std::string("\0\0\x01\x23\xDE\xAD\xBE\xEF", 8)),
         "123#DEADBEEF\n"},
        {{"0x123", "DE", "AD", "BE", "EF"}, canTransmit("att5 8 0", std::string("\0\0\x01\x23\xDE\xAD\xBE\xEF", 8)),
         "123#DEADBEEF\n"},
        {{"--ext", "0x123", "AA"}, canTransmit("att5 4 256", std::string("\0\0\0\xAA", 4)), "X0AA#\n"},
        {{"7"}, canTransmit("att5 4 0", std::string("\0\0\0\x07", 4)), "007#\n"},
        {{"7FF", "-b", "250000"}, canTransmit("att5 4 0", std::string("\0\0\x07\xFF", 4)), "7FF#\n"},
    };
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    for (const Case& c : cases) {
        std::vector<std::string> args{"send"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--device", pty.devicePath()});
        const auto r = tool(args);
        EXPECT_EQ(r.status, 0) << c.out << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fake.waitFor("atz\r\n")) << c.out;
        // Only the "-b 250000" case opens at another bitrate.
        const unsigned bitrate = c.out == "7FF#\n" ? 250000 : 500000;
        EXPECT_EQ(fake.received(), canOpenBytes(bitrate) + c.transmit + "atc5\r\natz\r\n") << c.out;
        fake.clearReceived();
    }
}

TEST(SerialCanTool, DumpPrintsFramesAndEndsOnSigint) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    ToolProcess dump({"dump", "--device", pty.devicePath()});
    // The first standard-error line is printed once the open is done, so the full open has been
    // received by then.
    ASSERT_TRUE(dump.waitForErr("\n", 10s));
    EXPECT_EQ(dump.err(), "OpenPort listening on " + pty.devicePath() + " at 500000 bps\n");
    EXPECT_EQ(fake.received(), canOpenBytes());
    // The status 0x00 record prints as "7E8#…", and the status 0x02 record prints with the X
    // prefix.
    fake.write(FakeOpenPort::record('5', 0x00, 1000, 0x7E8, {0x02, 0x50, 0x03}) +
               FakeOpenPort::record('5', 0x02, 2000, 0x18DAF110, {0x01, 0x02}));
    ASSERT_TRUE(dump.waitForOut("X18DAF110#0102\n", 5s)) << dump.out();
    EXPECT_EQ(dump.out(), "7E8#025003\nX18DAF110#0102\n");
    const auto start = std::chrono::steady_clock::now();
    ::kill(dump.pid, SIGINT);
    ASSERT_TRUE(dump.wait(5s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // One receive time-out (200 ms) plus the close; generous for a loaded machine.
    EXPECT_LT(took, 1500ms);
    // Stores the measured SIGINT-to-exit time in the test's XML output.
    RecordProperty("sigint_to_exit_ms", static_cast<int>(took.count()));
    EXPECT_EQ(*dump.status, 0);
    EXPECT_TRUE(fake.waitFor("atc5\r\natz\r\n"));
}

TEST(SerialCanTool, DumpEndsOnSigtermAndAfterItsDuration) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    {
        // A duration of "x" does not end this dump; SIGTERM does, with status 0.
        ToolProcess dump({"dump", "-d", pty.devicePath(), "-b", "250000", "--duration", "x"});
        ASSERT_TRUE(dump.waitForErr("\n", 10s));
        EXPECT_EQ(dump.err(), "OpenPort listening on " + pty.devicePath() + " at 250000 bps\n");
        ::kill(dump.pid, SIGTERM);
        ASSERT_TRUE(dump.wait(5s));
        EXPECT_EQ(*dump.status, 0);
    }
    EXPECT_TRUE(fake.waitFor("atc5\r\natz\r\n"));
    fake.clearReceived();
    // In-process, with the output streams of the caller.
    const auto start = std::chrono::steady_clock::now();
    const auto r = runInProcess({"dump", "--device", pty.devicePath(), "--duration", "1"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "OpenPort listening on " + pty.devicePath() + " at 500000 bps\n");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(fake.waitFor("atc5\r\natz\r\n"));
}

TEST(SerialCanTool, AdapterErrorEndsTheDump) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    ToolProcess dump({"dump", "--device", pty.devicePath()});
    ASSERT_TRUE(dump.waitForErr("\n", 10s));
    // A frame followed by an adapter error line: the frame is printed, then the dump fails with
    // status 1 and the error text.
    fake.write(FakeOpenPort::record('5', 0x00, 1000, 0x7E8, {0x01}) + "are 17\r\n");
    ASSERT_TRUE(dump.wait(10s));
    EXPECT_EQ(*dump.status, 1);
    EXPECT_EQ(dump.out(), "7E8#01\n");
    EXPECT_EQ(dump.err(), "OpenPort listening on " + pty.devicePath() +
                              " at 500000 bps\nserialcan-tool: OpenPort adapter error: are 17\n");
    // The adapter was closed before the message.
    EXPECT_TRUE(fake.waitFor("atc5\r\natz\r\n"));
}

TEST(SerialCanTool, BadBitrateOpensNothing) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    const auto r = tool({"dump", "--device", pty.devicePath(), "--bitrate", "abc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "serialcan-tool: invalid bitrate `abc`\n");
    // Gives any bytes that might have been sent time to cross the pty before asserting that none
    // arrived.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.received(), "");
}

TEST(SerialCanTool, SilentAdapter) {
    SocatPtyPair pty;
    FakeOpenPort fake(pty.adapterPath());
    // An unanswered ati makes the tool wait at least 1.9 s and then exit 1 with the waiting
    // message.
    fake.setReply("ati", "");
    const auto r = tool({"kline-open", "--device", pty.devicePath()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "serialcan-tool: No OpenPort response while waiting for ari\n");
    EXPECT_GE(r.seconds, 1.9);
}
