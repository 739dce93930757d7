/*
 * Implements the serialcan-tool command line for an OpenPort adapter. runSerialCanTool installs
 * signal handlers, answers --version and passes the remaining arguments to dispatch, which picks
 * the command function. Each command parses its options, opens a CAN device or an
 * OpenPortKLineSession, and either sends once or loops until RunDeadline stops it. The deadline
 * reads g_stop, which the signal handler sets. Usage errors return 2 before any device is opened.
 * Exceptions from parsing or the adapter reach runSerialCanTool and become exit status 1 with the
 * message on err.
 */
#include "tools/serialcan-tool/SerialCanTool.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "devices/CanOpenOptions.h"
#include "devices/openport/OpenPortSerialDevice.h"
#include "devices/openport/OpenPortSerialTransport.h"
#include "model/CANFrame.h"
#include "tools/common/ToolArguments.h"
#include "tools/serialcan-tool/OpenPortKLineSession.h"

namespace karv::tools {
namespace {

using Args = std::vector<std::string>;
using karv::desktop::OpenPortKLineOpenOptions;
using karv::desktop::OpenPortKLineSession;
using std::chrono::milliseconds;

// The only state shared between the signal handler and the dump loops. It is atomic so the handler
// can set it at any moment.
std::atomic<bool> g_stop{false};

// Only touches the atomic flag; the loops notice it at their next deadline check.
void handleSignal(int) { g_stop.exchange(true); }

constexpr std::string_view kUsage =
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

// "openport" is the default device when neither --device nor -d is given.
std::string parseDevice(const Args& args) { return optionValue(args, "--device", "-d").value_or("openport"); }

uint32_t parseBitrate(const Args& args, uint32_t fallback) {
    const auto text = optionValue(args, "--bitrate", "-b");
    if (!text) return fallback;
    try {
        // stoul reads leading digits, so "500000bps" gives 500000. Text with no leading number
        // throws and is reported with the offending value.
        return static_cast<uint32_t>(std::stoul(*text, nullptr, 10));
    } catch (const std::exception&) {
        throw std::invalid_argument("invalid bitrate `" + *text + "`");
    }
}

// Whole seconds; 0 (no limit) when absent, unreadable or not above 0.
int parseDuration(const Args& args) { return std::max(0, intOption(args, "--duration", 0)); }

// "0x"/"0X" + hex, decimal digits as decimal, anything else as hex; the low
// 32 bits of the value, with no 11/29-bit check.
std::optional<uint32_t> parseCanId(const std::string& text) {
    // An empty id is rejected before stoul sees it.
    if (text.empty()) return std::nullopt;
    try {
        // "0x1A" gives 26. At least one character must follow the prefix.
        if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            return static_cast<uint32_t>(std::stoul(text.substr(2), nullptr, 16));
        }
        // All digits means decimal, otherwise hex: "123" gives 123, "7FF" gives 2047, and a lone
        // "F" gives 15.
        const bool decimal = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        return static_cast<uint32_t>(std::stoul(text, nullptr, decimal ? 10 : 16));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Flushing every line makes frames appear at once when output is piped.
void printFrame(std::ostream& out, const CANFrame& frame) { out << canFrameText(frame) << '\n' << std::flush; }

void printHex(std::ostream& out, const std::vector<uint8_t>& bytes) {
    // Two hex digits plus the terminating NUL. Example: {0xC1, 0x03} prints "C103", and an empty
    // vector prints an empty line.
    char text[4];
    for (uint8_t b : bytes) {
        std::snprintf(text, sizeof text, "%02X", b);
        out << text;
    }
    out << '\n' << std::flush;
}

karv::desktop::CanOpenOptions canOptions(uint32_t bitrate) {
    karv::desktop::CanOpenOptions options;
    // A bitrate of 0 also selects 500000 bps.
    options.bitrate = bitrate == 0 ? 500000 : bitrate;
    return options;
}

// Until a signal, or the duration (seconds above 0) has passed.
void openKLine(const Args& args, OpenPortKLineSession& session) {
    OpenPortKLineOpenOptions options;
    // Default 10400. An explicit 0 is mapped back to 10400 by open.
    options.baud = parseBitrate(args, 10400);
    std::string protocol = optionValue(args, "--protocol", "-p").value_or("iso14230");
    // Lower-cased, so "ISO9141" and "iso9141" both select protocol 3.
    std::transform(protocol.begin(), protocol.end(), protocol.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "auto" and "0" set protocol 0, which open turns into 4 because it keeps only 3.
    if (protocol == "iso9141" || protocol == "3") options.protocol = 3;
    else if (protocol == "auto" || protocol == "0") options.protocol = 0;
    else options.protocol = 4;
    // --adapter-checksum makes open pass flags 0 instead of the no-checksum flag.
    options.adapterChecksum = hasFlag(args, "--adapter-checksum");
    // On failure open leaves the session closed and rethrows to runSerialCanTool.
    session.open(parseDevice(args), options);
}

int listDevices(std::ostream& out, std::ostream& err) {
    const auto devices = karv::desktop::OpenPortSerialTransport::enumerate();
    // No devices counts as failure, exit status 1.
    if (devices.empty()) {
        err << "No /dev/ttyACM* serial devices found.\n";
        return 1;
    }
    for (const auto& device : devices) out << device.path << '\n';
    out << std::flush;
    return 0;
}

int dump(const Args& args, std::ostream& out, std::ostream& err) {
    const std::string device = parseDevice(args);
    const uint32_t bitrate = parseBitrate(args, 500000);
    // The stop flag is shared, so Ctrl-C ends the loop as well as the duration.
    const RunDeadline clock(parseDuration(args), g_stop);
    karv::desktop::OpenPortSerialDevice adapter;
    adapter.open(device, canOptions(bitrate));
    // The status line goes to err, so out carries only frame lines.
    err << "OpenPort listening on " << adapter.path() << " at " << bitrate << " bps\n" << std::flush;
    while (clock.running()) {
        // The 200 ms receive timeout limits how long a stop request waits to be noticed.
        if (auto frame = adapter.receive(milliseconds(200))) printFrame(out, *frame);
    }
    return 0;
}

int send(const Args& args, std::ostream& out, std::ostream& err) {
    const std::string device = parseDevice(args);
    const uint32_t bitrate = parseBitrate(args, 500000);
    const bool extended = hasFlag(args, "--ext");
    const Args positionals = positionalsAfter(args, 0);
    // All argument checks come before the adapter is opened, so bad input never touches the
    // device.
    if (positionals.empty()) {
        err << "send: missing CAN id, for example `send 0x123 DEADBEEF`\n";
        return 2;
    }
    const auto id = parseCanId(positionals[0]);
    if (!id) {
        err << "send: invalid CAN id `" << positionals[0] << "`\n";
        return 2;
    }
    const auto payload = parsePayload(std::span<const std::string>(positionals).subspan(1));
    if (!payload) {
        err << "send: invalid payload, expected hex bytes\n";
        return 2;
    }
    // A classic CAN frame carries at most 8 data bytes.
    if (payload->size() > 8) {
        err << "send: classic CAN payload is limited to 8 bytes\n";
        return 2;
    }
    const CANFrame frame = classicFrame(*id, *payload, extended);
    karv::desktop::OpenPortSerialDevice adapter;
    adapter.open(device, canOptions(bitrate));
    adapter.send(frame);
    // Printed only after send returns, so a failed send prints nothing to out.
    printFrame(out, frame);
    return 0;
}

int klineOpen(const Args& args, std::ostream& err) {
    OpenPortKLineSession session;
    openKLine(args, session);
    err << "OpenPort K-Line session opened\n" << std::flush;
    // close sends the channel-close and reset commands before closing the port.
    session.close();
    return 0;
}

int klineDump(const Args& args, std::ostream& out) {
    OpenPortKLineSession session;
    openKLine(args, session);
    const RunDeadline clock(parseDuration(args), g_stop);
    while (clock.running()) {
        // When the loop ends, the session's destructor closes the channel.
        if (auto message = session.read(milliseconds(200))) printHex(out, *message);
    }
    return 0;
}

int klineSend(const Args& args, std::ostream& out, std::ostream& err) {
    const Args positionals = positionalsAfter(args, 0);
    if (positionals.empty()) {
        err << "kline-send: missing payload, for example `kline-send C103F18166`\n";
        return 2;
    }
    // Parsed before opening the channel, so a bad payload exits with 2 without using the device.
    const auto payload = parsePayload(positionals);
    if (!payload) {
        err << "kline-send: invalid payload, expected hex bytes\n";
        return 2;
    }
    OpenPortKLineSession session;
    openKLine(args, session);
    session.write(payload->data(), payload->size());
    // Echoes the bytes that were sent, then at most one received message.
    printHex(out, *payload);
    // Waits up to one second. If nothing arrives, nothing more is printed and the exit status is
    // still 0.
    if (auto reply = session.read(milliseconds(1000))) printHex(out, *reply);
    return 0;
}

int dispatch(const std::string& command, const Args& args, std::ostream& out, std::ostream& err) {
    if (command == "list") return listDevices(out, err);
    if (command == "dump") return dump(args, out, err);
    if (command == "send") return send(args, out, err);
    if (command == "kline-open") return klineOpen(args, err);
    if (command == "kline-dump") return klineDump(args, out);
    if (command == "kline-send") return klineSend(args, out, err);
    if (command == "help" || command == "--help" || command == "-h") {
        out << kUsage << std::flush;
        return 0;
    }
    // Error to err and usage to out, exit status 2.
    err << "serialcan-tool: unknown command `" << command << "`\n\n" << std::flush;
    out << kUsage << std::flush;
    return 2;
}

}  // namespace

int runSerialCanTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Replacing the default action lets the dump loops finish and close the adapter.
    struct sigaction action {};
    // action was value-initialized, so sa_flags is 0 and the mask is emptied below.
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // No command prints usage and returns 1.
    if (args.empty()) {
        out << kUsage << std::flush;
        return 1;
    }
    const std::string& command = args[0];
    // Recognized only as the first argument.
    if (command == "--version") {
        out << "serialcan-tool 1.7.1025\n" << std::flush;
        return 0;
    }
    // Commands see only the arguments after their own name.
    const Args rest(args.begin() + 1, args.end());
    try {
        return dispatch(command, rest, out, err);
    } catch (const std::exception& e) {
        // out is flushed first so that its pending output comes before the error line.
        out << std::flush;
        err << "serialcan-tool: " << e.what() << '\n' << std::flush;
        return 1;
    }
}

}  // namespace karv::tools
