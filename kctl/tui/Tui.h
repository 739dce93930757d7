#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace kctl {

// The terminal UI: status subscription, health polling and one background
// action at a time behind a curses screen. Returns 0 when left; failures are
// exceptions (the interrupt flag is set whenever it is left after start-up).
int run_tui(const std::string& host, int port, std::chrono::milliseconds timeout, double health_interval,
            const std::filesystem::path& vehicle_dir, const std::filesystem::path& log_file, bool no_color);

}  // namespace kctl
