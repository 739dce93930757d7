/*
 * Checks how parseKWPSession turns the "kwp" object of an ECU document into a KWPSession, and how
 * parseTP20Endpoint reads TP 2.0 settings from an ECU document together with a shared vehicle
 * document. Each test parses inline JSON and then compares fields, the replies handleSingle gives,
 * or the exact exception text. The cases fix the defaults, which duplicate entry survives, how hex
 * strings and numbers are cut to a field's width, and which malformed entries are dropped rather
 * than refused.
 */
#include "spec/KWPDocument.h"

#include <gtest/gtest.h>

#include "spec/DocumentValues.h"
#include "tests/spec/SpecTestSupport.h"

namespace karv {
namespace {

using namespace test;

// A KWP2000 document whose "kwp" object is `members` plus a minimal arbitration.
json kwpDocument(const char* members) {
    // The refusal cases show the parser needs an arbitration object, so tests about other members
    // still have to supply one.
    return ecuDocument("kwp", members, R"({"arbitration": {"request": "200", "reply": "208"}})"_j);
}

TEST(KWPDocument, ArbitrationDefaultsAndTiming) {
    // When both "arbitration" and "arbitrationInfo" are present, "arbitration" wins. Its request
    // "740" is read as hex and its reply 1856 is the same 0x740 in decimal, while
    // arbitrationInfo's 1 and 2 are ignored.
    const KWPSession session = parseKWPSession(R"({"kwp": {
        "arbitrationInfo": {"request": 1, "reply": 2},
        "arbitration": {"request": "740", "reply": 1856, "auxiliary": ["7DF", 2015], "extendedReply": 5,
                        "auxiliaryRequestExtensions": "1F1"}}})"_j);
    EXPECT_EQ(session.requestId, 0x740u);
    EXPECT_EQ(session.replyId, 0x740u);
    // Both auxiliary entries name 0x7DF, one as hex text and one as decimal 2015, and the list
    // keeps the duplicate.
    EXPECT_EQ(session.auxiliaryIds, (std::vector<uint32_t>{0x7DF, 0x7DF}));
    EXPECT_EQ(session.extendedReply, 5);
    // The extension "1F1" is 0x1F1, and only its low byte 0xF1 is kept.
    EXPECT_EQ(session.auxiliaryRequestExtensions, Bytes{0xF1});
    // The values from here on are the defaults for a document that sets none of these members. The
    // "kwp" object alone never yields a tp20 endpoint.
    EXPECT_EQ(session.timingParameters, (Bytes{0, 0, 0}));
    EXPECT_DOUBLE_EQ(session.p2extServerMax, 2.0);
    EXPECT_DOUBLE_EQ(session.p2ServerMax, 0.05);
    EXPECT_TRUE(session.stopDiagnosticSession);
    EXPECT_EQ(session.pendingIntervalMs, 0u);
    EXPECT_FALSE(session.tp20.has_value());

    // Values given as text are parsed too. pendingIntervalMs "64" is hex, so 0x64 gives the 100 ms
    // checked below.
    const KWPSession tuned = parseKWPSession(kwpDocument(R"({"timingParameters": [15, 10], "p2ServerMax": 0.5,
        "p2extServerMax": "3", "stopDiagnosticSession": "false", "pendingIntervalMs": "64"})"));
    // Two timing bytes are padded with a zero to make three.
    EXPECT_EQ(tuned.timingParameters, (Bytes{0x0F, 0x0A, 0x00}));
    EXPECT_DOUBLE_EQ(tuned.p2ServerMax, 0.5);
    EXPECT_DOUBLE_EQ(tuned.p2extServerMax, 3.0);
    // The string "false" still leaves stopDiagnosticSession on. Only the JSON literal false,
    // checked next, turns it off.
    EXPECT_TRUE(tuned.stopDiagnosticSession);
    EXPECT_EQ(tuned.pendingIntervalMs, 100u);
    EXPECT_FALSE(parseKWPSession(kwpDocument(R"({"stopDiagnosticSession": false})")).stopDiagnosticSession);
}

TEST(KWPDocument, IdentifierTablesKeepTheFirstEntry) {
    // Ids are cut to the table's key width: "1F190" keys as 0xF190 and "191" as 0x91. That makes
    // the later "0x91" entry a duplicate, and it is dropped.
    const KWPSession session = parseKWPSession(kwpDocument(R"({
        "commonIdentifiers": [{"id": "1F190", "content": "AB", "delayMs": 5}, {"id": 2, "bytes": "01", "content": "x"}],
        "ecuIdentifiers": [{"id": "191", "bytes": "0102", "sequence": ["03"]}, {"id": "0x91", "name": "second"}],
        "localIdentifiers": {"id": 1}})"));
    // "content" is text stored as its ASCII bytes. The second common entry has both fields, and
    // its "bytes" value wins.
    EXPECT_EQ(session.commonIdentifiers.at(0xF190).bytes, (Bytes{0x41, 0x42}));
    EXPECT_EQ(session.commonIdentifiers.at(0xF190).id, 0xF190u);
    EXPECT_EQ(session.commonIdentifiers.at(0xF190).delayMs, 5u);
    EXPECT_EQ(session.commonIdentifiers.at(2).bytes, Bytes{0x01});
    ASSERT_EQ(session.ecuIdentifiers.size(), 1u);
    EXPECT_EQ(session.ecuIdentifiers.at(0x91).bytes, (Bytes{1, 2}));
    EXPECT_EQ(session.ecuIdentifiers.at(0x91).sequence.responses.size(), 1u);
    // A localIdentifiers value that is an object rather than an array gives an empty table. So
    // does an object passed straight to parseKWPByteIdentifiers.
    EXPECT_TRUE(session.localIdentifiers.empty());
    EXPECT_TRUE(parseKWPByteIdentifiers(json::object()).empty());

    // A duplicate id is still parsed in full before it is dropped, so a wrongly typed field in it
    // refuses the whole document.
    EXPECT_EQ(errorOf([] {
                  parseKWPSession(kwpDocument(R"({"ecuIdentifiers": [{"id": 144}, {"id": 144, "name": 5}]})"));
              }),
              "[json.exception.type_error.302] type must be string, but is number");
}

TEST(KWPDocument, SecurityLevelsRoutinesAndBlocks) {
    const KWPSession session = parseKWPSession(kwpDocument(R"({
        "securityLevels": [
            {"level": 1, "delay": 10, "sessions": [134], "keyTimeoutMs": 500,
             "seedKeyPairs": [{"seed": "1122", "response": "01"}, {"key": "33", "response": "01", "keyResponse": "02"}, {}],
             "actions": [{"kind": "selectMemoryBlock", "what": {"id": "0x10"}}, {"kind": "eraseMemoryBlock"}, 7]},
            {"level": 3},
            {"level": 5, "seedKeyPairs": []}
        ],
        "routines": [
            {"id": "30", "name": "first", "securityLevels": [1],
             "responses": [{"optionRecord": "01", "delay": 20, "startResponse": "7130"}, {"resultsResponse": []}]},
            {"id": 48, "name": "second"},
            {"id": "12345678", "ignoreOptionRecord": true}
        ],
        "dtcs": [{"bytes": "0123", "status": ["pendingDTC"]}, {"bytes": "0456"}],
        "memoryLayout": [
            {"id": 1, "address": "0x8000", "size": 16, "mtu": 8, "transferDataDelayMs": 30},
            {"id": 1, "address": 0, "size": 1, "mtu": 1, "skipEraseCheck": true}
        ]})"));
    // Levels 3 and 5 have no seed/key pair and are dropped. The empty pair object inside level 1
    // is dropped as well.
    ASSERT_EQ(session.securityLevels.size(), 1u);
    const KWPSecurityLevel& level = session.securityLevels[0];
    EXPECT_EQ(level.delay, 10u);
    // Session 134 is 0x86.
    EXPECT_EQ(level.sessions, Bytes{0x86});
    EXPECT_EQ(level.keyTimeoutMs, 500);
    ASSERT_EQ(level.seedKeyPairs.size(), 2u);
    // A pair without "keyResponse" answers the key with its "response" bytes. The second pair sets
    // its own 0x02.
    EXPECT_EQ(level.seedKeyPairs[0].keyResponse, Bytes{0x01});
    EXPECT_EQ(level.seedKeyPairs[1].keyResponse, Bytes{0x02});
    // Only the selectMemoryBlock action survives, with its target "0x10" read as hex 16. The
    // eraseMemoryBlock entry and the bare 7 are dropped.
    ASSERT_EQ(level.actions.size(), 1u);
    EXPECT_EQ(level.actions[0].memoryBlockId, 16u);

    // Routine ids "30" (hex) and 48 (decimal) are both 0x30, so "second" is dropped and the first
    // definition stays. "12345678" shows that routine ids keep all 32 bits.
    ASSERT_EQ(session.routines.size(), 2u);
    const KWPRoutine& routine = session.routines.at(0x30);
    EXPECT_EQ(routine.name, "first");
    EXPECT_EQ(routine.securityLevels, Bytes{1});
    ASSERT_EQ(routine.responses.size(), 2u);
    EXPECT_EQ(routine.responses[0].delay, 20u);
    EXPECT_FALSE(routine.responses[0].stopResponse.has_value());
    // An empty array reads as empty result bytes.
    EXPECT_EQ(routine.responses[1].resultsResponse, Bytes{});
    EXPECT_TRUE(session.routines.at(0x12345678).ignoreOptionRecord);

    ASSERT_EQ(session.dtcs.size(), 2u);
    // The status list becomes a bit mask, with "pendingDTC" as 0x04. A code with no status is
    // still kept.
    EXPECT_EQ(session.dtcs[0], (KWPDTC{{0x01, 0x23}, 0x04}));
    // Memory blocks form a list, not a keyed table, so both blocks with id 1 stay in document
    // order.
    ASSERT_EQ(session.memoryLayout.size(), 2u);
    EXPECT_EQ(session.memoryLayout[0].transferDataDelayMs, 30u);
    EXPECT_EQ(session.memoryLayout[0].address, 0x8000u);
    EXPECT_TRUE(session.memoryLayout[1].skipEraseCheck);
}

// Two-byte codes written by hand are read back by status with their status
// byte; three-byte records, as an analysis exports them, go out unchanged.
TEST(KWPDocument, TroubleCodesAnswerByTheirLength) {
    // Each case gives the "dtcs" array text, the expected reply to 18 02 FF FF and the expected
    // reply to 13.
    struct Case {
        const char* dtcs;
        const char* byStatus;
        const char* codes;
    };
    // First case: testFailed and confirmedDTC combine to status 0x09 and confirmedDTC alone gives
    // 0x08, each placed after its two-byte code. Both replies begin with the request byte plus
    // 0x40 and then the number of codes. A three-byte record never gets a status byte appended, a
    // code with no status answers 0x00, and an empty list answers with a zero count.
    const Case cases[] = {
        {R"([{"bytes": "07 15", "status": ["testFailed", "confirmedDTC"]}, {"bytes": "07 30", "status": ["confirmedDTC"]}])",
         "58 02 07 15 09 07 30 08", "53 02 07 15 07 30"},
        {R"([{"bytes": "12 34 08", "status": ["confirmedDTC"]}, {"bytes": "56 78 01", "status": ["testFailed"]}])",
         "58 02 12 34 08 56 78 01", "53 02 12 34 08 56 78 01"},
        {R"([{"bytes": "12 34 08", "status": ["confirmedDTC"]}, {"bytes": "0A 0B", "status": ["pendingDTC"]}])",
         "58 02 12 34 08 0A 0B 04", "53 02 12 34 08 0A 0B"},
        {R"([{"bytes": "0A 0B"}])", "58 01 0A 0B 00", "53 01 0A 0B"},
        {"[]", "58 00", "53 00"},
    };
    for (const Case& c : cases) {
        const std::string members = std::string(R"({"dtcs": )") + c.dtcs + "}";
        KWPSession session = parseKWPSession(kwpDocument(members.c_str()));
        // The streamed array text names the failing case in the test output.
        EXPECT_EQ(session.handleSingle(parseBytes("18 02 FF FF")), parseBytes(c.byStatus)) << c.dtcs;
        EXPECT_EQ(session.handleSingle(parseBytes("13")), parseBytes(c.codes)) << c.dtcs;
    }
}

TEST(KWPDocument, SessionProfilesAndSessionDefinitions) {
    const KWPSession session = parseKWPSession(kwpDocument(R"({
        "sessionProfiles": [{"session": "89", "responseData": "01", "delayMs": 5}, {"session": 137, "responseData": "02"},
                            {"session": 3, "responseData": "AA"}],
        "sessions": [{"session": 3, "responseData": "C0"}, {"session": 134, "name": "dev"}, {"session": 3, "delayMs": 7}],
        "rejectUnlistedSessions": true})"));
    // The string "89" and the number 137 both name session 0x89. Within sessionProfiles the first
    // entry wins, so the later "02" is dropped.
    EXPECT_EQ(session.sessionProfiles.at(0x89).responseData, Bytes{0x01});
    EXPECT_EQ(session.sessionProfiles.at(0x89).delayMs, 5u);
    // Entries in "sessions" override sessionProfiles, and a later entry for the same session
    // replaces the earlier one whole. Session 3 therefore ends with no response data and a delay
    // of 7.
    EXPECT_EQ(session.sessionProfiles.at(3).responseData, Bytes{});  // the last definition of session 3
    EXPECT_EQ(session.sessionProfiles.at(3).delayMs, 7u);
    // Session 0x86 has only a name in "sessions", and that adds no profile.
    EXPECT_EQ(session.sessionProfiles.count(0x86), 0u);
    // The rule list holds sessions 3 and 0x86 once each, even though 3 is listed twice.
    EXPECT_EQ(session.sessionRules.sessions.size(), 2u);
    EXPECT_TRUE(session.sessionRules.rejectUnlistedSessions);

    // With one definition on each side, the "sessions" entry C0 replaces the profile's AA.
    const KWPSession single = parseKWPSession(kwpDocument(R"({"sessionProfiles": [{"session": 3, "responseData": "AA"}],
        "sessions": [{"session": 3, "responseData": "C0"}]})"));
    EXPECT_EQ(single.sessionProfiles.at(3).responseData, Bytes{0xC0});
}

TEST(KWPDocument, CustomServices) {
    const KWPSession session = parseKWPSession(kwpDocument(R"({"customServices": [
        {"request": "1A9B", "response": "5A9B01", "responses": [{"response": "01"}], "matchType": "PREFIX"},
        {"request": "21", "matchType": "prefix", "responses": [{"response": "6101", "delay": 30}, {"response": ""}]},
        {"request": "31", "matchType": "suffix", "replayLoop": true,
         "replay": [{"count": 2, "response": "7F2231"}, {"response": "01"}, {"count": -3, "response": "01"}]},
        {"request": "", "response": "01"},
        {"request": "3E", "actions": [{"kind": "setArbitration"}, {"kind": "eraseSelectedMemoryBlock", "what": 1}]}]})"));
    // The entry with an empty request is dropped, which leaves four of the five.
    ASSERT_EQ(session.customServices.size(), 4u);
    // Match type names are case-sensitive: "PREFIX" ends up strict, while "prefix" below gives
    // prefix.
    EXPECT_EQ(session.customServices[0].matchType, KWPCustomService::strict);
    EXPECT_EQ(session.customServices[0].response, (Bytes{0x5A, 0x9B, 0x01}));
    // When "response" is set, the "responses" list is not read.
    EXPECT_TRUE(session.customServices[0].responses.empty());
    EXPECT_EQ(session.customServices[1].matchType, KWPCustomService::prefix);
    // The empty second response is dropped together with its delay, so the two lists keep the same
    // length.
    EXPECT_EQ(session.customServices[1].responses, std::vector<Bytes>{(Bytes{0x61, 0x01})});
    EXPECT_EQ(session.customServices[1].responseDelays, std::vector<uint32_t>{30});
    const auto& replay = session.customServices[2];
    // Only the step with a positive count survives; the step with no count and the one with -3 are
    // dropped. replayQueue starts out equal to replay.
    EXPECT_EQ(replay.replay, (std::vector<KWPCustomService::ReplayStep>{{2, {0x7F, 0x22, 0x31}}}));
    EXPECT_EQ(replay.replayQueue, replay.replay);
    EXPECT_TRUE(replay.replayLoop);
    // Index 3 is the fifth document entry, because the empty-request service was dropped.
    const auto& actions = session.customServices[3].actions;
    ASSERT_EQ(actions.size(), 2u);
    // A setArbitration action with no target equals a default KWPAction.
    EXPECT_EQ(actions[0], KWPAction{});
    EXPECT_EQ(actions[1].kind, KWPAction::eraseSelectedMemoryBlock);
}

TEST(KWPDocument, RefusedDocuments) {
    // The text is matched exactly, so rewording a message breaks its case. Each limit case goes
    // one past its cap: 600001 ms against 600000, and 67108865 bytes against 64 MiB. The empty
    // "kwp" object names arbitrationInfo because the parser falls back to it when arbitration is
    // absent.
    expectRefusals([](const json& document) { parseKWPSession(document); }, {
        {R"({"kind": "kwp"})", "[json.exception.out_of_range.403] key 'kwp' not found"},
        {R"({"kwp": {}})", "[json.exception.out_of_range.403] key 'arbitrationInfo' not found"},
        {R"({"kwp": []})", "[json.exception.type_error.304] cannot use at() with array"},
        {R"({"kwp": {"arbitration": {"request": 1}}})", "[json.exception.out_of_range.403] key 'reply' not found"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "commonIdentifiers": [{}]}})",
         "[json.exception.out_of_range.403] key 'id' not found"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "localIdentifiers": [{"id": 1, "content": 1}]}})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "ecuIdentifiers": [{"id": 1, "delayMs": 600001}]}})",
         "identifier delayMs must not exceed 600000 ms"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "securityLevels": [{"delay": 1}]}})",
         "[json.exception.out_of_range.403] key 'level' not found"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "securityLevels": ["x"]}})",
         "[json.exception.type_error.304] cannot use at() with string"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "securityLevels": [{"level": 1, "delay": 600001}]}})",
         "security level delay must not exceed 600000 ms"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "routines": [{"name": "x"}]}})",
         "[json.exception.out_of_range.403] key 'id' not found"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "routines": [{"id": 1, "responses": [{"delay": 600001}]}]}})",
         "routine response delay must not exceed 600000 ms"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "memoryLayout": [{"address": 0, "size": 1}]}})",
         "[json.exception.out_of_range.403] key 'mtu' not found"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "memoryLayout": [{"address": 0, "size": 67108865, "mtu": 1}]}})",
         "memory block size must not exceed 67108864 bytes (64 MiB)"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "memoryLayout": [{"address": 0, "size": 1, "mtu": 1, "transferDataDelayMs": 600001}]}})",
         "memory block transferDataDelayMs must not exceed 600000 ms"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "sessionProfiles": [{"responseData": "01"}]}})",
         "[json.exception.out_of_range.403] key 'session' not found"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "sessions": [{"session": 3, "delayMs": 600001}]}})",
         "session profile delayMs must not exceed 600000 ms"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "pendingIntervalMs": 1.5}})",
         "expected integer or hex string"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "customServices": [{"request": "10", "delay": 600001}]}})",
         "custom service delay must not exceed 600000 ms"},
        {R"({"kwp": {"arbitration": {"request": 1, "reply": 2}, "customServices": [{"request": "10", "responseReplay": [{"responses": [{"afterMs": 5, "response": "01"}, {"afterMs": 1, "response": "01"}]}]}]}})",
         "responseReplay times must be nonnegative and ordered"},
    });
}

TEST(TP20EndpointDocument, EndpointAndVehicleSettings) {
    const json vehicle = R"({"bus": {"tp20": {"testerId": "740", "applicationType": 2,
                             "payloadCodec": {"defaultPrefix": 1, "pendingPrefix": "81"}}}})"_j;
    // An endpoint exists only when "transport" holds a "tp20" object. true or a number in either
    // place gives no endpoint rather than an error.
    EXPECT_FALSE(parseTP20Endpoint(R"({"kwp": {}})"_j, vehicle).has_value());
    EXPECT_FALSE(parseTP20Endpoint(R"({"transport": {"tp20": true}})"_j, vehicle).has_value());
    EXPECT_FALSE(parseTP20Endpoint(R"({"transport": 5})"_j, vehicle).has_value());

    // rxIdP 513 is decimal for 0x201, and "0x300" is read with its prefix.
    const json ecu = R"({"transport": {"tp20": {"fixedCanId": "0x300", "targetAddress": 1, "rxIdP": 513}}})"_j;
    const auto plain = parseTP20Endpoint(ecu, json::object());
    ASSERT_TRUE(plain.has_value());
    // Without vehicle settings the defaults are tester 0x200, application type 1, prefixes 0 and
    // 0x80, and one default timing profile.
    EXPECT_EQ(plain->testerId, 0x200u);
    EXPECT_EQ(plain->applicationType, 1);
    EXPECT_EQ(plain->defaultPrefix, 0);
    EXPECT_EQ(plain->pendingPrefix, 0x80);
    EXPECT_EQ(plain->fixedCanId, 0x300u);
    EXPECT_EQ(plain->targetAddress, 1);
    EXPECT_EQ(plain->rxIdP, 0x201u);
    EXPECT_EQ(plain->connectionAckProfiles, std::vector<TP20TimingProfile>{TP20TimingProfile{}});

    // Tester id, application type and both prefixes come from the vehicle's bus.tp20 object. The
    // CAN id, target and rxIdP stay per ECU.
    const auto shared = parseTP20Endpoint(ecu, vehicle);
    EXPECT_EQ(shared->testerId, 0x740u);
    EXPECT_EQ(shared->applicationType, 2);
    EXPECT_EQ(shared->defaultPrefix, 1);
    EXPECT_EQ(shared->pendingPrefix, 0x81);
    // A payloadCodec that is not an object leaves the default pending prefix 0x80.
    EXPECT_EQ(parseTP20Endpoint(ecu, R"({"bus": {"tp20": {"payloadCodec": 5}}})"_j)->pendingPrefix, 0x80);

    const auto profiles = parseTP20Endpoint(R"({"transport": {"tp20": {"fixedCanId": 1, "targetAddress": "1FF", "rxIdP": 2,
        "connectionAckProfiles": [{"blockSize": 8}, {"t1": "0x10", "t4": 1}]}}})"_j, vehicle);
    // targetAddress "1FF" keeps only its low byte, 0xFF.
    EXPECT_EQ(profiles->targetAddress, 0xFF);
    ASSERT_EQ(profiles->connectionAckProfiles.size(), 2u);
    // Profile fields that are left out take 0x0F, 0x8A, 0xFF, 0x0A and 0xFF in member order.
    // blockSize 8 replaces the first value, t1 "0x10" the second and t4 1 the fifth.
    EXPECT_EQ(profiles->connectionAckProfiles[0], (TP20TimingProfile{8, 0x8A, 0xFF, 0x0A, 0xFF}));
    EXPECT_EQ(profiles->connectionAckProfiles[1], (TP20TimingProfile{0x0F, 0x10, 0xFF, 0x0A, 0x01}));
    // An empty profile list still yields one default profile.
    EXPECT_EQ(parseTP20Endpoint(R"({"transport": {"tp20": {"fixedCanId": 1, "targetAddress": 1, "rxIdP": 2,
        "connectionAckProfiles": []}}})"_j, vehicle)->connectionAckProfiles.size(), 1u);

    // When both ids are missing, as in the next case, fixedCanId is the one reported.
    EXPECT_EQ(errorOf([] { parseTP20Endpoint(R"({"transport": {"tp20": {"fixedCanId": 1, "targetAddress": 1}}})"_j, {}); }),
              "[json.exception.out_of_range.403] key 'rxIdP' not found");
    EXPECT_EQ(errorOf([] { parseTP20Endpoint(R"({"transport": {"tp20": {"targetAddress": 1}}})"_j, {}); }),
              "[json.exception.out_of_range.403] key 'fixedCanId' not found");
    EXPECT_EQ(errorOf([] {
                  parseTP20Endpoint(R"({"transport": {"tp20": {"fixedCanId": 1, "targetAddress": 1, "rxIdP": 2,
                      "connectionAckProfiles": [5]}}})"_j, {});
              }),
              "[json.exception.type_error.306] cannot use value() with number");
}

}  // namespace
}  // namespace karv
