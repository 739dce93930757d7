#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace karv {

// One configured diagnostic session.
struct DiagnosticSessionDefinition {
    uint8_t session = 0;
    std::string name;
    std::optional<double> p2ServerMax;     // seconds; absent: the engine's own value
    std::optional<double> p2extServerMax;  // seconds; absent: the engine's own value
    std::optional<std::vector<uint8_t>> timingParameters;
    std::vector<uint8_t> requiresSecurityLevels;  // non-empty: one of them must be unlocked
    std::vector<uint8_t> reachableFrom;           // non-empty: only from one of these sessions

    bool operator==(DiagnosticSessionDefinition const&) const = default;
};

// The configured sessions of an engine and the rule that refuses entry into one.
struct SessionRules {
    std::map<uint8_t, DiagnosticSessionDefinition> sessions;
    bool rejectUnlistedSessions = false;

    bool operator==(SessionRules const&) const = default;

    // Negative response code that refuses entering `target` from `current`
    // with `unlockedLevel` unlocked (0: none), or nothing when entry is allowed.
    // `defaultSession` is always reachable even when unlisted sessions are refused.
    std::optional<uint8_t> entryRefusal(uint8_t target, uint8_t current, uint8_t unlockedLevel,
                                        uint8_t defaultSession) const {
        if (target == current) {
            return std::nullopt;
        }
        auto const found = sessions.find(target);
        if (found == sessions.end()) {
            if (rejectUnlistedSessions && target != defaultSession) {
                return uint8_t{0x12};  // subFunctionNotSupported
            }
            return std::nullopt;
        }
        auto const contains = [](std::vector<uint8_t> const& list, uint8_t value) {
            for (uint8_t entry : list) {
                if (entry == value) {
                    return true;
                }
            }
            return false;
        };
        DiagnosticSessionDefinition const& definition = found->second;
        if (!definition.reachableFrom.empty() && !contains(definition.reachableFrom, current)) {
            return uint8_t{0x22};  // conditionsNotCorrect
        }
        if (!definition.requiresSecurityLevels.empty() &&
            (unlockedLevel == 0 || !contains(definition.requiresSecurityLevels, unlockedLevel))) {
            return uint8_t{0x33};  // securityAccessDenied
        }
        return std::nullopt;
    }
};

}  // namespace karv
