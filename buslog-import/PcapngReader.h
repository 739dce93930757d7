#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace karv::canlog {

// The first 17 bytes, upper-cased, when every one is a VIN character.
std::optional<std::string> extractVinFromPayload(std::string_view text);

}  // namespace karv::canlog
