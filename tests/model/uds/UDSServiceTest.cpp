// Every UDS service, request by request, through an ECU on the bus: each step
// sends a request as a tester would and compares the final answer ("-" for
// silence). Steps may first let bus time pass.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "UDSBench.h"
#include "model/uds/TessaroExtension.h"

namespace karv::testing {
namespace {

// One tester action: a request with its expected answer or, with an empty request, a pause only.
struct Step {
    // Both strings are hex text; expect may use the hex helper's shorthand, or "-" when the ECU
    // must stay silent.
    Step(std::string request, std::string expect, int waitMs = 0)
        : request(std::move(request)), expect(std::move(expect)), waitMs(waitMs) {}

    std::string request;
    std::string expect;
    int waitMs;  // bus time to let pass before the request
};

// A named list of steps, plus an optional change to the standard session made before the ECU is
// built.
struct Scenario {
    Scenario(std::string name, std::vector<Step> steps, std::function<void(UDSSession&)> configure = {})
        : name(std::move(name)), steps(std::move(steps)), configure(std::move(configure)) {}

    std::string name;
    std::vector<Step> steps;
    // Left empty when the standard session suffices.
    std::function<void(UDSSession&)> configure;
};

// Lets gtest print a scenario by its name in failure messages.
std::ostream& operator<<(std::ostream& out, Scenario const& scenario) {
    return out << scenario.name;
}

// An empty response string gives an empty response, which makes the ECU answer with the positive
// echo, as in 31 01 AB CD giving 71 01.
UDSCustomService custom(UDSMatchType matchType, std::string const& request, std::string const& response = "") {
    UDSCustomService service;
    service.matchType = matchType;
    service.request = hex(request);
    service.response = hex(response);
    return service;
}

// A step with no request, so the test only lets bus time pass.
Step wait(int ms) {
    return Step{"", "", ms};
}

class UDSServiceTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(UDSServiceTest, AnswersEveryStep) {
    Scenario const& scenario = GetParam();
    // Every scenario starts from the standard session; configure may then add levels, services,
    // rules or extensions.
    UDSSession session = standardSession();
    if (scenario.configure) {
        scenario.configure(session);
    }
    ECUBench bench(std::move(session));
    // Steps run in order against one ECU, so seeds, sessions, written data and transfers carry
    // over from step to step.
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        Step const& step = scenario.steps[i];
        // Waiting lets timers such as the security key timeout run out in bus time.
        if (step.waitMs > 0) {
            bench.tester->runFor(step.waitMs / 1000.0);
        }
        if (step.request.empty()) {
            // Wait-only steps send nothing and check nothing.
            continue;
        }
        // ask returns nothing when the ECU stays silent, which compares as "-".
        std::optional<Bytes> const answer = bench.tester->ask(hex(step.request));
        // The expectation goes through hex and back, so shorthand such as AA*128, 41424341*10 or
        // unspaced F190 compares against the canonical text of the answer.
        std::string const expected = step.expect == "-" ? "-" : text(hex(step.expect));
        // Step index and request in the message point at the failing step.
        EXPECT_EQ(answer ? text(*answer) : "-", expected) << "step " << i << ": " << step.request;
    }
}

// Answers follow UDS: positive ones add 40 to the service byte, refusals are 7F, the service and a
// code, e.g. 11 unknown service, 12 sub-function, 13 length, 21 busy, 22 conditions, 24 sequence,
// 31 range, 33 security, 35 invalid key, 71 transfer suspended, 72 programming failure, 73 wrong
// block counter, 78 pending, 7F not in this session. Sub-function bit 80 suppresses the positive
// answer, giving "-". Session answers carry P2 in ms and P2* in 10 ms units: 00 32 is 50 ms, 00 C8
// is 2000 ms.
std::vector<Scenario> const scenarios = {
    {"SessionControl",
     {{"10 03", "50 03 00 32 00 C8"},
      {"27 01", "67 01 11 22"},  // level 01 is usable outside the default session only
      {"10 81", "-"},
      {"27 01", "7F 27 7F"},
      {"10 83", "-"},
      {"27 01", "67 01 55 66"},  // the seed counter survives session changes
      {"10 80", "7F 10 12"},
      {"10 03 00", "7F 10 13"},
      {"10", "7F 10 13"}}},
    {"SessionTimingFromDefinition",
     {{"10 02", "50 02 00 19 00 C8"}, {"10 03", "50 03 00 32 01 F4"}},
     [](UDSSession& s) {
         // P2 of 25 ms appears as 00 19 and P2* of 5 s as 01 F4, that is 500 units of 10 ms; unset
         // values keep the 50 ms and 2000 ms defaults.
         s.sessionRules.sessions[0x02].session = 0x02;
         s.sessionRules.sessions[0x02].p2ServerMax = 0.025;
         s.sessionRules.sessions[0x03].session = 0x03;
         // Only P2* of session 03 is set, so its P2 stays 00 32.
         s.sessionRules.sessions[0x03].p2extServerMax = 5.0;
     }},
    {"SessionRulesRefuseEntry",
     {{"10 04", "7F 10 12"},
      {"10 01", "50 01 00 32 00 C8"},
      {"10 02", "7F 10 22"},  // only reachable from 03
      {"10 03", "50 03 00 32 00 C8"},
      {"10 02", "7F 10 33"},  // needs level 01
      {"27 01", "67 01 11 22"},
      {"27 02 33 44", "67 02"},
      {"10 02", "50 02 00 32 00 C8"},
      {"22 F1 91", "62 F1 91 01 02"}},  // the level survives: session 02 lists it
     [](UDSSession& s) {
         // With unlisted sessions refused, 10 04 fails with 12 because session 04 is not listed.
         s.sessionRules.rejectUnlistedSessions = true;
         // Session 03 is listed without rules, so it is entered freely and is where level 01 gets
         // unlocked.
         s.sessionRules.sessions[0x03].session = 0x03;
         auto& two = s.sessionRules.sessions[0x02];
         two.session = 0x02;
         two.reachableFrom = {0x03};
         // Listing level 01 here also keeps the level unlocked on the switch into 02, unlike
         // SessionChangeLocksUnlessListed, where the same switch locks it.
         two.requiresSecurityLevels = {0x01};
     }},
    {"SessionChangeLocksUnlessListed",
     {{"10 03", "50 03 00 32 00 C8"},
      {"27 01", "67 01 11 22"},
      {"27 02 33 44", "67 02"},
      {"10 03", "50 03 00 32 00 C8"},  // same session keeps the level
      {"22 F1 91", "62 F1 91 01 02"},
      {"10 02", "50 02 00 32 00 C8"},
      {"22 F1 91", "7F 22 33"}}},
    {"ECUReset",
     {{"11 01", "51 01"},
      {"11 80", "51 80"},
      {"11 81", "7F 11 12"},
      {"11 06", "7F 11 12"},
      {"11", "7F 11 13"},
      {"11 01 00", "7F 11 13"},
      {"10 03", "50 03 00 32 00 C8"},
      {"11 02", "51 02"},
      {"27 01", "7F 27 7F"}}},  // back in the default session
    {"SoftResetKeepsDataHardResetRestores",
     {{"2E F1 90 31 32", "6E F1 90"},
      {"3D 12 10 00 02 AA BB", "7D 12 10 00 02"},
      {"2C 01 F3 00 F1 90 01 01", "6C 01 F3 00"},
      {"11 03", "51 03"},
      {"22 F1 90", "62 F1 90 31 32"},
      {"23 12 10 00 02", "63 AA BB"},
      {"22 F3 00", "62 F3 00 31"},
      {"22 F1 A0", "62 F1 A0 A1"},
      {"11 01", "51 01"},
      {"22 F1 90", "62 F1 90 41 42 43"},
      {"23 12 10 00 02", "63 FF FF"},
      {"22 F3 00", "7F 22 31"},
      {"22 F1 A0", "62 F1 A0 A1"}}},  // the sequence starts over
    {"CommunicationControl",
     {{"28 03 01", "68 03"},
      {"28 83 01", "-"},
      {"28 06 01", "7F 28 12"},
      {"28 00 04", "7F 28 13"},
      {"28 03", "7F 28 13"}}},
    {"TesterPresent",
     {{"3E", "7E"},
      {"3E 00", "7E 00"},
      {"3E 01", "7F 3E 12"},
      {"3E 80", "-"},
      {"3E 30 00", "7E 30"},
      {"3E 00 00", "7F 3E 13"},
      {"3E 00 00 00", "7F 3E 13"}}},
    {"UnknownServices", {{"87 01", "7F 87 11"}, {"86", "7F 86 11"}, {"3F", "7F 3F 11"}}},
    {"SecurityAccessSeedAndKey",
     {{"27 01", "7F 27 7F"},
      {"27 03", "67 03 01"},  // level 03 lists the default session
      {"27", "7F 27 13"},
      {"10 03", "50 03 00 32 00 C8"},
      {"27 02 33 44", "7F 27 24"},
      {"27 02", "7F 27 13"},
      {"27 01", "67 01 11 22"},
      {"22 F1 91", "7F 22 33"},
      {"27 02 33 44", "67 02"},
      {"22 F1 91", "62 F1 91 01 02"},
      {"27 01", "67 01 55 66"},  // seeds also while unlocked, in turn
      {"27 01", "67 01 11 22"},
      {"27 02 77 88", "67 02 AA"},  // any pair's key
      {"27 01", "67 01 55 66"},
      {"27 02 00 00", "7F 27 35"},
      {"27 02 77 88", "7F 27 24"},  // the wrong key used up the seed
      {"27 05", "7F 27 31"},
      {"27 81", "7F 27 31"}}},
    {"SecurityAccessGateBeforeRange", {{"27 05", "7F 27 7F"}}},
    {"SecurityAccessKeyTimeout",
     {{"27 03", "67 03 01"},
      wait(1200),
      {"27 04 02", "7F 27 24"},
      {"27 03", "67 03 01"},
      wait(900),
      {"27 04 02", "67 04"}}},
    {"SecurityLevelsAndResets",
     {{"10 03", "50 03 00 32 00 C8"},
      {"27 01", "67 01 11 22"},
      {"27 02 33 44", "67 02"},
      {"11 03", "51 03"},
      {"10 03", "50 03 00 32 00 C8"},
      {"22 F1 91", "7F 22 33"},
      {"27 01", "67 01 55 66"},  // a soft reset keeps the seed counter
      {"11 01", "51 01"},
      {"10 03", "50 03 00 32 00 C8"},
      {"27 01", "67 01 11 22"}}},
    {"HighSecuritySubFunctions",
     {{"10 03", "50 03 00 32 00 C8"},
      {"27 81", "67 81 0A"},
      {"27 82 0B", "67 82"},
      {"27 83", "7F 27 31"},
      {"27 02", "7F 27 13"}},  // an even sub-function is a key, even with a level 02 configured
     [](UDSSession& s) {
         // Level 81 hands out seed 0A and accepts key 0B on sub-function 82; 27 83 is refused with
         // 31, as no level 83 exists.
         UDSSecurityLevel high;
         high.level = 0x81;
         high.seedKeyPairs = {UDSSecuritySeedKeyPair{hex("0A"), hex("0B"), {}}};
         s.securityLevels.push_back(high);
         // The seed 0C of this level is never handed out, since 27 02 is read as a key request.
         UDSSecurityLevel even;
         even.level = 0x02;
         even.seedKeyPairs = {UDSSecuritySeedKeyPair{hex("0C"), hex("0D"), {}}};
         s.securityLevels.push_back(even);
     }},
    {"ReadDataByIdentifier",
     {{"22 F1 90", "62 F1 90 41 42 43"},
      {"22 F1 90 F1 92", "62 F1 90 41 42 43 F1 92 10"},
      {"24 F1 90", "64 F1 90 41 42 43"},
      {"22 F1", "7F 22 13"},
      {"22 F1 90 00", "7F 22 13"},
      {"22 F1 90 F1 99", "7F 22 31"},
      {"22 F1 91", "7F 22 33"},
      {"22 F1 B0", "62 F1 B0 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13"}}},
    {"IdentifierSequences",
     {{"22 F1 A0", "62 F1 A0 A1"},
      {"22 F1 A0", "62 F1 A0 A2"},
      {"22 F1 A0", "62 F1 A0 A3"},
      {"22 F1 A0", "62 F1 A0 A1"},
      {"22 F1 A1", "62 F1 A1 B1"},
      {"22 F1 A1", "62 F1 A1 B2"},
      {"22 F1 A1", "62 F1 A1 B2"},
      {"2E F1 A0 77", "6E F1 A0"},
      {"22 F1 A0", "62 F1 A0 77"},
      {"22 F1 A0", "62 F1 A0 77"},
      {"2F F1 A0 00", "6F F1 A0 00"},
      {"22 F1 A0", "62 F1 A0 A1"}}},
    {"WriteDataByIdentifier",
     {{"2E F1 90 31 32", "6E F1 90"},
      {"22 F1 90", "62 F1 90 31 32"},
      {"2E F1 90", "7F 2E 13"},
      {"2E F1 99 00", "7F 2E 31"},
      {"2E F3 00 00", "7F 2E 31"},
      {"2E F1 92 00", "7F 2E 33"}}},
    {"InputOutputControl",
     {{"2F F1 90 03", "7F 2F 13"},
      {"2F F1 90 03 55", "6F F1 90 03 55"},
      {"22 F1 90", "62 F1 90 55"},
      {"2F F1 90 02", "6F F1 90 02"},
      {"22 F1 90", "62 F1 90 55"},
      {"2F F1 90 01 EE", "6F F1 90 01 EE"},
      {"22 F1 90", "62 F1 90 41 42 43"},
      {"2F F1 90 04", "7F 2F 31"},
      {"2F F1 99 00", "7F 2F 31"},
      {"2F F1 92 03 01", "7F 2F 33"},
      {"2F F1", "7F 2F 13"}}},
    {"DefineByIdentifier",
     {{"2C 01 F3 00 F1 90 02 02", "6C 01 F3 00"},
      {"22 F3 00", "62 F3 00 42 43"},
      {"22 F3 00 F1 90", "62 F3 00 42 43 F1 90 41 42 43"},
      {"2C 01 F3 00 F1 90 00 01", "7F 2C 31"},
      {"2C 01 F3 00 F1 90 03 02", "7F 2C 31"},
      {"2C 01 F3 00 F1 99 01 01", "7F 2C 31"},
      {"2C 01 F2 00 F1 90 01 01", "7F 2C 31"},
      {"2C 01 F3 00 F1 90", "7F 2C 13"},
      {"2C 01 F3 00 F1 90 01 01 00", "7F 2C 13"},
      {"2C 04", "7F 2C 12"},
      {"2C 81 F3 00 F1 90 01 01", "7F 2C 12"},
      {"2C", "7F 2C 13"},
      {"2E F1 90 31", "6E F1 90"},
      {"22 F3 00", "7F 22 31"}}},  // the slice no longer fits: read as a configured identifier
    {"DefineByMemoryAddress",
     {{"2C 02 F3 01 12 10 10 04", "6C 02 F3 01"},
      {"22 F3 01", "62 F3 01 FF FF FF FF"},
      {"3D 12 10 11 01 5A", "7D 12 10 11 01"},
      {"22 F3 01", "62 F3 01 FF 5A FF FF"},
      {"2C 02 F3 01 12 10 10 04 05", "7F 2C 13"},
      {"2C 02 F3 01 12 10", "7F 2C 13"},
      {"2C 02 F3 01 10 10 10 04", "7F 2C 13"},
      {"2C 02 F3", "7F 2C 13"},
      {"2C 02 F3 01 12 10 10 00", "7F 2C 31"},
      {"2C 02 F3 01 12 50 00 04", "7F 2C 31"},
      {"2C 02 F3 01 12 10 FE 04", "7F 2C 31"}}},
    {"ClearDynamicIdentifiers",
     {{"2C 01 F3 00 F1 90 01 01", "6C 01 F3 00"},
      {"2C 01 F3 01 F1 90 01 01", "6C 01 F3 01"},
      {"2C 03 F3 01", "6C 03 F3 01"},
      {"22 F3 01", "7F 22 31"},
      {"22 F3 00", "62 F3 00 41"},
      {"2C 03", "6C 03"},
      {"22 F3 00", "7F 22 31"},
      {"2C 03 F2 01", "7F 2C 31"},
      {"2C 03 F3", "7F 2C 13"}}},
    {"DynamicIdentifierLimits",
     {// 40 slices in ten requests; the eleventh would make 44
      {"2C 01 F3 01 F190 01 01 F190 02 01 F190 03 01 F190 01 01", "6C 01 F3 01"},
      {"2C 01 F3 01 F190 01 01 F190 02 01 F190 03 01 F190 01 01", "6C 01 F3 01"},
      {"2C 01 F3 01 F190 01 01 F190 02 01 F190 03 01 F190 01 01", "6C 01 F3 01"},
      {"2C 01 F3 01 F190 01 01 F190 02 01 F190 03 01 F190 01 01", "6C 01 F3 01"},
      {"2C 01 F3 01 F190 01 01 F190 02 01 F190 03 01 F190 01 01", "6C 01 F3 01"},
      {"2C 01 F3 01 F190 01 01 F190 02 01 F190 03 01 F190 01 01", "6C 01 F3 01"},
      {"2C 01 F3 01 F190 01 01 F190 02 01 F190 03 01 F190 01 01", "6C 01 F3 01"},
      {"2C 01 F3 01 F190 01 01 F190 02 01 F190 03 01 F190 01 01", "6C 01 F3 01"},
      {"2C 01 F3 01 F190 01 01 F190 02 01 F190 03 01 F190 01 01", "6C 01 F3 01"},
      {"2C 01 F3 01 F190 01 01 F190 02 01 F190 03 01 F190 01 01", "6C 01 F3 01"},
      {"2C 01 F3 01 F190 01 01 F190 02 01 F190 03 01 F190 01 01", "7F 2C 31"},
      {"22 F3 01", "62 F3 01 41424341*10"},
      // at most 88 bytes: 4 x 20 fits, a fifth slice of 20 does not
      {"2C 01 F3 02 F1B0 01 14 F1B0 01 14 F1B0 01 14 F1B0 01 14", "6C 01 F3 02"},
      {"2C 01 F3 02 F1B0 01 14", "7F 2C 31"},
      // a refused first definition leaves the identifier defined and empty
      {"2C 01 F3 03 F1B0 01 14 F1B0 01 14 F1B0 01 14 F1B0 01 14 F1B0 01 14", "7F 2C 31"},
      {"22 F3 03", "62 F3 03"}}},
    {"ReadDataByPeriodicIdentifier",
     {{"2A 01", "6A 01"},
      {"2A 01 F2 00", "6A 01 F2 00"},
      {"2A 05", "7F 2A 12"},
      {"2A 01 F2", "7F 2A 13"},
      {"2A", "7F 2A 13"}}},
    {"RoutineControl",
     {{"31 01 FF 00", "71 01 FF 00 00"},
      {"31 01 FF 00 01", "7F 31 31"},
      {"31 02 FF 00", "7F 31 12"},
      {"31 03 FF 00", "71 03 FF 00 05"},
      {"31 04 FF 00", "7F 31 12"},
      {"31 81 FF 00", "7F 31 12"},
      {"31 01 FF", "7F 31 13"},
      {"31 01 12 34", "7F 31 31"},
      {"31 01 06 00", "7F 31 31"},
      {"31 01 02 03", "7F 31 33"},
      {"10 03", "50 03 00 32 00 C8"},
      {"27 01", "67 01 11 22"},
      {"27 02 33 44", "67 02"},
      {"31 02 02 03", "71 02 02 03 02"},
      {"31 01 04 00 AA BB", "71 01 04 00 E0"}}},
    {"ReadMemoryByAddress",
     {{"23 12 10 00 04", "63 FF FF FF FF"},
      {"23 12 10 FE 04", "7F 23 31"},
      {"23 12 10 00 00", "7F 23 31"},
      {"23 02 10 00", "7F 23 31"},
      {"23 22 10 00 0F FF", "7F 23 31"},
      {"23 22 10 00 0F FE", "7F 23 31"},  // 4094 bytes do not fit the block
      {"23 12 10 00", "7F 23 13"},
      {"23 12 10 00 04 00", "7F 23 13"},
      {"23 12", "7F 23 13"},
      {"23 12 50 00 01", "7F 23 31"}}},
    {"WriteMemoryByAddress",
     {{"3D 12 10 00 02 AA BB", "7D 12 10 00 02"},
      {"23 12 10 00 03", "63 AA BB FF"},
      {"3D 12 10 00 03 AA BB", "7F 3D 13"},
      {"3D 12 10 00 01", "7F 3D 13"},
      {"3D 12 10 00", "7F 3D 13"},
      {"3D 02 10 00 AA", "7F 3D 31"},
      {"3D 12 50 00 01 AA", "7F 3D 31"},
      {"3D 12 10 FF 02 AA BB", "7F 3D 31"}}},
    {"TransferRequests",
     {{"34 00 44 00 00 10 00 00 00 01 00", "7F 34 7F"},
      {"35 00 22 10 00 01 00", "7F 35 7F"},
      {"36 01", "7F 36 24"},
      {"37", "7F 37 24"},
      {"36", "7F 36 13"},
      {"10 03", "50 03 00 32 00 C8"},
      {"34 00 22 20 00 01 00", "7F 34 22"},  // not erased
      {"34 00 22 20 00 00 FF", "7F 34 31"},  // part of a block
      {"34 00 22 20", "7F 34 13"},
      {"34 00 22 20 00 01", "7F 34 13"},
      {"34 00 22 20 00 01 00 00", "7F 34 13"},
      {"31 01 04 00", "71 01 04 00 E0"},  // selects and erases block 2
      {"34 00 22 20 00 01 00", "74 20 08 00"},
      {"34 00 44 00 00 20 00 00 00 01 00", "74 20 08 00"}}},
    {"DownloadWithSizeCheck",
     {{"10 03", "50 03 00 32 00 C8"},
      {"31 01 04 00", "71 01 04 00 E0"},
      {"34 00 22 20 00 01 00", "74 20 08 00"},
      {"36 01 AA*128", "76 01"},
      {"36 01 AA*128", "76 01"},  // a repeat is answered again and changes nothing
      {"36 01 BB*128", "7F 36 73"},
      {"36 03 BB*128", "7F 36 73"},
      {"37", "7F 37 72"},  // half the block
      {"36 02 BB*128", "76 02"},
      {"37", "77"},
      {"36 03", "7F 36 24"},
      {"23 12 20 7F 02", "63 AA BB"},
      {"34 00 22 20 00 01 00", "7F 34 22"}}},  // the completed download cleared the erase
    {"DownloadWithoutSizeCheck",
     {{"10 03", "50 03 00 32 00 C8"},
      {"34 00 22 30 00 01 00", "74 20 00 80"},
      {"36 01 AA*128", "76 01"},
      {"37", "77"},
      {"23 12 30 7F 02", "63 AA FF"}}},
    {"UploadOfUntouchedBlock",
     {{"10 03", "50 03 00 32 00 C8"},
      {"35 00 22 10 00 01 00", "75 20 00 40"},
      {"36 01", "76 01 FF*64"},
      {"36 01", "76 01 FF*64"},
      {"37", "7F 37 22"},
      {"36 03", "7F 36 73"},
      {"36 02", "76 02 FF*64"},
      {"36 03", "76 03 FF*64"},
      {"36 04", "76 04 FF*64"},
      {"36 05", "7F 36 22"},
      {"36 04", "7F 36 22"},
      {"37", "77"},
      {"37", "7F 37 24"}}},
    {"UploadOfWrittenBlock",
     {{"3D 12 10 00 02 AA BB", "7D 12 10 00 02"},
      {"10 03", "50 03 00 32 00 C8"},
      {"35 00 22 10 00 01 00", "75 20 00 40"},
      {"36 01", "76 01 AA BB FF*62"},
      {"36 02", "76 02 FF*64"},
      {"36 03", "76 03 FF*64"},
      {"36 04", "76 04 FF*64"},
      {"37", "77"}}},
    {"ActionsThatFindNoBlock",
     {{"31 01 AA 01", "71 01"},
      {"10 03", "50 03 00 32 00 C8"},
      {"34 00 22 20 00 01 00", "7F 34 22"},  // nothing was erased
      {"31 01 04 00", "71 01 04 00 E0"},
      {"34 00 22 20 00 01 00", "74 20 08 00"}},
     [](UDSSession& s) {
         // None of these actions finds a block: the first erases with nothing selected, the others
         // name block 9, yet the service still answers 71 01 and block 2 stays unerased.
         UDSCustomService service = custom(UDSMatchType::strict, "31 01 AA 01");
         service.actions = {UDSAction{UDSActionKind::eraseSelectedMemoryBlock, {}, {}, {}, {}},
                            UDSAction{UDSActionKind::eraseMemoryBlock, {}, {}, {}, 9},
                            UDSAction{UDSActionKind::selectMemoryBlock, {}, {}, {}, 9},
                            UDSAction{UDSActionKind::eraseSelectedMemoryBlock, {}, {}, {}, {}}};
         s.customServices.push_back(service);
     }},
    {"TransferEndedByResetAndErase",
     {{"10 03", "50 03 00 32 00 C8"},
      {"35 00 22 10 00 01 00", "75 20 00 40"},
      {"11 03", "51 03"},
      {"36 01", "7F 36 24"},
      {"10 03", "50 03 00 32 00 C8"},
      {"34 00 22 30 00 01 00", "74 20 00 80"},
      {"31 01 04 00", "71 01 04 00 E0"},  // erases block 2 only
      {"36 01 AA", "76 01"},
      {"34 00 22 20 00 01 00", "74 20 08 00"},
      {"36 02 AA", "7F 36 73"}}},  // the transfer of block 3 ended with the new request
    {"TroubleCodes",
     {{"19 02 08", "59 02 09 01 23 45 09"},
      {"19 02 01", "59 02 09 01 23 45 09"},
      {"19 02 02", "59 02 00"},
      {"19 01 01", "59 01 09 01 00 01"},
      {"19 0A", "59 0A 09 01 23 45 09 01 23 46 00"},
      {"19 0A FF", "59 0A 09 01 23 45 09 01 23 46 00"},
      {"19", "7F 19 13"},
      {"19 02", "7F 19 13"},
      {"19 04", "7F 19 13"},
      {"19 04 01", "7F 19 12"},
      {"14 00 00 01", "7F 14 31"},
      {"14 FF FF", "7F 14 13"},
      {"14 FF FF FF 00", "54"},
      {"19 0A", "59 0A 00"},
      {"19 01 FF", "59 01 00 01 00 00"},
      {"11 01", "51 01"},
      {"19 0A", "59 0A 00"}}},
    {"TroubleCodeFormatAndMask",
     {{"19 01 01", "59 01 FF 04 00 01"}, {"19 02 00", "59 02 FF"}},
     [](UDSSession& s) {
         // Both values show in 19 01: mask FF, format 04, then the count 00 01; 19 02 00 echoes
         // the mask and lists no code.
         s.dtcStatusAvailabilityMask = 0xFF;
         s.dtcFormatIdentifier = 0x04;
     }},
    {"ControlDTCSetting",
     {{"85 01", "C5 01"}, {"85 02 AA BB", "C5 02"}, {"85 82", "-"}, {"85 03", "7F 85 12"}, {"85", "7F 85 13"}}},
    // Address and size fields of up to 15 bytes must fit in 64 bits, and
    // ranges are compared without wrapping: nothing reads or writes outside a block.
    {"AddressFieldsBeyond64Bits",
     {{"23 19 01 00 00 00 00 00 00 10 00 04", "7F 23 31"},
      {"23 1F 00*13 10 00 04", "63 FF FF FF FF"},  // long fields with leading zeros still count
      {"3D 19 01 00 00 00 00 00 00 10 00 01 AA", "7F 3D 31"},
      {"2C 02 F3 01 19 01 00 00 00 00 00 00 10 00 04", "7F 2C 31"},
      {"10 03", "50 03 00 32 00 C8"},
      {"34 00 29 01 00 00 00 00 00 00 30 00 01 00", "7F 34 31"},
      {"35 00 92 30 00 01 00 00 00 00 00 00 01 00", "7F 35 31"}}},
    {"RangesAtTheTopOfTheAddressSpace",
     {{"23 18 FF FF FF FF FF FF FF F0 0F", "63 FF*15"},
      {"23 18 FF FF FF FF FF FF FF F0 20", "7F 23 31"},
      {"23 18 FF FF FF FF FF FF FF FF 01", "7F 23 31"},
      {"3D 18 FF FF FF FF FF FF FF F0 20 AA*32", "7F 3D 31"},
      {"3D 18 FF FF FF FF FF FF FF FE 01 AA", "7D 18 FF FF FF FF FF FF FF FE 01"},
      {"2C 02 F3 01 18 FF FF FF FF FF FF FF F0 20", "7F 2C 31"},
      {"2C 02 F3 01 18 FF FF FF FF FF FF FF F0 0F", "6C 02 F3 01"},
      {"22 F3 01", "62 F3 01 FF*14 AA"}}},
    // A download cannot take more bytes than its block holds.
    {"DownloadBeyondBlockSize",
     {{"10 03", "50 03 00 32 00 C8"},
      {"34 00 22 30 00 01 00", "74 20 00 80"},
      {"36 01 AA*128", "76 01"},
      {"36 02 BB*129", "7F 36 71"},
      {"36 02 BB*128", "76 02"},
      {"36 03 CC", "7F 36 71"},
      {"36 03", "76 03"},  // an empty block still fits
      {"37", "77"},
      {"23 22 30 00 01 00", "63 AA*128 BB*128"}}},
    {"TessaroExtension",
     {{"3E 30", "7E 30 01 01 03 FF 00 8A 50 03 B0 00"},
      {"3E 30 00", "7E 30 01 01 03 FF 00 8A 50 03 B0 00"},
      {"3E 30 00 00", "7F 3E 13"},
      {"3E 00", "7E 00"},
      {"3E 80", "-"},
      {"3E 32 50 03 B1 00 00 0A 02 50 03 04 B0 10 02 B1 00 00", "7E 32 00 0A"},
      {"3E 33 50 03 B1 00", "7E 33 A0 A1 A2 A3 B1 B0"},
      {"3E 33 50 03 B1 01", "7F 3E 22"},
      {"3E 33 50 03 B1", "7F 3E 13"},
      {"3E 33 40 00 00 00", "7F 3E 22"},
      {"3E 32 50 03 B3 FE 00 01 00", "7E 32 00 01"},
      {"3E 32 50 03 B3 FE 00 02 00 00", "7F 3E 31"},
      {"3E 32 50 03 AF FF 00 01 00", "7F 3E 31"},
      {"3E 32 50 03 B0 00 00 03 AA BB", "7F 3E 13"},
      {"3E 32 50 03 B0 00 00 00", "7F 3E 13"},
      {"3E 32 50 03 B2 00 00 02 01 05", "7E 32 00 02"},
      {"3E 33 50 03 B2 00", "7F 3E 13"},  // no final 0 byte
      {"3E 32 50 03 B2 00 00 07 02 50 03 04 B0 10 00", "7E 32 00 07"},
      {"3E 33 50 03 B2 00", "7F 3E 22"}},  // announces two ranges, holds one
     [](UDSSession& s) { s.extensions.push_back(std::make_unique<TessaroExtension>()); }},
    // The window check holds for a window at the bottom of the address space,
    // where the offset of a high address does not fit a 32-bit sum.
    {"TessaroWindowAtAddressZero",
     {{"3E 32 FF FF FF FF 00 02 AA BB", "7F 3E 31"},
      {"3E 32 FF FF FC 00 04 00 AA*1024", "7F 3E 31"},
      {"3E 32 00 00 03 FF 00 01 00", "7E 32 00 01"},
      {"3E 32 00 00 04 00 00 01 00", "7F 3E 31"},
      {"3E 33 FF FF FF FF", "7F 3E 22"}},
     [](UDSSession& s) { s.extensions.push_back(std::make_unique<TessaroExtension>(0x0101, 0x0400, 0x8A, 0)); }},
    {"CustomServiceMatching",
     {{"22 01 02", "5E 01"},
      {"01 02", "5E 01"},
      {"01 02 03", "7F 01 11"},
      {"31 01 AB CD", "71 01"},  // no answer configured: the positive echo
      {"31", "71"},
      {"10 05", "50 05 AA"},
      {"10 05 00", "7F 10 13"},
      {"22 F1 90", "62 F1 90 41 42 43"},
      {"3E 30", "7E 30 C0 FF EE"}},  // before the extensions
     [](UDSSession& s) {
         // Custom services are tried in list order before the built-in services; an empty strict
         // request never equals a non-empty one.
         s.customServices.push_back(custom(UDSMatchType::strict, "", "62 00"));  // never matches
         // The suffix rule answers 22 01 02 and 01 02 alike, but not 01 02 03, which falls through
         // to the built-in 11.
         s.customServices.push_back(custom(UDSMatchType::suffix, "01 02", "5E 01"));
         // Both prefix rules lack a response, so each answers with the positive echo: 71 01 for 31
         // 01 AB CD, 71 for 31.
         s.customServices.push_back(custom(UDSMatchType::prefix, "31 01 AB"));
         s.customServices.push_back(custom(UDSMatchType::prefix, "31"));
         // Strict matching makes 10 05 00 miss and reach the built-in session control, which
         // refuses it with 13.
         s.customServices.push_back(custom(UDSMatchType::strict, "10 05", "50 05 AA"));
         s.customServices.push_back(custom(UDSMatchType::strict, "3E 30", "7E 30 C0 FF EE"));
         // The extension also handles 3E 30, but the custom service for it wins.
         s.extensions.push_back(std::make_unique<TessaroExtension>());
     }},
    {"CustomServiceReplayQueue",
     {{"22 AA BB", "62 01"}, {"22 AA BB", "62 01"}, {"22 AA BB", "62 02"}, {"22 AA BB", "62 FF"}, {"22 AA BB", "62 FF"}},
     [](UDSSession& s) {
         // replay hands out 62 01 twice and 62 02 once, then the fallback response 62 FF answers
         // every later request.
         UDSCustomService service = custom(UDSMatchType::strict, "22 AA BB", "62 FF");
         service.replay = {{2, hex("62 01")}, {1, hex("62 02")}};
         // The working queue starts as a copy of the replay list.
         service.replayQueue = service.replay;
         s.customServices.push_back(service);
     }},
    {"CustomServiceReplayLoop",
     {{"22 AA BB", "62 01"}, {"22 AA BB", "62 01"}, {"22 AA BB", "62 02"}, {"22 AA BB", "62 01"}},
     [](UDSSession& s) {
         UDSCustomService service = custom(UDSMatchType::strict, "22 AA BB", "62 FF");
         service.replay = {{2, hex("62 01")}, {1, hex("62 02")}};
         service.replayQueue = service.replay;
         // With looping, the emptied queue restarts from the replay list, so the fourth request
         // gets 62 01 again.
         service.replayLoop = true;
         s.customServices.push_back(service);
     }},
    {"CustomServiceResponseReplay",
     {{"22 AA BB", "62 0A"}, {"22 AA BB", "62 0A"}, {"22 AA BB", "62 0B"}, {"22 AA BB", "-"}, {"22 AA BB", "-"}},
     [](UDSSession& s) {
         UDSCustomService service = custom(UDSMatchType::strict, "22 AA BB", "62 FF");
         // Response replay gives 62 0A twice and 62 0B once; once used up the service stays silent
         // instead of falling back to 62 FF.
         service.responseReplay.entries = {ResponseReplayEntry{2, {TimedResponse{hex("62 0A"), 0}}},
                                           ResponseReplayEntry{1, {TimedResponse{hex("62 0B"), 0}}}};
         s.customServices.push_back(service);
     }},
    {"CustomServiceSwallowStillActs",
     {{"31 01 AA 00", "-"}, {"10 03", "50 03 00 32 00 C8"}, {"34 00 22 20 00 01 00", "74 20 08 00"}},
     [](UDSSession& s) {
         UDSCustomService service = custom(UDSMatchType::strict, "31 01 AA 00", "71 01 AA 00");
         // The answer is always swallowed, but the erase of block 2 still runs, so the later
         // download to 2000 is accepted.
         service.debugSwallowResponseLikeliness = 1.0;
         // Block 2 is named directly, with no selection first.
         service.actions = {UDSAction{UDSActionKind::eraseMemoryBlock, {}, {}, {}, 2}};
         s.customServices.push_back(service);
     }},
};

// 256 one-byte blocks fill block 3: the counter runs 01 .. FF, 00 and goes on with 01.
Scenario blockCounterWraps() {
    // Enters session 03 and starts a 256-byte download into block 3 at 3000.
    std::vector<Step> steps{{"10 03", "50 03 00 32 00 C8"}, {"34 00 22 30 00 01 00", "74 20 00 80"}};
    // Steps 1 to 256 each send one byte; the counter is n & 0xFF, so step 256 sends counter 00.
    for (int n = 1; n <= 0x100; ++n) {
        // text of a one-byte vector gives the two hex digits the step strings need.
        std::string const counter = text({static_cast<uint8_t>(n & 0xFF)});
        steps.emplace_back("36 " + counter + " 5A", "76 " + counter);
    }
    // After 00 the counter goes on with 01; a transfer without data still fits the full block.
    steps.emplace_back("36 01", "76 01");
    // Any further byte exceeds the 256 requested bytes and is refused with 71.
    steps.emplace_back("36 02 5A", "7F 36 71");
    steps.emplace_back("37", "77");
    // Reading back shows all 256 bytes in place, none lost at the counter wrap.
    steps.emplace_back("23 22 30 00 01 00", "63 5A*256");
    return Scenario{"BlockCounterWraps", steps};
}

std::vector<Scenario> allScenarios() {
    // The generated scenario is appended to a copy of the fixed table.
    std::vector<Scenario> list = scenarios;
    list.push_back(blockCounterWraps());
    return list;
}

// Each scenario's name becomes its test name, so names must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Services, UDSServiceTest, ::testing::ValuesIn(allScenarios()),
                         [](::testing::TestParamInfo<Scenario> const& info) { return info.param.name; });

}  // namespace
}  // namespace karv::testing
