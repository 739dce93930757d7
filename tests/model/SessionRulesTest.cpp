#include "model/SessionRules.h"

#include <gtest/gtest.h>

#include <optional>

namespace karv {
namespace {

TEST(SessionRules, EntryRefusalFollowsDefinitions) {
    SessionRules rules;
    rules.rejectUnlistedSessions = true;
    DiagnosticSessionDefinition programming;
    programming.session = 0x02;
    programming.name = "programming";
    programming.reachableFrom = {0x03};
    programming.requiresSecurityLevels = {0x03};
    rules.sessions[0x02] = programming;
    DiagnosticSessionDefinition extended;
    extended.session = 0x03;
    extended.name = "extended";
    rules.sessions[0x03] = extended;

    struct Case {
        uint8_t target, current, level;
        std::optional<uint8_t> refusal;
    };
    Case const cases[] = {
        {0x40, 0x01, 0, 0x12},           // unlisted and refused
        {0x01, 0x03, 0, std::nullopt},   // default session is always allowed
        {0x40, 0x40, 0, std::nullopt},   // re-entering the active session
        {0x03, 0x01, 0, std::nullopt},   // defined without conditions
        {0x02, 0x01, 3, 0x22},           // not reachable from the default session
        {0x02, 0x03, 0, 0x33},           // needs level 3, none unlocked
        {0x02, 0x03, 1, 0x33},           // wrong level unlocked
        {0x02, 0x03, 3, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << int(c.target) << " from " << int(c.current)
                                        << " level " << int(c.level));
        EXPECT_EQ(rules.entryRefusal(c.target, c.current, c.level, 0x01), c.refusal);
    }

    // Without the rejection flag unlisted sessions are entered freely; the KWP
    // default session is passed by its own id.
    rules.rejectUnlistedSessions = false;
    EXPECT_EQ(rules.entryRefusal(0x40, 0x01, 0, 0x01), std::nullopt);
    rules.rejectUnlistedSessions = true;
    EXPECT_EQ(rules.entryRefusal(0x81, 0x85, 0, 0x81), std::nullopt);
    EXPECT_EQ(rules.entryRefusal(0x01, 0x85, 0, 0x81), uint8_t{0x12});
}

}  // namespace
}  // namespace karv
