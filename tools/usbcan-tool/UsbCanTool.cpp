/*
 * Implements the usbcan-tool command line for TouCAN adapters. runUsbCanTool sets signal handlers,
 * answers --version and sends the rest to dispatch. Every command that talks to hardware opens the
 * first attached adapter through openAdapter, does its work and returns. dump and loopback stop
 * early when the signal handler sets g_stop. Argument errors return 2. Exceptions, including
 * unreadable bitrates, reach runUsbCanTool and give exit status 1 with the message on err.
 */
#include "tools/usbcan-tool/UsbCanTool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "devices/CanOpenOptions.h"
#include "devices/toucan/TouCANDevice.h"
#include "model/CANFrame.h"
#include "tools/common/ToolArguments.h"

namespace karv::tools {
namespace {

using Args = std::vector<std::string>;
using desktop::TouCANDevice;
using namespace std::chrono_literals;

// Set by the signal handler. Read by RunDeadline in dump and before every ping in loopback.
std::atomic<bool> g_stop{false};

// Only sets the atomic flag, so the handler does nothing beyond that.
void handleSignal(int) { g_stop.exchange(true); }

constexpr const char* kUsage =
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

// Throws for a text without digits or out of range; the program then ends with its text.
uint32_t parseBitrate(const Args& args, uint32_t fallback) {
    const auto value = optionValue(args, "--bitrate", "-b");
    if (!value) return fallback;
    // No try here: a failure propagates as a std::exception to runUsbCanTool.
    return static_cast<uint32_t>(std::stoul(*value, nullptr, 10));
}

// Unlike serialcan-tool, a single character is always decimal: "F" is no identifier.
std::optional<uint32_t> parseCanId(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string digits(text);
    int base = 10;
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        digits = std::string(text.substr(2));
        base = 16;
    } else if (text.size() != 1) {
        for (char c : text)
            if (c < '0' || c > '9') base = 16;
    }
    try {
        return static_cast<uint32_t>(std::stoul(digits, nullptr, base));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// "123#DEADBEEF", "X18DB33F1#0102", "007#".
std::string frameLine(const CANFrame& frame) { return canFrameText(frame) + "\n"; }

desktop::CanOpenOptions openOptions(uint32_t bitrate) {
    desktop::CanOpenOptions options;
    // A bitrate of 0 selects 500000 bps.
    options.bitrate = bitrate == 0 ? 500000 : bitrate;
    return options;
}

// The first attached adapter, always.
void openAdapter(TouCANDevice& device, uint32_t bitrate) { device.open("toucan", openOptions(bitrate)); }

int listCommand(std::ostream& out, std::ostream& err) {
    const auto devices = TouCANDevice::enumerate();
    if (devices.empty()) {
        err << "No Rusoku TouCAN devices found.\n";
        return 1;
    }
    // snprintf cuts any longer line to fit these 160 bytes.
    char line[160];
    std::snprintf(line, sizeof line, "Found %zu TouCAN device(s):\n", devices.size());
    out << line;
    for (const auto& d : devices) {
        // Location as 8 hex digits, vendor and product as 4.
        std::snprintf(line, sizeof line, "  location=0x%08X vid=0x%04X pid=0x%04X serial=", d.locationId, d.vendorId,
                      d.productId);
        // An empty serial prints as "(unknown)".
        out << line << (d.serial.empty() ? std::string("(unknown)") : d.serial) << "\n";
    }
    out << std::flush;
    return 0;
}

int dumpCommand(const Args& args, std::ostream& out) {
    const uint32_t bitrate = parseBitrate(args, 500000);
    const int duration = intOption(args, "--duration", 0);
    TouCANDevice device;
    openAdapter(device, bitrate);
    char header[80];
    // The header starts with '#' and goes to out with the frames, so a reader can tell it apart
    // from frame lines.
    std::snprintf(header, sizeof header, "# TouCAN listening at %u bps (Ctrl-C to stop)\n", bitrate);
    out << header << std::flush;
    // Built after the adapter is open, so --duration counts from when listening starts.
    const RunDeadline deadline(duration, g_stop);
    while (deadline.running()) {
        // The 200 ms receive timeout limits how long a stop request waits to be noticed.
        if (const auto frame = device.receive(200ms)) out << frameLine(*frame) << std::flush;
    }
    return 0;
}

int sendCommand(const Args& args, std::ostream& out, std::ostream& err) {
    // Parsed first, so an unreadable --bitrate throws before the id is even checked.
    const uint32_t bitrate = parseBitrate(args, 500000);
    static const char* missing = "send: missing CAN id (e.g. `send 0x123 DEADBEEF`)\n";
    if (args.empty()) {
        err << missing;
        return 2;
    }
    const bool extended = hasFlag(args, "--ext");
    const Args positionals = positionalsAfter(args, 0);
    if (positionals.empty()) {
        err << missing;
        return 2;
    }
    const auto id = parseCanId(positionals[0]);
    if (!id) {
        err << "send: invalid CAN id `" << positionals[0] << "`\n";
        return 2;
    }
    const auto payload = parsePayload(std::span<const std::string>(positionals).subspan(1));
    if (!payload) {
        err << "send: invalid payload (expected hex bytes)\n";
        return 2;
    }
    // A classic CAN frame carries at most 8 data bytes.
    if (payload->size() > 8) {
        err << "send: classic CAN payload limited to 8 bytes\n";
        return 2;
    }
    const CANFrame frame = classicFrame(*id, *payload, extended);
    TouCANDevice device;
    openAdapter(device, bitrate);
    device.send(frame);
    // The "sent " prefix marks this line as the frame that went out.
    out << "sent " << frameLine(frame) << std::flush;
    return 0;
}

int loopbackCommand(const Args& args, std::ostream& out) {
    const uint32_t bitrate = parseBitrate(args, 500000);
    // A count of 0 or less sends no pings.
    const int count = intOption(args, "--count", 5);
    const std::string idText = optionValue(args, "--id").value_or("0x123");
    // An unparseable --id falls back to 0x123 without a message.
    const uint32_t id = parseCanId(idText).value_or(0x123);
    TouCANDevice device;
    openAdapter(device, bitrate);
    char header[96];
    std::snprintf(header, sizeof header, "# loopback: sending %d frame(s) on id 0x%X at %u bps\n", count, id, bitrate);
    out << header << std::flush;
    for (int i = 0; i < count; ++i) {
        // Checked before each ping, so Ctrl-C stops at the next iteration.
        if (g_stop.load()) break;
        CANFrame frame;
        frame.id = id;
        frame.data[0] = 0xCA;
        frame.data[1] = 0xFE;
        // The index goes big-endian into bytes 2 and 3: i = 258 gives 01 02. Past 65535 only the
        // low 16 bits remain.
        frame.data[2] = static_cast<uint8_t>(i >> 8);
        frame.data[3] = static_cast<uint8_t>(i);
        frame.length = 4;
        device.send(frame);
        out << "tx  " << frameLine(frame) << std::flush;
        // Prints whatever frame arrives first within 500 ms, without checking that it answers this
        // ping.
        if (const auto reply = device.receive(500ms)) {
            out << "rx  " << frameLine(*reply) << std::flush;
        } else {
            out << "rx  (timeout)\n";
        }
        // Pause between pings, so each round takes about 100 ms plus the time spent waiting for a
        // reply.
        std::this_thread::sleep_for(100ms);
    }
    return 0;
}

int dispatch(const std::string& command, const Args& args, std::ostream& out, std::ostream& err) {
    if (command == "list") return listCommand(out, err);
    if (command == "dump") return dumpCommand(args, out);
    if (command == "send") return sendCommand(args, out, err);
    if (command == "loopback") return loopbackCommand(args, out);
    if (command == "help" || command == "--help" || command == "-h") {
        out << kUsage << std::flush;
        return 0;
    }
    // Error to err and usage to out, exit status 2.
    err << "usbcan-tool: unknown command `" << command << "`\n\n";
    out << kUsage << std::flush;
    return 2;
}

}  // namespace

int runUsbCanTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Installed before the command runs, so the dump and loopback loops can end on Ctrl-C or
    // SIGTERM.
    std::signal(SIGINT, handleSignal);
    std::signal(SIGTERM, handleSignal);
    // No command prints usage and returns 1.
    if (args.empty()) {
        out << kUsage << std::flush;
        return 1;
    }
    const std::string& command = args[0];
    // Recognized only as the first argument.
    if (command == "--version") {
        out << "usbcan-tool 1.7.1025\n" << std::flush;
        return 0;
    }
    const Args rest(args.begin() + 1, args.end());
    try {
        return dispatch(command, rest, out, err);
    } catch (const std::exception& e) {
        // The command's device is gone by now, so the adapter is closed.
        err << "usbcan-tool: " << e.what() << "\n" << std::flush;
        return 1;
    }
}

}  // namespace karv::tools
