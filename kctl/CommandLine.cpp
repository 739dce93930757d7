/*
 * Parses the whole command line and runs at most one subcommand against a control node. run
 * installs the SIGINT/SIGTERM handler, binds global options and all subcommands to one shared
 * Options value, and parses. With no subcommand it either prints help or opens the terminal UI
 * when running on a terminal. All local preparation (patch and params JSON, request ID, bundle,
 * TUI defaults) happens before any connection, so bad input fails without network traffic;
 * catalog, discover and service-options finish without a node. An endpoint is discovered only when
 * neither flag nor environment names one, and dispatch then connects, says hello and performs the
 * one request.
 */
#include "kctl/CommandLine.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>

#include "kctl/Analysis.h"
#include "kctl/AnalyzeOptions.h"
#include "kctl/CatalogDirectory.h"
#include "kctl/StatusTables.h"
#include "kctl/client/Bundle.h"
#include "kctl/client/CanInterfaces.h"
#include "kctl/client/ControlClient.h"
#include "kctl/client/Discovery.h"
#include "kctl/client/Files.h"
#include "kctl/client/Operations.h"
#include "kctl/client/Services.h"
#include "kctl/tui/Tui.h"

namespace kctl {

std::atomic<bool> signalled{false};

// The first signal sets signalled and the shared interrupted flag so running work can wind down; a
// second signal while interrupted is still set, or any signal while cleaning_up is set, ends the
// process at once with status 130 through _Exit, which runs no exit handlers.
void signal_handler(int) {
    if (karv::client::interrupted.load() || cleaning_up.load()) _Exit(130);
    signalled.store(true);
    karv::client::interrupted.exchange(true);
}

namespace {

using nlohmann::json;
using karv::client::ControlClient;
namespace fs = std::filesystem;

const char* const kDescription =
    "Examples:\n"
    "  kctl --host localhost list\n"
    "  kctl --port 29190 load vehicle.json\n"
    "  kctl --host localhost enable hsfz\n"
    "  kctl tui --vehicle-dir ~/specs\n"
    "\n"
    "Native Karvelo remote control. With no endpoint flags, discover targets.\n"
    "With no arguments, open the discovered target in the TUI.\n"
    "Docs: README.md of the Karvelo++ sources";

const char* const kAnalyzeDescription =
    "Examples:\n"
    "  kctl --host localhost analyze --interface can0 -o vehicle.json\n"
    "  kctl analyze --interface can0 --deep --route 0x700:0x708 --report report.json\n"
    "  kctl analyze --transport doip -o vehicle.json\n"
    "  kctl analyze --transport hsfz --ethernet-interface en5 -o vehicle.json\n"
    "\n"
    "Read a vehicle over CAN, DoIP or HSFZ. Never clears DTCs or controls actuators.";

// A variable set to an empty string still counts as present.
bool present(const char* name) { return std::getenv(name) != nullptr; }

// An environment value is used only when it is set, not empty and passes the
// option's validator; otherwise the default stays without a message.
bool usablePort(const char* name) {
    // For example "29190" is usable, while "", "abc", "0" or "70000" leave the default port in
    // place.
    const char* value = std::getenv(name);
    if (!value || !*value) return false;
    int port = 0;
    return CLI::detail::lexical_cast(std::string(value), port) && port >= 1 && port <= 65535;
}

// The whole command line's values.
struct Options {
    std::string host = "127.0.0.1";
    int port = 29190;
    double timeout = 3.0;
    double health_interval = 1.0;
    bool json = false;
    bool no_input = false;
    bool no_color = false;
    std::string vehicle_dir;
    std::string log_file;
    std::string help_command;
    std::string vehicle_path;
    bool reset_options = false;
    std::vector<std::string> services;
    bool dry_run = false;
    std::string ecu;
    std::string protocol;
    std::string request_id_text;
    std::string service;
    std::string patch_text;
    std::string method;
    // Parsed as JSON only for rpc; this default makes an rpc without --params send an empty
    // object.
    std::string params_text = "{}";
    AnalyzeOptions analyze;
};

void print(const json& value) { std::cout << value.dump(2) << "\n"; }

// With --json prints the node's whole result; otherwise one line such as "Applied enable; rev=12"
// ("Would apply" under --dry-run, "?" when the result has no rev), plus the effects member in
// compact JSON when present.
void changeOutput(const json& result, const std::string& subcommand, const Options& o) {
    if (o.json) {
        print(result);
        return;
    }
    json rev;
    if (result.is_object() && result.contains("rev")) rev = result["rev"];
    std::cout << (o.dry_run ? "Would apply " : "Applied ") << subcommand << "; rev=" << karv::client::text(rev, "?")
              << "\n";
    if (result.is_object() && result.contains("effects")) std::cout << "effects: " << result["effects"].dump() << "\n";
}

json requestId(const std::string& textValue) {
    std::size_t consumed = 0;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "0x7E0" and "2016" both
    // give 2016; stoll itself throws on text with no digits or out of long long range.
    const long long value = std::stoll(textValue, &consumed, 0);
    // Trailing text such as "0x7E0z" is rejected, and the unsigned cast turns a negative value
    // into a huge one, so only 0 through 0x1FFFFFFF, the 29-bit CAN identifier range, pass.
    if (consumed != textValue.size() || static_cast<unsigned long long>(value) >= 0x20000000ULL)
        throw std::runtime_error("Invalid CAN request ID");
    return json(static_cast<int64_t>(value));
}

// The application's own help (App::help would describe the parsed subcommand).
std::string appHelp(const CLI::App& app) { return app.get_formatter()->make_help(&app, "", CLI::AppFormatMode::Normal); }

int dispatch(const std::string& sub, const std::string& analysisSub, Options& o, const json& prepared,
             const json& bundle, const json& requestIdValue, const json& analysisOptions) {
    // Truncates to whole milliseconds: 3.0 s gives 3000 ms and the smallest accepted 0.001 s gives
    // 1 ms.
    const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(o.timeout * 1000.0));
    if (sub == "tui") {
        // Colour is off when --no-color is given, when NO_COLOR is set to any value, or when TERM
        // is dumb.
        const bool noColor = o.no_color || present("NO_COLOR") ||
                             (present("TERM") && std::string(std::getenv("TERM")) == "dumb");
        const fs::path vehicleDir = o.vehicle_dir.empty() ? fs::path() : karv::client::expand_user(o.vehicle_dir);
        const fs::path logFile = o.log_file.empty() ? fs::path() : karv::client::expand_user(o.log_file);
        // The terminal UI is given host and port rather than a client, so it returns before the
        // ControlClient below is created.
        return run_tui(o.host, o.port, timeout, o.health_interval, vehicleDir, logFile, noColor);
    }
    ControlClient client(o.host, o.port, timeout);
    // Every other subcommand performs hello first, so an unreachable node fails before any
    // request, and an rpc call of hello is answered from this reply.
    const json hello = client.hello();
    const json empty = json::object();
    if (sub == "analyze")
        return run_analysis(client, analysisOptions, o.analyze.output, o.analyze.report, o.analyze.force, o.json,
                            o.analyze.quiet);
    if (sub == "analysis") {
        // analysisSub is status, cancel or result, giving analysis_status, analysis_cancel or
        // analysis_result.
        print(client.request("analysis_" + analysisSub, empty));
    } else if (sub == "capabilities") {
        json capabilities = json::object();
        // Missing or non-object capabilities, or no service_capabilities member, print an empty
        // object.
        if (hello.contains("capabilities") && hello["capabilities"].is_object())
            capabilities = hello["capabilities"].value("service_capabilities", json::object());
        print(capabilities);
    } else if (sub == "config" || sub == "health") {
        print(client.request(sub == "config" ? "get_config" : "health", empty));
    } else if (sub == "get") {
        const json result = client.request("get_config", empty);
        json services = json::object();
        // A missing or non-object level of config.options leaves services as an empty object, and
        // the printed object carries rev even when it is null.
        const json config = result.value("config", json());
        if (config.is_object()) {
            const json options = config.value("options", json());
            if (options.is_object() && options.contains("services")) services = options["services"];
        }
        print(json{{"rev", result.value("rev", json())}, {"services", services}});
    } else if (sub == "list" || sub == "ecus") {
        const json status = client.request("status_light", empty);
        const json rows = sub == "list" ? karv::client::service_rows(status) : karv::client::ecu_rows(status);
        if (o.json) print(rows);
        else print_rows(rows, sub, std::cout);
    } else if (sub == "can-interfaces") {
        const json list = karv::client::can_interfaces(client);
        if (o.json) {
            print(list);
        } else if (list.empty()) {
            std::cout << "no CAN interfaces reported\n";
        } else {
            for (const json& entry : list)
                std::cout << karv::client::text(entry.value("name", json())) << ": " << karv::client::can_label(entry)
                          << "\n";
        }
    } else if (sub == "load") {
        changeOutput(karv::client::load_bundle(client, bundle, o.reset_options), sub, o);
    } else if (sub == "enable" || sub == "disable") {
        // Operations for all named services are gathered first and sent in one apply_ops call, so
        // the change is applied, or dry-run, as one batch.
        json ops = json::array();
        for (const std::string& name : o.services)
            for (const json& op : karv::client::enable_ops(client, name, sub == "enable")) ops.push_back(op);
        changeOutput(karv::client::apply_ops(client, ops, o.dry_run), sub, o);
    } else if (sub == "patch") {
        changeOutput(karv::client::patch_service(client, o.service, prepared, o.dry_run), sub, o);
    } else if (sub == "enable-ecu" || sub == "disable-ecu") {
        changeOutput(karv::client::set_ecu(client, o.ecu, sub == "enable-ecu", o.protocol, requestIdValue), sub, o);
    } else if (sub == "rpc") {
        print(o.method == "hello" ? hello : client.request(o.method, prepared));
    }
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    // The handler is installed before parsing so an interrupt during discovery or a request is
    // recorded; sa_flags 0 leaves SA_RESTART off, so a blocked system call returns early with
    // EINTR.
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Options o;
    CLI::App app(kDescription, "kctl");
    app.set_help_flag("-h,--help", "Print this help message and exit");
    app.set_version_flag("--version", "kctl 1.7.1025", "Display program version information and exit");
    // None leads to the implicit terminal UI or the help text.
    app.require_subcommand(0, 1);

    const bool hostPresent = present("KARV_CONTROL_HOST");
    const bool portPresent = present("KARV_CONTROL_PORT");
    CLI::Option* hostOption = app.add_option("--host", o.host, "Control hostname or IP");
    // The variable is attached only when non-empty, so an empty KARV_CONTROL_HOST keeps the
    // default host; it still counts as present and suppresses discovery below.
    if (hostPresent && *std::getenv("KARV_CONTROL_HOST")) hostOption->envname("KARV_CONTROL_HOST");
    CLI::Option* portOption = app.add_option("--port", o.port, "Control port")->check(CLI::Range(1, 65535));
    if (usablePort("KARV_CONTROL_PORT")) portOption->envname("KARV_CONTROL_PORT");
    app.add_option("--timeout", o.timeout, "Request deadline in seconds")->check(CLI::Range(0.001, 3600.0));
    app.add_flag("--json", o.json, "Machine-readable JSON output");
    app.add_flag("--no-input", o.no_input, "Never prompt; ambiguous discovery is an error");
    app.add_flag("--no-color", o.no_color, "Disable terminal colors");

    for (const char* name : {"list", "ecus", "config", "get", "health", "capabilities", "can-interfaces",
                             "service-options", "discover"})
        app.add_subcommand(name, "")->fallthrough();
    CLI::App* help = app.add_subcommand("help", "Show help");
    help->add_option("command", o.help_command);
    CLI::App* catalog = app.add_subcommand("catalog", "Scan loadable vehicle/ECU specs")->fallthrough();
    catalog->add_option("--vehicle-dir", o.vehicle_dir, "Catalog directory");
    CLI::App* load = app.add_subcommand("load", "Load a vehicle and referenced ECU files")->fallthrough();
    load->add_option("vehicle", o.vehicle_path)->required();
    load->add_flag("--reset-options", o.reset_options, "Reset bus/services options");
    for (const char* name : {"enable", "disable"}) {
        CLI::App* sub = app.add_subcommand(name, "Change service enabled state")->fallthrough();
        sub->add_option("services", o.services)->required();
        sub->add_flag("--dry-run", o.dry_run);
    }
    for (const char* name : {"enable-ecu", "disable-ecu"}) {
        CLI::App* sub = app.add_subcommand(name, "Change ECU enabled state")->fallthrough();
        sub->add_option("ecu", o.ecu)->required();
        sub->add_option("--protocol", o.protocol);
        sub->add_option("--request-id", o.request_id_text, "Decimal or 0x CAN request ID");
    }
    CLI::App* patch = app.add_subcommand("patch", "Merge-patch a service options object")->fallthrough();
    patch->add_option("service", o.service)->required();
    patch->add_option("patch", o.patch_text)->required();
    patch->add_flag("--dry-run", o.dry_run);
    CLI::App* tui = app.add_subcommand("tui", "Interactive status, service and ECU controls")->fallthrough();
    tui->add_option("--vehicle-dir", o.vehicle_dir);
    tui->add_option("--health-interval", o.health_interval)->check(CLI::Range(0.05, 3600.0));
    tui->add_option("--log-file", o.log_file)->envname("KCTL_TUI_LOG_FILE");
    CLI::App* rpc = app.add_subcommand("rpc", "Invoke an advertised Control API method")->fallthrough();
    rpc->add_option("method", o.method)->required();
    rpc->add_option("--params", o.params_text, "JSON params; '-' reads stdin");
    CLI::App* analyze = app.add_subcommand("analyze", kAnalyzeDescription)->fallthrough();
    // The analyze flags are bound here, but are checked and turned into JSON only later, by build.
    o.analyze.declare(*analyze);
    CLI::App* analysis = app.add_subcommand("analysis", "Inspect, cancel or recover an analysis on the runtime")->fallthrough();
    // Exactly one of status, cancel or result must follow, so the front() call after parsing
    // always finds one.
    analysis->require_subcommand(1, 1);
    for (const char* name : {"status", "cancel", "result"}) analysis->add_subcommand(name, "")->fallthrough();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, version or error message and returns the matching status.
        return app.exit(e);
    }

    std::string sub = app.get_subcommands().empty() ? std::string() : app.get_subcommands().front()->get_name();
    if (sub == "help") {
        if (!o.help_command.empty()) {
            try {
                // An unknown command name makes get_subcommand throw, reported with status 2.
                std::cout << app.get_subcommand(o.help_command)->help();
            } catch (const CLI::OptionNotFound& e) {
                std::cerr << e.what() << "\n";
                return 2;
            }
        } else {
            std::cout << appHelp(app);
        }
        return 0;
    }
    const bool implicitTui = sub.empty();
    if (implicitTui) {
        // The terminal UI opens implicitly only when both stdin and stdout are terminals and
        // --no-input is absent; otherwise help prints and the exit status is 0.
        if (isatty(0) && isatty(1) && !o.no_input) {
            sub = "tui";
        } else {
            std::cout << appHelp(app);
            return 0;
        }
    }
    std::string analysisSub;
    if (sub == "analysis") analysisSub = analysis->get_subcommands().front()->get_name();

    try {
        // Rejects NaN and infinite values before dispatch turns the timeout into milliseconds.
        if (!std::isfinite(o.timeout) || !std::isfinite(o.health_interval))
            throw std::runtime_error("Timeout and health interval must be finite");
        json analysisOptions;
        json prepared;
        json requestIdValue;
        json bundle;
        // Each input is prepared only for its own subcommand, and all of it before any node is
        // contacted, so malformed JSON, a bad request ID or an unreadable vehicle file fails
        // early.
        if (sub == "analyze") analysisOptions = o.analyze.build();
        if (sub == "patch") {
            prepared = json::parse(o.patch_text);
            if (!prepared.is_object()) throw std::runtime_error("Patch must be a JSON object");
        }
        if (sub == "rpc") {
            std::string paramsText = o.params_text;
            if (paramsText == "-") {
                // Reading stdin from a terminal would wait for typed input, so '-' requires a
                // pipe.
                if (isatty(0)) throw std::runtime_error("Pipe JSON params into stdin or supply --params");
                paramsText.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            }
            prepared = json::parse(paramsText);
            if (!prepared.is_object()) throw std::runtime_error("RPC params must be an object");
        }
        // Parsed whenever given, though only enable-ecu and disable-ecu declare --request-id;
        // otherwise the value stays null.
        if (!o.request_id_text.empty()) requestIdValue = requestId(o.request_id_text);
        if (sub == "load") bundle = karv::client::build_bundle(o.vehicle_path);
        if (sub == "tui") {
            // An explicit tui subcommand gets the same terminal check that gates the implicit one.
            if (o.no_input || !isatty(0) || !isatty(1)) throw std::runtime_error("The TUI needs an interactive terminal");
            // Falls back as catalog_directory does, except that no per-user directory is chosen;
            // an empty result leaves the UI without one.
            if (o.vehicle_dir.empty()) o.vehicle_dir = configured_catalog();
            if (o.vehicle_dir.empty() && fs::is_directory("/usr/local/karvelo/share/specs"))
                o.vehicle_dir = "/usr/local/karvelo/share/specs";
            if (o.log_file.empty() && present("KCTL_TUI_LOG_FILE")) o.log_file = std::getenv("KCTL_TUI_LOG_FILE");
        }
        // catalog, discover and service-options need no control node and return before endpoint
        // discovery.
        if (sub == "catalog") return print_catalog(o.vehicle_dir, o.json);
        if (sub == "discover") {
            const auto endpoints = karv::client::discover(false);
            if (o.json) {
                json list = json::array();
                for (const auto& e : endpoints)
                    list.push_back(json{{"name", e.name}, {"host", e.host}, {"port", e.port}, {"txt", e.txt}, {"hello", e.hello}});
                print(list);
            } else {
                for (const auto& e : endpoints) std::cout << e.label() << "\n";
            }
            return 0;
        }
        if (sub == "service-options") {
            if (o.json) print(karv::client::service_options());
            else std::cout << "CAN (externalCan) enable: interface\n";
            return 0;
        }
        // Discovery runs only when neither --host/--port nor KARV_CONTROL_HOST/KARV_CONTROL_PORT
        // is present; choose_endpoint receives --no-input so its handling of the discovered list
        // follows that flag.
        if (hostOption->count() == 0 && portOption->count() == 0 && !hostPresent && !portPresent) {
            const auto endpoint =
                karv::client::choose_endpoint(karv::client::discover(implicitTui), o.no_input);
            o.host = endpoint.host;
            o.port = endpoint.port;
        }
        // A signal during discovery ends the program quietly with status 0 before any connection
        // is made.
        if (karv::client::interrupted.load() && signalled.load()) return 0;
        return dispatch(sub, analysisSub, o, prepared, bundle, requestIdValue, analysisOptions);
    } catch (const std::exception& e) {
        // Errors that follow a user interrupt are not reported; otherwise standard output is
        // flushed first so the message comes after any printed output.
        if (karv::client::interrupted.load() && signalled.load()) return 0;
        std::cout << std::flush;
        std::cerr << "kctl: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace kctl
