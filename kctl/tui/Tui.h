#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace kctl {

// The terminal UI: status subscription, health polling and one background
// action at a time behind a curses screen. Returns 0 when left; failures are
// exceptions (the interrupt flag is set whenever it is left after start-up).
// The curses escape delay in milliseconds: the user's ESCDELAY setting when
// it is a whole number, otherwise 25, so that Esc acts at once rather than
// after the library's default of a second.
int escape_delay_ms(const char* user_setting);

int run_tui(const std::string& host, int port, std::chrono::milliseconds timeout, double health_interval,
            const std::filesystem::path& vehicle_dir, const std::filesystem::path& log_file, bool no_color);

}  // namespace kctl
