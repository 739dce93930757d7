#pragma once
// Argument and output pieces the adapter tools share: option lookup, the hex
// payload forms and the candump-style frame text.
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

// One string of hex digits (spaces, '.' and ':' ignored), or one string of
// exactly two digits per byte. Nothing for invalid text, an empty vector for
// no data.
std::optional<std::vector<uint8_t>> parsePayload(std::span<const std::string> texts);

// "123#DEADBEEF", "X18DB33F1#0102", "007#": no line end.
std::string canFrameText(const CANFrame& frame);

}  // namespace karv::tools
