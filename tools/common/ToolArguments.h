#pragma once
// Argument and output pieces the adapter tools share: option lookup, the hex
// payload forms, the candump-style frame text and the run time of a dump.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/CANFrame.h"

namespace karv::tools {

// The value after the first occurrence of `longName` or `shortName`; an
// option in last place has no value and is ignored.
std::optional<std::string> optionValue(const std::vector<std::string>& args, std::string_view longName,
                                       std::string_view shortName = {});

bool hasFlag(const std::vector<std::string>& args, std::string_view flag);

// The arguments from `start` on that are neither options nor an option's
// value, in order. An argument beginning with '-' is an option (a flag too)
// and takes the next argument as its value unless that one is empty or an
// option itself: an empty argument is always a positional.
std::vector<std::string> positionalsAfter(const std::vector<std::string>& args, size_t start);

// The decimal value of an option; `fallback` when it is absent or unreadable.
int intOption(const std::vector<std::string>& args, std::string_view name, int fallback);

// One string of hex digits (spaces, '.' and ':' ignored), or one string of
// exactly two digits per byte. Nothing for invalid text, an empty vector for
// no data.
std::optional<std::vector<uint8_t>> parsePayload(std::span<const std::string> texts);

// A classic CAN frame of at most 8 payload bytes.
CANFrame classicFrame(uint32_t id, const std::vector<uint8_t>& payload, bool extended);

// "123#DEADBEEF", "X18DB33F1#0102", "007#": no line end.
std::string canFrameText(const CANFrame& frame);

// How long a dump runs: until `stop` is set, and for `seconds` at most when
// that is above 0.
class RunDeadline {
public:
    RunDeadline(int seconds, const std::atomic<bool>& stop) : stop_(stop) {
        if (seconds > 0) deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
    bool running() const {
        if (stop_.load()) return false;
        return !deadline_ || std::chrono::steady_clock::now() < *deadline_;
    }

private:
    const std::atomic<bool>& stop_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace karv::tools
