/*
 * Turns karv's argument vector into either a CommandLineOptions record or an exit status, and
 * derives the trace-file label from the parsed options. parseCommandLine first scans for help and
 * for a lone --version. It then walks the arguments once, using two lookup tables: flags that take
 * no value, and options that consume the next argument. Handlers that read numbers throw
 * BadNumber, which the loop turns into a logged error and status 2. After parsing, exactly one run
 * mode must be selected and, outside control mode, a vehicle file must be given.
 */
#include "karv/CommandLine.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>

#include "karv/ConsoleLog.h"

// Set from a signal handler, which may only touch lock-free atomics.
static_assert(std::atomic<bool>::is_always_lock_free);
// Global so that handleSignal, which gets no context argument, can reach it; the release store
// pairs with the acquire loads of the polling loops.
std::atomic<bool> g_should_stop{false};

void handleSignal(int) { g_should_stop.store(true, std::memory_order_release); }

namespace karv::app {
namespace {

using logging::ConsoleLogLevel;

constexpr const char* kChannel = "karvelopp";
constexpr const char* kVersion = "1.7.1025";

void logError(std::string_view message) { logging::emitConsoleLog(ConsoleLogLevel::Error, kChannel, message); }

// A numeric option value that std::stoi and friends cannot read.
struct BadNumber {
    std::string message;
};

// Any exception from std::stoi, whether there are no digits or the value is out of int range,
// becomes a BadNumber naming the option, so callers catch one type.
int readInt(const std::string& option, const std::string& value) {
    try {
        return std::stoi(value);
    } catch (const std::exception&) {
        throw BadNumber{option + " must be a number"};
    }
}

}  // namespace

void usage(const char* program) {
    // A null program name, as when argc is 0, falls back to "karv".
    const std::string p = program ? program : "karv";
    const std::string lines[] = {
        "Usage:",
        "  " + p + " --vehicle <vehicle.json> --request <ID#DATA> [--request <ID#DATA> ...]",
        "  " + p + " --vehicle <vehicle.json> --socketcan <selector> [--duration-ms <ms>]",
        "    CAN selectors: gs_usb, toucan, openport, peak_usb_fd, socketcan (Linux), or a concrete adapter ID.",
        "  " + p + " --vehicle <vehicle.json> --elm327-tcp <port> [--elm327-host <address>] [--duration-ms <ms>]",
        "  " + p +
            " --vehicle <vehicle.json> --nodalink-tcp <port> [--nodalink-host <address>] [--nodalink-serial "
            "<serial>] [--duration-ms <ms>]",
        "  " + p +
            " [--vehicle <vehicle.json>] --control-port <port> [--control-host <address>] [--control-name <name>] "
            "[--owner-pid <pid>] [--duration-ms <ms>]",
        "  Add --nodalink-logger or --nodalink-logger-tcp <port> to mirror virtual bus frames to Framekeep/Nodalink "
        "logger clients.",
        "  Add --can-log <file|directory> to append every virtual bus frame to a candump -L trace. Given a",
        "  directory, the file is named from the session and the current date/time. Tune with",
        "  --can-log-channel <name> (default karv; written as <name>rx / <name>tx) and --can-log-capacity <frames>.",
    };
    // Each usage line is emitted as a separate Info console log entry on kChannel.
    for (const std::string& line : lines) logging::emitConsoleLog(ConsoleLogLevel::Info, kChannel, line);
}

CommandLineResult parseCommandLine(int argc, const char* const* argv) {
    CommandLineResult result;
    CommandLineOptions& o = result.options;
    const char* program = argc > 0 ? argv[0] : "karv";

    // Help wins anywhere on the line and before any other check, so "--vehicle x --help" prints
    // usage and returns 0 without parsing the rest.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(program);
            result.exitStatus = 0;
            return result;
        }
    }
    // --version counts only as the single argument; next to anything else it falls through to the
    // option loop, where it is unknown and ends in usage with status 2.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        const std::string text = std::string("karv ") + kVersion + "\n";
        // Written straight to descriptor 1, so the version text is plain standard output rather
        // than a log line; a short or failed write is ignored.
        ssize_t ignored = ::write(1, text.data(), text.size());
        (void)ignored;
        result.exitStatus = 0;
        return result;
    }

    using ValueHandler = std::function<void(const std::string&)>;
    using FlagHandler = std::function<void()>;
    // Handlers capture `o` by reference and write into result.options. A repeated option
    // overwrites the earlier value, except --request, which appends. --host is a second name for
    // --elm327-host.
    const std::map<std::string_view, ValueHandler> valueOptions = {
        {"--vehicle", [&](const std::string& v) { o.vehiclePath = v; }},
        {"--request", [&](const std::string& v) { o.requests.push_back(v); }},
        {"--socketcan", [&](const std::string& v) { o.socketcanSelector = v; }},
        {"--elm327-tcp", [&](const std::string& v) { o.elm327Enabled = true; o.elm327Port = readInt("--elm327-tcp", v); }},
        {"--elm327-host", [&](const std::string& v) { o.elm327Host = v; }},
        {"--host", [&](const std::string& v) { o.elm327Host = v; }},
        {"--nodalink-tcp", [&](const std::string& v) { o.nodalinkEnabled = true; o.nodalinkPort = readInt("--nodalink-tcp", v); }},
        {"--nodalink-host", [&](const std::string& v) { o.nodalinkHost = v; }},
        {"--nodalink-serial", [&](const std::string& v) { o.nodalinkSerial = v; }},
        {"--control-port", [&](const std::string& v) { o.controlEnabled = true; o.controlPort = readInt("--control-port", v); }},
        {"--control-host", [&](const std::string& v) { o.controlHost = v; }},
        {"--control-name", [&](const std::string& v) { o.controlName = v; }},
        {"--owner-pid",
         [&](const std::string& v) {
             // A std::stoll failure maps to 0, so unreadable text and out-of-range values share
             // the one range check below; 1..4294967295 keeps the cast to uint32_t from
             // truncating.
             long long pid = 0;
             try {
                 pid = std::stoll(v);
             } catch (const std::exception&) {
                 pid = 0;
             }
             if (pid < 1 || pid > 4294967295LL) throw BadNumber{"--owner-pid must be a positive 32-bit process id"};
             o.ownerPid = static_cast<uint32_t>(pid);
         }},
        {"--nodalink-logger-tcp", [&](const std::string& v) { o.loggerEnabled = true; o.loggerPort = readInt("--nodalink-logger-tcp", v); }},
        {"--nodalink-logger-host", [&](const std::string& v) { o.loggerHost = v; }},
        {"--nodalink-logger-name", [&](const std::string& v) { o.loggerName = v; }},
        {"--can-log", [&](const std::string& v) { o.canLogPath = v; }},
        {"--can-log-channel", [&](const std::string& v) { o.canLogChannel = v; }},
        {"--can-log-capacity",
         [&](const std::string& v) {
             try {
                 // Read as unsigned long into the 64-bit field, with its own message, instead of
                 // going through readInt's int.
                 o.canLogCapacity = std::stoul(v);
             } catch (const std::exception&) {
                 throw BadNumber{"--can-log-capacity must be a frame count"};
             }
         }},
        {"--duration-ms", [&](const std::string& v) { o.durationMs = readInt("--duration-ms", v); }},
    };
    // Flags are looked up before value options. --nodalink and --nodalink-logger set a fixed port,
    // so the later of a flag and its --…-tcp option decides the port.
    const std::map<std::string_view, FlagHandler> flagOptions = {
        {"--nodalink", [&] { o.nodalinkEnabled = true; o.nodalinkPort = 8129; }},
        {"--control-zeroconf", [&] { o.controlZeroconf = true; }},
        {"--no-control-zeroconf", [&] { o.controlZeroconf = false; }},
        {"--nodalink-logger", [&] { o.loggerEnabled = true; o.loggerPort = 2518; }},
        {"--no-nodalink-logger-zeroconf", [&] { o.loggerZeroconf = false; }},
    };

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (auto flag = flagOptions.find(arg); flag != flagOptions.end()) {
            flag->second();
            continue;
        }
        auto option = valueOptions.find(arg);
        // An unknown argument, or a value option in last place with nothing left to consume, ends
        // in usage with status 2.
        if (option == valueOptions.end() || i + 1 >= argc) {
            usage(program);
            result.exitStatus = 2;
            return result;
        }
        try {
            // ++i consumes the value, so the loop resumes after it; only BadNumber is caught here,
            // and any other exception leaves parseCommandLine.
            option->second(argv[++i]);
        } catch (const BadNumber& bad) {
            logError(bad.message);
            result.exitStatus = 2;
            return result;
        }
    }

    // Each mode counts once however often its options appear; for example, "--request 7E0#01
    // --control-port 9000" counts 2 and is refused.
    const int modes = (o.requests.empty() ? 0 : 1) + (o.socketcanSelector.empty() ? 0 : 1) +
                      (o.elm327Enabled ? 1 : 0) + (o.nodalinkEnabled ? 1 : 0) + (o.controlEnabled ? 1 : 0);
    if (modes == 0) {
        usage(program);
        result.exitStatus = 2;
        return result;
    }
    if (modes > 1) {
        logError("use exactly one of --request, --socketcan, --elm327-tcp, --nodalink-tcp, or --control-port");
        result.exitStatus = 2;
        return result;
    }
    // Only control mode may run without a vehicle file.
    if (!o.controlEnabled && o.vehiclePath.empty()) {
        logError("--vehicle is required unless --control-port is used");
        usage(program);
        result.exitStatus = 2;
        return result;
    }
    return result;
}

// Example: vehiclePath "cars/e90.json" with selector "gs_usb" gives "e90-gs_usb"; no vehicle in
// control mode gives "control", and otherwise "session".
std::string traceLabel(const CommandLineOptions& options) {
    std::string label = options.vehiclePath;
    // Both slash kinds are treated as separators, so backslash paths also lose their directory
    // part.
    if (const size_t slash = label.find_last_of("/\\"); slash != std::string::npos) label = label.substr(slash + 1);
    // A dot at position 0 is kept, so a name like ".env" stays whole instead of becoming empty.
    if (const size_t dot = label.rfind('.'); dot != std::string::npos && dot != 0) label.resize(dot);
    if (!options.socketcanSelector.empty()) {
        label = label.empty() ? options.socketcanSelector : label + "-" + options.socketcanSelector;
    }
    if (label.empty()) label = options.controlEnabled ? "control" : "session";
    return label;
}

}  // namespace karv::app
