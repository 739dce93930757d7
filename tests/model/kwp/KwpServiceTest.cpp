// The KWP2000 service table answered end to end: tester -> ISO-TP -> ECU -> engine.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "KwpTestSupport.h"

namespace karv::kwptest {
namespace {

// One ECU configured with a little of everything; the tests share it.
KWPSession richSession() {
    KWPSession s;
    s.ecuIdentifiers[0x9B] = identifier(0x9B, hex("41 42 43"));
    s.ecuIdentifiers[0x9C] = identifier(0x9C, hex("01 02"));
    // 21 01 reads this local identifier; 21 02 is not configured and is refused with NRC 0x31.
    s.localIdentifiers[0x01] = identifier(0x01, hex("11 22"));
    // 22 F1 90 F1 91 reads both identifiers in one request, each value following its id. A
    // truncated third id makes the request malformed, NRC 0x13.
    s.commonIdentifiers[0xF190] = identifier(0xF190, hex("56 49 4E 31 32 33"));
    s.commonIdentifiers[0xF191] = identifier(0xF191, hex("AA BB"));
    // Reads of 0xF1A0 answer from its sequence, 01 then 02, instead of the stored 00, until a
    // write of EE changes what reads return.
    KWPIdentifier sequenced = identifier(0xF1A0, hex("00"));
    sequenced.sequence.responses = {hex("01"), hex("02")};
    s.commonIdentifiers[0xF1A0] = sequenced;

    DiagnosticSessionDefinition extended;
    extended.session = 0x89;
    // While 0x89 is active, 83 02 reads these parameters, 01 02 03. Leaving with 0x20 restores the
    // configured 00 00 00.
    extended.timingParameters = hex("01 02 03");
    s.sessionRules.sessions[0x89] = extended;
    DiagnosticSessionDefinition secured;
    secured.session = 0x86;
    // 10 86 is refused with NRC 0x33 until level 1 has been unlocked.
    secured.requiresSecurityLevels = {0x01};
    s.sessionRules.sessions[0x86] = secured;
    // The profile appends C0 DE to the positive answer for 10 89.
    s.sessionProfiles[0x89] = KWPSessionProfile{0x89, hex("C0 DE"), 0};

    KWPSecurityLevel level1;
    level1.level = 0x01;
    // Seed requests hand out the pairs in turn: 11 22, then 55 66, then 11 22 again. The second
    // pair's key answer carries 99. A wrong key 00 00 gets NRC 0x35 and spends the pending seed,
    // so the right key sent afterwards gets 0x22.
    level1.seedKeyPairs = {{hex("11 22"), hex("33 44"), {}}, {hex("55 66"), hex("77 88"), hex("99")}};
    s.securityLevels.push_back(level1);
    KWPSecurityLevel level3;
    // Level 3 has no pairs, so 27 03 is refused with NRC 0x31.
    level3.level = 0x03;  // configured without pairs
    s.securityLevels.push_back(level3);
    KWPSecurityLevel level5;
    level5.level = 0x05;
    // Level 5 belongs only to session 0x89, so its seed and key requests in the default session
    // get NRC 0x80.
    level5.sessions = {0x89};
    level5.keyTimeoutMs = 1000;
    level5.seedKeyPairs = {{hex("05"), hex("50"), {}}};
    s.securityLevels.push_back(level5);
    KWPSecurityLevel level81;
    level81.level = 0x81;
    // Level 0x81 is requested with 27 81, and its key is sent with 27 82.
    level81.seedKeyPairs = {{hex("81"), hex("18"), {}}};
    s.securityLevels.push_back(level81);

    KWPRoutine routine;
    routine.id = 0x01;
    // By the routines script, each response holds an option record, a start answer, a stop answer
    // and a results answer. A missing stop or results answer refuses that service with NRC 0x12.
    routine.responses = {KWPRoutineResponse{hex("00"), 0, hex("00"), std::nullopt, hex("05")},
                         KWPRoutineResponse{hex("01"), 0, hex("01"), hex("0F"), std::nullopt}};
    s.routines[0x01] = routine;
    KWPRoutine locked;
    locked.id = 0x02;
    // Routine 2 ignores its option record and needs level 1: 31 02 77 is refused with 0x33 before
    // the unlock and answers AA after it.
    locked.ignoreOptionRecord = true;
    locked.securityLevels = {0x01};
    locked.responses = {KWPRoutineResponse{{}, 0, hex("AA"), std::nullopt, std::nullopt}};
    s.routines[0x02] = locked;

    // 17 08 lists the codes whose status shares a bit with 08, so only 12 34. Mask 09 lists both
    // codes and mask 02 lists none. 14 FF 00 clears them, after which 13 reports a count of 00.
    s.dtcs = {KWPDTC{hex("12 34"), 0x08}, KWPDTC{hex("56 78"), 0x01}};
    // Block 2 holds four bytes at 0x2000, reads FF until written, and reports 0x10 for downloads.
    // A read of two bytes at 0x2003 runs past its end and is refused with 0x31, and so is a
    // download of five bytes.
    s.memoryLayout = {memoryBlock(1, 0x1000, 0x100, 0x10, false), memoryBlock(2, 0x2000, 4, 0x10, true)};
    return s;
}

// One named scenario. Its steps run in order against one ECU, so later steps see the state that
// earlier ones left.
struct Script {
    std::string name;
    std::vector<std::pair<std::string, std::string>> steps;  // request, expected answer
};

// Lets googletest print a failing parameter by its script name rather than as raw bytes.
void PrintTo(Script const& script, std::ostream* os) { *os << script.name; }

class KwpServiceScript : public ::testing::TestWithParam<Script> {};

// Each script starts from a fresh rich session, so scripts never share state. The streamed request
// names the failing step.
TEST_P(KwpServiceScript, AnswersEveryStep) {
    IsoTpRig rig(richSession());
    for (auto const& [request, expected] : GetParam().steps) {
        EXPECT_EQ(rig.ask(request), expected) << "request " << request;
    }
}

// The last argument names each instance after its script, so names must stay unique and use only
// letters, digits and underscores. In download_with_block_counter, resending 36 01 with the same
// data 11 22 is accepted again. Sending 01 with other data, or jumping to 03, gets NRC 0x73, and
// 02 follows on. After 37 commits, a second 37 gets 0x22. In upload, the first 36 returns all four
// bytes of block 2, FF until written, and the next one returns none.
INSTANTIATE_TEST_SUITE_P(
    Services, KwpServiceScript,
    ::testing::Values(
        Script{"simple_services",
               {{"12", "52"}, {"12 00", "7F 12 31"}, {"3E", "7E"}, {"3E 00", "7F 3E 12"},
                {"85", "7F 85 13"}, {"85 01", "C5"}, {"81 8F EA", "C1 8F EA"}, {"82", "C2"},
                {"84 01 02", "C4 01 02"}, {"15", "7F 15 11"}, {"86", "7F 86 11"}, {"05", "7F 05 11"},
                {"30 01", "7F 30 11"}, {"11", "7F 11 13"}, {"11 01", "51 01"}}},
        Script{"timing_parameters",
               {{"83 03", "C3 03 00 00 00"}, {"83 03 10 20 30", "C3 03"}, {"83 03", "C3 03 10 20 30"},
                {"83 03 10", "7F 83 13"},
                // entering a session with own timing parameters, then leaving it, restores the configured ones
                {"10 89", "50 89 C0 DE"}, {"83 02", "C3 02 01 02 03"}, {"20", "60"}, {"83 02", "C3 02 00 00 00"}}},
        Script{"sessions",
               {{"10 81", "50 81"}, {"10", "7F 10 13"}, {"10 85", "50 85"}, {"10 86", "7F 10 33"},
                {"27 01", "67 01 11 22"}, {"27 02 33 44", "67 02"}, {"10 86", "50 86"},
                // the unlocked level survives entering a session that requires it, not any other
                {"21 01", "61 01 11 22"}, {"10 89", "50 89 C0 DE"}, {"31 02", "7F 31 33"}}},
        Script{"security_access",
               {{"27 02 33 44", "7F 27 22"}, {"27", "7F 27 13"}, {"27 02", "7F 27 13"},
                {"27 01", "67 01 11 22"}, {"27 02 00 00", "7F 27 35"}, {"27 02 33 44", "7F 27 22"},
                {"27 01", "67 01 55 66"}, {"27 02 77 88", "67 02 99"}, {"27 01", "67 01 11 22"},
                {"27 03", "7F 27 31"}, {"27 07", "7F 27 31"}, {"27 05", "7F 27 80"}, {"27 06 50", "7F 27 80"},
                {"27 81", "67 81 81"}, {"27 82 18", "67 82"}}},
        Script{"routines",
               {{"31 01 00", "71 01 00"}, {"32 01 00", "7F 32 12"}, {"33 01 00", "73 01 05"},
                {"32 01 01", "72 01 0F"}, {"33 01 01", "7F 33 12"}, {"31 01 02", "7F 31 31"},
                {"31 03", "7F 31 31"}, {"31", "7F 31 13"}, {"31 02 77", "7F 31 33"},
                {"27 01", "67 01 11 22"}, {"27 02 33 44", "67 02"}, {"31 02 77", "71 02 AA"}}},
        Script{"trouble_codes",
               {{"13", "53 02 12 34 56 78"}, {"17 08", "57 08 12 34 08"}, {"17 02", "57 00"},
                {"17 09", "57 09 12 34 08 56 78 01"}, {"17", "7F 17 13"}, {"18 02 FF FF", "58 02 12 34 08 56 78 01"},
                {"18 00 FF FF", "7F 18 12"}, {"18 02 FF 00", "7F 18 31"}, {"18 02", "7F 18 13"},
                {"14 FF", "7F 14 13"}, {"14 00 00", "7F 14 31"}, {"14 FF 00", "54 FF 00"}, {"13", "53 00"},
                {"14 FF FF", "54 FF FF"}}},
        Script{"identifiers",
               {{"21 01", "61 01 11 22"}, {"21 02", "7F 21 31"}, {"21", "7F 21 13"},
                {"1A 9B", "5A 9B 41 42 43"}, {"1A 80", "5A 80 41 42 43 01 02"}, {"1A 42", "7F 1A 31"},
                {"1A", "7F 1A 13"}, {"22 F1 91", "62 F1 91 AA BB"},
                {"22 F1 90 F1 91", "62 F1 90 56 49 4E 31 32 33 F1 91 AA BB"}, {"22 F1 90 F1", "7F 22 13"},
                {"24 F1 91", "64 F1 91 AA BB"}, {"22 F1 92", "7F 22 31"},
                {"2E F1 91", "7F 2E 13"}, {"2E F1 99 00", "7F 2E 31"}, {"2E F1 91 01 02 03", "6E F1 91"},
                {"22 F1 91", "62 F1 91 01 02 03"}}},
        Script{"identifier_sequences",
               // a read that fails late has still advanced the sequence (twice: timed form, then the table)
               {{"22 F1 A0", "62 F1 A0 01"}, {"22 F1 A0 F1 99", "7F 22 31"}, {"22 F1 A0", "62 F1 A0 02"},
                {"2E F1 A0 EE", "6E F1 A0"}, {"22 F1 A0", "62 F1 A0 EE"}}},
        Script{"dynamic_identifiers",
               {{"2C 01 F3 00 F1 90 01 04", "6C 01 F3 00"}, {"22 F3 00", "62 F3 00 56 49 4E 31"},
                {"2C 01 F3 00 F1 90 05 04", "7F 2C 31"}, {"2C 01 F3 00 F1 90 00 04", "7F 2C 31"},
                {"2C 01 F3 00 F1 99 01 01", "7F 2C 31"}, {"2C 01 F2 00 F1 90 01 01", "7F 2C 31"},
                {"2C 01 F3 00 F1 90", "7F 2C 13"}, {"2C 04", "7F 2C 13"},
                {"2C 02 F3 01 12 10 00 08", "6C 02 F3 01"}, {"22 F3 01", "62 F3 01 FF FF FF FF FF FF FF FF"},
                {"3D 12 10 00 02 AA BB", "7D 10 00 02"}, {"22 F3 01", "62 F3 01 AA BB FF FF FF FF FF FF"},
                {"2C 02 F3 02 12 30 00 08", "7F 2C 31"}, {"2C 02 F3 02 12 10 00 00", "7F 2C 31"},
                {"2C 02 F3 02 12 10 00 08 10", "7F 2C 13"}, {"2C 02 F3 02 02 10 00", "7F 2C 13"},
                {"2C 03 F3", "7F 2C 13"}, {"2C 03 F2 00", "7F 2C 31"}, {"2C 03 F3 00", "6C 03 F3 00"},
                {"22 F3 00", "7F 22 31"}, {"2C 03", "6C 03"}, {"22 F3 01", "7F 22 31"}}},
        Script{"memory_by_address",
               {{"23 00 20 00 02", "63 FF FF"}, {"23 00 20 03 02", "7F 23 31"}, {"23 00 20 00 00", "7F 23 31"},
                {"23 00 20 00", "7F 23 13"}, {"3D 12 20 01 02 AA BB", "7D 20 01 02"},
                {"23 00 20 00 04", "63 FF AA BB FF"}, {"3D 12 20 01 03 AA BB", "7F 3D 13"},
                {"3D 02 20 01", "7F 3D 13"}, {"3D 12 20 03 02 AA BB", "7F 3D 31"}}},
        Script{"download_with_block_counter",
               {{"34 00 12 20 00 04", "7F 34 80"}, {"10 89", "50 89 C0 DE"}, {"34 00 12 20 00 05", "7F 34 31"},
                {"34 00 12 10 00 FF", "7F 34 31"}, {"34 00 12 20 00 04", "74 20 00 10"},
                {"36 01 11 22", "76 01"}, {"36 01 11 22", "76 01"}, {"36 01 33 44", "7F 36 73"},
                {"36 03 33 44", "7F 36 73"}, {"36 02 33 44", "76 02"}, {"37", "77"},
                {"23 00 20 00 04", "63 11 22 33 44"}, {"37", "7F 37 22"}}},
        Script{"download_size_check",
               {{"36 01 02", "7F 36 22"}, {"36 01", "7F 36 13"}, {"37", "7F 37 22"}, {"10 89", "50 89 C0 DE"},
                {"34 00", "7F 34 22"},  // the first block needs an erase
                {"34 01", "7F 34 13"}, {"34 00 12 20 00 04", "74 20 00 10"}, {"36 01 AA BB", "76 01"},
                {"37", "7F 37 72"}, {"36 02 CC DD", "76 02"}, {"37", "77"}}},
        Script{"upload",
               {{"35 00 12 20 00 04", "7F 35 80"}, {"10 89", "50 89 C0 DE"}, {"35 00 12 20 00", "7F 35 13"},
                {"35 00 12 20 00 04", "75 20 00 10"}, {"36 01", "7F 36 13"}, {"36 01 00", "76 01 FF FF FF FF"},
                {"36 02 00", "76 02"}, {"36 01 00", "7F 36 73"}, {"37", "77"},
                {"3D 12 20 00 02 12 34", "7D 20 00 02"}, {"35 00 12 20 00 04", "75 20 00 10"},
                {"37", "77"}, {"35 00 12 20 00 04", "75 20 00 10"}, {"36 01 00", "76 01 12 34 FF FF"},
                {"36 02 00", "7F 36 73"}, {"37", "77"}}},
        Script{"reset_ends_transfer",
               {{"10 89", "50 89 C0 DE"}, {"34 00 12 20 00 04", "74 20 00 10"}, {"11 01", "51 01"},
                {"36 01 11 22", "7F 36 22"}, {"83 03", "C3 03 00 00 00"}}}),
    [](::testing::TestParamInfo<Script> const& info) { return info.param.name; });

}  // namespace
}  // namespace karv::kwptest
