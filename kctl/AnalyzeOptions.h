#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

namespace kctl {

// The options of the analyze subcommand.
struct AnalyzeOptions {
    std::string interface;
    std::string transport = "can";
    std::string ethernet_interface;
    std::string vehicle_host;
    int vehicle_port = 0;
    std::string tester_address;
    std::string functional_address;
    std::vector<std::string> targets;
    int activation_type = 0;
    int discovery_timeout_ms = 1500;
    int max_parallel_ecus = 8;
    bool functional_sweep = false;
    std::string output = "-";
    std::string report;
    std::string name = "Analyzed vehicle";
    std::string depth = "standard";
    bool deep = false;
    std::vector<std::string> routes;
    int bitrate = 500000;
    bool can_fd = false;
    int data_bitrate = 2000000;
    int timeout_ms = 250;
    int interval_ms = 0;
    bool force = false;
    bool quiet = false;
    CLI::Option* max_parallel_option = nullptr;

    // Declares the options on the analyze subcommand.
    void declare(CLI::App& analyze);
    // The checks that run before any node is looked for, then the analysis
    // options object sent as the params of "analysis_start".
    nlohmann::json build() const;
};

}  // namespace kctl
