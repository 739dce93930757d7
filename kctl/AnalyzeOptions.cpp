/*
 * Declares the command-line options of the analyze command and turns them into the JSON options
 * object sent with analysis_start. build() checks option combinations against the transport: CAN
 * needs an interface, and the Ethernet-only options are refused on CAN, as the CAN-only ones are
 * on DoIP/HSFZ. It also refuses existing output files up front unless forced, so the run does not
 * fail only after the analysis has finished. Call declare on the command before parsing and build
 * after, since build reads the parsed fields and the stored max-parallel option.
 */
#include "kctl/AnalyzeOptions.h"

#include <filesystem>
#include <stdexcept>

#include "kctl/client/Files.h"

namespace kctl {

using nlohmann::json;

namespace {

// Any error from symlink_status is not treated as an existing file here; write_analysis_file
// checks again when it writes.
void refuseExisting(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(karv::client::expand_user(path), error);
    if (!error && status.type() != std::filesystem::file_type::not_found)
        throw std::runtime_error("Output already exists: " + path + "; use --force to replace it");
}

}  // namespace

void AnalyzeOptions::declare(CLI::App& a) {
    a.add_option("--interface", interface, "CAN adapter on the runtime host (required for CAN)");
    a.add_option("--transport", transport, "can (default), doip or hsfz")->check(CLI::IsMember({"can", "doip", "hsfz"}));
    a.add_option("--ethernet-interface", ethernet_interface,
                 "Ethernet interface on the runtime host (default: search all, link-local first)");
    a.add_option("--vehicle-host", vehicle_host, "Vehicle gateway host (optional; bypasses UDP discovery)");
    a.add_option("--vehicle-port", vehicle_port, "Vehicle TCP port (DoIP: 13400, HSFZ: 6801)")->check(CLI::Range(1, 65535));
    a.add_option("--tester-address", tester_address, "Tester address (DoIP: 0x0E80, HSFZ: 0xF4, CAN passive: 0xF9)");
    a.add_option("--functional-address", functional_address,
                 "Functional ECU discovery address (DoIP: 0xE400, HSFZ: 0xDF); manufacturer-specific");
    a.add_option("--target", targets, "Physical DoIP/HSFZ ECU address; repeat to replace broadcast discovery");
    a.add_option("--activation-type", activation_type, "DoIP routing activation type (default: 0)")->check(CLI::Range(0, 255));
    a.add_option("--discovery-timeout-ms", discovery_timeout_ms,
                 "Collect all functional replies for this long (default: 1500 ms)")
        ->check(CLI::Range(50, 10000));
    // The option handle is kept so build() can tell whether the user gave a value or the field
    // only holds its default.
    max_parallel_option =
        a.add_option("--max-parallel-ecus", max_parallel_ecus,
                     "ECUs asked at once, one request each (DoIP/HSFZ default 8, CAN 1, at most 16)")
            ->check(CLI::Range(1, 64));
    a.add_flag("--functional-sweep", functional_sweep,
               "Experimental: read the F1xx identifiers functionally instead of per ECU (DoIP/HSFZ)");
    a.add_option("-o,--output", output, "Vehicle spec file, or '-' for stdout");
    a.add_option("--report", report, "Save observations, negative-response counts and coverage to a separate JSON file");
    a.add_option("--name", name, "Vehicle name");
    CLI::Option* depthOption =
        a.add_option("--depth", depth, "basic, standard (default), or deep")->check(CLI::IsMember({"basic", "standard", "deep"}));
    CLI::Option* deepOption = a.add_flag("--deep", deep, "Read all 16-bit DIDs and KWP byte identifiers; may take hours");
    // --deep and --depth cannot be given together, which keeps the deep override in build()
    // unambiguous.
    deepOption->excludes(depthOption);
    a.add_option("--route", routes, "Physical request:reply IDs; repeat for multiple ECUs (replaces automatic discovery)");
    a.add_option("--bitrate", bitrate)->check(CLI::Range(10000, 1000000));
    a.add_flag("--can-fd", can_fd, "Use ISO-TP over CAN FD");
    a.add_option("--data-bitrate", data_bitrate)->check(CLI::Range(10000, 8000000));
    a.add_option("--timeout-ms", timeout_ms, "Response timeout per request")->check(CLI::Range(50, 5000));
    a.add_option("--interval-ms", interval_ms, "Gap between diagnostic requests (default none)")->check(CLI::Range(0, 5000));
    a.add_flag("-f,--force", force, "Replace existing output files");
    a.add_flag("-q,--quiet", quiet, "Suppress progress");
}

json AnalyzeOptions::build() const {
    // A report on stdout would mix with the spec output, and a report on the same path as the spec
    // would overwrite it, so both are refused.
    if (report == "-") throw std::runtime_error("Use a separate file for --report");
    if (!report.empty() && report == output) throw std::runtime_error("Use a separate file for --report");
    // The pre-check is skipped for stdout and when force is set.
    if (!output.empty() && output != "-" && !force) refuseExisting(output);
    if (!report.empty() && !force) refuseExisting(report);
    const bool can = transport == "can";
    if (can && interface.empty()) throw std::runtime_error("CAN analysis requires --interface");
    if (!can && (!interface.empty() || can_fd || !routes.empty()))
        throw std::runtime_error("Use --target for DoIP/HSFZ; --interface, --route and --can-fd are CAN options");
    if (can && (!ethernet_interface.empty() || !vehicle_host.empty() || vehicle_port != 0 || !targets.empty() ||
                !functional_address.empty() || functional_sweep))
        throw std::runtime_error(
            "Ethernet interface, vehicle host, port, targets, functional address and functional sweep require "
            "--transport doip or hsfz");
    // CAN accepts at most 16 even though the option's range allows up to 64.
    if (can && max_parallel_ecus >= 17) throw std::runtime_error("--max-parallel-ecus is at most 16 on CAN");

    json options = {{"interface", interface},     {"name", name},
                    {"depth", deep ? std::string("deep") : depth},
                    {"canFd", can_fd},            {"bitrate", bitrate},
                    {"dataBitrate", data_bitrate}, {"timeoutMs", timeout_ms},
                    {"intervalMs", interval_ms},  {"transport", transport}};
    if (!tester_address.empty()) options["testerAddress"] = tester_address;
    // Ethernet transports always send a parallel count; CAN sends one only when given explicitly,
    // leaving the node's default in place otherwise.
    if (!can || (max_parallel_option && max_parallel_option->count() > 0)) options["maxParallelEcus"] = max_parallel_ecus;
    if (!can) {
        options["ethernetInterface"] = ethernet_interface;
        options["vehicleHost"] = vehicle_host;
        // An unset port (0) takes the transport's default: 13400 for doip, otherwise 6801.
        options["vehiclePort"] = vehicle_port != 0 ? vehicle_port : (transport == "doip" ? 13400 : 6801);
        options["activationType"] = activation_type;
        options["discoveryTimeoutMs"] = discovery_timeout_ms;
        if (functional_sweep) options["functionalSweep"] = true;
        if (!functional_address.empty()) options["functionalAddress"] = functional_address;
        if (!targets.empty()) options["targets"] = targets;
    }
    // Routes can only be set on CAN here, because Ethernet runs with routes were already refused
    // above.
    if (!routes.empty()) {
        json list = json::array();
        for (const std::string& route : routes) {
            const auto colon = route.find(':');
            // Exactly one colon is accepted: "0x7E0:0x7E8" gives requestId "0x7E0" and replyId
            // "0x7E8", left as strings. "0x7E0" and "1:2:3" are rejected.
            if (colon == std::string::npos || route.find(':', colon + 1) != std::string::npos)
                throw std::runtime_error("Use --route REQUEST:REPLY, for example 0x7E0:0x7E8");
            list.push_back(json{{"requestId", route.substr(0, colon)}, {"replyId", route.substr(colon + 1)}});
        }
        options["routes"] = list;
    }
    return options;
}

}  // namespace kctl
