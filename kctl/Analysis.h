#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "kctl/client/ControlClient.h"

namespace kctl {

// Set when a clean cancel of a remote analysis begins; a signal while it is
// set ends the process at once.
extern std::atomic<bool> cleaning_up;

// Progress of one analysis run; the fraction never falls within a phase.
struct AnalysisProgress {
    std::string phase;
    uint64_t phase_base = 0;
    double fraction = 0.0;

    void observe(const nlohmann::json& status);
    // The progress line for a status (without the line feed).
    std::string line(const nlohmann::json& status) const;
};

// "about 1 h 05 min left" style text of a remaining time in milliseconds.
std::string time_left(double ms);

// Writes a document indented by two spaces ("-" for standard output);
// refuses to replace an existing file without force.
void write_analysis_file(const std::string& path, const nlohmann::json& document, bool force);

// Discovers the vehicle when needed, starts the analysis, watches it, stops it
// cleanly on the first interrupt and saves what the node returns. Returns the
// exit status.
int run_analysis(karv::client::ControlClient& client, nlohmann::json options, const std::string& output,
                 const std::string& report, bool force, bool json, bool quiet);

}  // namespace kctl
