#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace karv::app {

// The options document of the control runtime: {"bus": {...}, "services": {...}}.
// Every service entry is either a boolean or an object with "enabled"; flat
// keys ("hsfzVin") may sit beside the entries and win over nested ones.

// The nine service keys in the order the runtime reports them.
const std::vector<std::string>& serviceKeys();

nlohmann::json normalizeOptions(const nlohmann::json& value);
bool serviceEnabled(const nlohmann::json& services, std::string_view key);
bool isKnownService(std::string_view name);
bool isServiceAvailable(std::string_view name, bool hasKLineAdapter);
nlohmann::json resolveRuntimeBusOptions(std::string_view vehicleText, const nlohmann::json& busOptions);
bool validateServicesForTransportProfile(const nlohmann::json& resolvedBus, const nlohmann::json& services,
                                         std::string& error);
// True when the options were refused (an enabled service this target lacks).
bool rejectUnavailableEnabledServices(const nlohmann::json& services, std::string& error, bool hasKLineAdapter);
// True when the options are acceptable.
bool validateRequestedServiceConfiguration(std::string_view vehicleText, const nlohmann::json& options,
                                           bool hasKLineAdapter, std::string& error);
std::string serviceStringOption(const nlohmann::json& services, std::string_view key, const std::string& nestedKey,
                                const std::string& flatKey, std::string fallback);
std::optional<uint32_t> parseUnsignedOption(const nlohmann::json& value);
// The first key present with a non-null value decides; a non-string names
// itself in `badKey` and gives nothing.
std::optional<std::string> stringOption(const nlohmann::json& params, const std::vector<std::string>& keys,
                                        std::string& badKey);
// The same walk for booleans.
std::optional<bool> boolOption(const nlohmann::json& params, const std::vector<std::string>& keys,
                               std::string& badKey);
// Changes A-Z only.
std::string lowerAscii(std::string text);

// What each service offers on this target, as "hello" and the status report show it.
nlohmann::json serviceCapabilities(bool hasKLineAdapter);

// Text cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(const std::string& text, size_t limit);

}  // namespace karv::app
