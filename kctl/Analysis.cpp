/*
 * Drives a remote vehicle analysis from the command line over a control client. run_analysis first
 * runs a discovery when an Ethernet transport has no vehicle host, then starts the analysis and
 * polls its status every 200 ms. It prints a progress line at most every two seconds and sends a
 * cancel on a second connection after Ctrl-C. It then fetches the result, writes the vehicle spec
 * and optional report through write_analysis_file, and maps the final state to an exit status.
 * AnalysisProgress keeps a per-phase baseline so the displayed fraction restarts at each phase and
 * does not fall within one.
 */
#include "kctl/Analysis.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "kctl/client/Files.h"

namespace kctl {

// Set immediately before the quiet cancel paths below open their second connection.
std::atomic<bool> cleaning_up{false};

namespace {

using nlohmann::json;
using karv::client::ControlClient;
using karv::client::interrupted;
using namespace std::chrono_literals;

// Separator placed between the parts of a progress line.
const std::string kDot = " \xC2\xB7 ";

// A missing or null member counts as 0; any other non-unsigned value makes the json get throw.
uint64_t unsignedMember(const json& status, const char* key) {
    const auto found = status.find(key);
    if (found == status.end() || found->is_null()) return 0;
    return found->get<uint64_t>();
}

std::string fixed1(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// Missing or null ECU lists count as zero; otherwise the JSON element count is used.
std::size_t ecuCount(const json& status) {
    const auto found = status.find("ecus");
    if (found == status.end() || found->is_null()) return 0;
    return found->size();
}

bool isRunning(const json& status) { return status.value("state", std::string()) == "running"; }

void sleepStep() { std::this_thread::sleep_for(200ms); }

}  // namespace

// Call on every status in order; line() reads the baseline and fraction that this method sets.
void AnalysisProgress::observe(const json& status) {
    const std::string newPhase = status.value("phase", std::string());
    const uint64_t completed = unsignedMember(status, "completedRequests");
    // On a phase change the baseline becomes the current completed count and the fraction restarts
    // at 0. Example: entering "deep" with 1200 completed sets phase_base 1200; a later status with
    // 1500 completed and 300 remaining gives done 300 and a fraction of 300/600 = 0.5.
    if (newPhase != phase) {
        phase = newPhase;
        phase_base = completed;
        fraction = 0.0;
    }
    const uint64_t done = completed > phase_base ? completed - phase_base : 0;
    const uint64_t remaining = unsignedMember(status, "remainingPlannedRequests");
    // The guard avoids dividing by zero. std::max keeps the fraction from dropping when the
    // planned remainder grows.
    if (done + remaining > 0)
        fraction = std::max(fraction, static_cast<double>(done) / static_cast<double>(done + remaining));
}

std::string time_left(double ms) {
    // Negative times clamp to zero, then round to whole seconds. Example: 3905000 ms gives 3905 s,
    // shown as "1 h 05 min"; 125400 ms gives 125 s, shown as "2 min 05 s".
    const double seconds = std::max(ms / 1000.0, 0.0);
    const auto s = static_cast<long long>(std::llround(seconds));
    char buffer[64];
    if (s >= 3600) std::snprintf(buffer, sizeof buffer, "%lld h %02lld min", s / 3600, (s % 3600) / 60);
    else if (s >= 60) std::snprintf(buffer, sizeof buffer, "%lld min %02lld s", s / 60, s % 60);
    else std::snprintf(buffer, sizeof buffer, "%lld s", s);
    return buffer;
}

std::string AnalysisProgress::line(const json& status) const {
    const std::string current = status.value("phase", std::string());
    // Only the standard and deep phases report planned requests; other phases get a plain count
    // line.
    if (current == "standard" || current == "deep") {
        const uint64_t completed = unsignedMember(status, "completedRequests");
        const uint64_t done = completed > phase_base ? completed - phase_base : 0;
        const uint64_t remaining = unsignedMember(status, "remainingPlannedRequests");
        std::string text = current + ": " + fixed1(fraction * 100.0) + " %" + kDot + std::to_string(done) + "/" +
                           std::to_string(done + remaining) + " requests";
        const auto rate = status.find("requestsPerSecond");
        // Rate and time left are appended only when the node sends them as numbers.
        if (rate != status.end() && rate->is_number()) text += kDot + fixed1(rate->get<double>()) + "/s";
        const auto left = status.find("estimatedRemainingMs");
        if (left != status.end() && left->is_number()) text += kDot + "about " + time_left(left->get<double>()) + " left";
        return text + kDot + std::to_string(ecuCount(status)) + " ECU addresses";
    }
    // Missing or null counters read as 0.
    auto count = [&](const char* key) {
        const auto found = status.find(key);
        return found == status.end() || found->is_null() ? int64_t{0} : found->get<int64_t>();
    };
    return current + ": " + std::to_string(count("requests")) + " requests, " +
           std::to_string(count("positiveResponses")) + " responses, " + std::to_string(ecuCount(status)) +
           " ECU addresses";
}

void write_analysis_file(const std::string& path, const json& document, bool force) {
    // "-" writes to standard output and skips the existence check.
    if (path == "-") {
        std::cout << document.dump(2) << "\n" << std::flush;
        return;
    }
    const std::filesystem::path target = karv::client::expand_user(path);
    if (!force) {
        std::error_code error;
        // symlink_status does not follow links, so a dangling symlink counts as an existing
        // output. A not-found error means the path is free; any other error is thrown.
        const auto status = std::filesystem::symlink_status(target, error);
        if (error && error != std::errc::no_such_file_or_directory)
            throw std::filesystem::filesystem_error("Cannot check analysis output", target, error);
        if (!error && status.type() != std::filesystem::file_type::not_found)
            throw std::runtime_error("Output already exists: " + path + "; use --force to replace it");
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot write analysis output: " + path);
    out << document.dump(2) << "\n";
    // The flush runs before the second check, so a failed write, such as one on a full disk, is
    // reported here and not lost when the stream closes.
    out.flush();
    if (!out) throw std::runtime_error("Cannot write analysis output: " + path);
}

int run_analysis(ControlClient& client, json options, const std::string& output, const std::string& report,
                 bool force, bool jsonOutput, bool quiet) {
    const std::string transport = options.value("transport", std::string("can"));
    const auto host = options.find("vehicleHost");
    // Only Ethernet transports without a vehicle host need discovery; CAN always goes straight to
    // the start request.
    const bool needsDiscovery =
        transport != "can" && (host == options.end() || host->get<std::string>().empty());
    if (needsDiscovery) {
        const std::string ethernet = options.value("ethernetInterface", std::string());
        if (!quiet)
            std::cerr << "Searching for vehicles on " << (ethernet.empty() ? "all Ethernet interfaces" : ethernet)
                      << "...\n";
        json discovery = client.request("analysis_discover",
                                        json{{"transport", options["transport"]}, {"ethernetInterface", ethernet}});
        const json runId = discovery.at("runId");
        // Sets cleaning_up so a second Ctrl-C ends the process, clears the interrupt, and sends
        // the cancel on a separate connection with a 1.5 s timeout. Failures are ignored, and it
        // returns 130, the usual status for an interrupted run.
        auto cancelQuietly = [&] {
            cleaning_up = true;
            interrupted = false;
            try {
                ControlClient second(client.host(), client.port(), 1500ms);
                second.request("analysis_discovery_cancel", json{{"runId", runId}});
            } catch (const std::exception&) {
            }
            return 130;
        };
        try {
            while (isRunning(discovery)) {
                // Interrupts are checked both before and after the sleep, so a Ctrl-C during the
                // sleep sends no further status request.
                if (interrupted.load()) break;
                sleepStep();
                if (interrupted.load()) break;
                discovery = client.request("analysis_discovery_status", json{{"runId", runId}});
            }
        } catch (const std::exception&) {
            // An error caused by the interrupt is turned into a quiet cancel. Any other error
            // first tries to cancel the discovery on the same connection, then rethrows.
            if (interrupted.load()) return cancelQuietly();
            try {
                client.request("analysis_discovery_cancel", json{{"runId", runId}});
            } catch (const std::exception&) {
            }
            throw;
        }
        if (interrupted.load()) return cancelQuietly();
        if (discovery.contains("warnings"))
            for (const json& warning : discovery["warnings"])
                if (warning.is_string()) std::cerr << "warning: " << warning.get<std::string>() << "\n";
        const json vehicles = discovery.value("vehicles", json::array());
        // Exactly one vehicle must be found. With several, the user must choose one explicitly,
        // and the candidates are listed to help with that.
        if (vehicles.empty())
            throw std::runtime_error("No vehicle found. Check the Ethernet connection and ignition, or use --vehicle-host.");
        if (vehicles.size() > 1) {
            std::cerr << "Multiple vehicles found:\n";
            for (const json& v : vehicles)
                std::cerr << "  " << v.value("vin", std::string()) << "  " << v.at("host").get<std::string>() << "  "
                          << v.at("interface").get<std::string>() << "\n";
            throw std::runtime_error("Select a vehicle with --vehicle-host and --ethernet-interface.");
        }
        const json& vehicle = vehicles[0];
        // The chosen vehicle's host, local address and interface go into the options passed to
        // analysis_start.
        options["vehicleHost"] = vehicle.at("host");
        options["vehicleLocalAddress"] = vehicle.at("localAddress");
        options["ethernetInterface"] = vehicle.at("interface");
    }

    if (!quiet)
        std::cerr << "Analyzing vehicle on "
                  << karv::client::text(transport == "can" ? options.value("interface", json())
                                                           : options.value("vehicleHost", json()))
                  << ". Ctrl-C keeps a partial result.\n";
    json status = client.request("analysis_start", options);
    const json runId = status.at("runId");
    auto lastPrint = std::chrono::steady_clock::now();
    AnalysisProgress progress;
    progress.observe(status);
    try {
        while (isRunning(status)) {
            // Same interrupt check around the sleep as in the discovery loop.
            if (interrupted.load()) break;
            sleepStep();
            if (interrupted.load()) break;
            status = client.request("analysis_status", json{{"runId", runId}});
            // Every status is observed, even those not printed, so phase changes are never missed
            // between prints.
            progress.observe(status);
            if (!quiet && std::chrono::steady_clock::now() - lastPrint >= 2s) {
                std::cerr << progress.line(status) << "\n";
                lastPrint = std::chrono::steady_clock::now();
            }
        }
    } catch (const std::exception&) {
        // Errors while interrupted are swallowed, so the code below still cancels the run and
        // saves the partial result. Other errors cancel the run and rethrow.
        if (!interrupted.load()) {
            try {
                client.request("analysis_cancel", json{{"runId", runId}});
            } catch (const std::exception&) {
            }
            throw;
        }
    }
    bool stoppedByUser = false;
    if (interrupted.load()) {
        std::cerr << "Stopping analysis and saving partial results (Ctrl-C again to force)...\n" << std::flush;
        cleaning_up = true;
        interrupted = false;
        ControlClient second(client.host(), client.port(), 1500ms);
        // The cancel reply replaces the last status, so the state reported below is the one after
        // the cancel.
        status = second.request("analysis_cancel", json{{"runId", runId}});
        stoppedByUser = true;
    }
    const json result = client.request("analysis_result", json{{"runId", runId}});
    // The report is written before the ECU check, so it is saved even when no ECU was identified.
    if (!report.empty()) write_analysis_file(report, result.at("report"), force);
    const std::string state = status.value("state", std::string());
    if (state == "failed") {
        const auto error = status.find("error");
        std::cerr << (error != status.end() && error->is_string() ? error->get<std::string>() : "Analysis failed")
                  << "\n";
    }
    const json& vehicle = result.at("vehicle");
    if (!vehicle.is_object()) throw std::runtime_error("Analysis result has no vehicle object");
    const json& ecus = vehicle.at("ecus");
    // No ECUs: the full result still goes to stdout when JSON output is on, but no spec file is
    // written, and the exit status is 2, or 130 if the user stopped the run.
    if (ecus.is_null() || ecus.empty()) {
        if (jsonOutput) std::cout << result.dump(2) << "\n" << std::flush;
        std::cerr << (transport == "can"
                          ? "No identifiable ECU was captured. Check the adapter, bitrate and physical CAN addresses.\n"
                          : "No identifiable ECU was captured. Check the vehicle host, tester and functional addresses, "
                            "and gateway access.\n");
        return stoppedByUser ? 130 : 2;
    }
    // With JSON output to "-", the whole result replaces the spec on stdout. With JSON output and
    // a file, the spec goes to the file and the whole result to stdout.
    write_analysis_file(output, jsonOutput && output == "-" ? result : vehicle, force);
    if (jsonOutput && output != "-") std::cout << result.dump(2) << "\n" << std::flush;
    if (!quiet)
        std::cerr << "Analysis " << state << "; "
                  << (output == "-" ? std::string("vehicle spec written to stdout") : "vehicle spec saved to " + output)
                  << (transport == "can" ? ". External CAN remains disconnected from the simulator.\n"
                                         : ". Diagnostic connection closed.\n");
    // A user stop or cancelled state gives 130, a failed state gives 1, and every other state
    // gives 0.
    if (stoppedByUser || state == "cancelled") return 130;
    if (state == "failed") return 1;
    return 0;
}

}  // namespace kctl
