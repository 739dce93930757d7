/*
 * Checks how parseUDSSession and parseUDSAction turn a JSON ECU document into a UDSSession or
 * UDSAction. The tests cover which spellings each field accepts, which defaults fill absent
 * members, how out-of-range numbers are narrowed, and which malformed entries are dropped without
 * an error rather than refused. Most tests build the document with udsDocument so that only the
 * members under test vary, then compare fields of the parsed session. RefusedDocuments pins the
 * exact exception message for each rejected shape, including nlohmann::json's own type and key
 * errors, so a change in how a field is read shows up there.
 */
#include "spec/UDSDocument.h"

#include <gtest/gtest.h>

#include "model/uds/TessaroExtension.h"
#include "tests/spec/SpecTestSupport.h"

namespace karv {
namespace {

using namespace test;

// A UDS document whose "uds" object is `members` plus a minimal arbitration.
json udsDocument(const char* members) {
    // The arbitration default is added only when `members` has no "arbitration" of its own, so a
    // test can still replace it.
    return ecuDocument("uds", members, R"({"arbitration": {"request": "7E0", "reply": "7E8"}})"_j);
}

TEST(UDSDocument, ArbitrationTimingAndDefaults) {
    // Both "arbitration" and "arbitrationInfo" are present, and the values read back come from
    // "arbitration". Numbers are read as decimal and strings as hex, so 2024 and "7E8" name the
    // same identifier.
    const UDSSession session = parseUDSSession(R"({"uds": {
        "arbitration": {"request": -1, "reply": 2024, "auxiliary": "7DF", "extendedRequest": "1F1",
                        "auxiliaryRequestExtensions": [256, "1F1"]},
        "arbitrationInfo": {"request": 1, "reply": 2}}})"_j);
    // -1 is kept as the 32-bit pattern of minus one rather than refused.
    EXPECT_EQ(session.request, 0xFFFFFFFFu);
    EXPECT_EQ(session.reply, 0x7E8u);
    EXPECT_EQ(session.auxiliary, std::vector<uint32_t>{0x7DF});
    // The hex string "1F1" is narrowed to its low byte, 0xF1. The same happens in the extension
    // list, where 256 and "1F1" give 0x00 and 0xF1.
    EXPECT_EQ(session.extendedRequest, 0xF1);
    EXPECT_FALSE(session.extendedReply.has_value());
    EXPECT_EQ(session.auxiliaryRequestExtensions, (Bytes{0x00, 0xF1}));
    // None of the timing fields appear in the document, so the values checked are the parser's
    // defaults. The format identifier defaults to 1 and the status mask to unset.
    EXPECT_DOUBLE_EQ(session.p2ServerMax, 0.05);
    EXPECT_DOUBLE_EQ(session.p2extServerMax, 2.0);
    EXPECT_DOUBLE_EQ(session.s3SessionTimeout, 5.0);
    EXPECT_EQ(session.pendingIntervalMs, 0u);
    EXPECT_EQ(session.dtcFormatIdentifier, 0x01);
    EXPECT_FALSE(session.dtcStatusAvailabilityMask.has_value());
    EXPECT_TRUE(session.extensions.empty());

    // Without "arbitration" the parser falls back to "arbitrationInfo". With neither,
    // RefusedDocuments expects a missing 'arbitrationInfo' key.
    const UDSSession info = parseUDSSession(R"({"uds": {"arbitrationInfo": {"request": "7E0", "reply": "7E8"},
        "p2ServerMax": "0.1", "pendingIntervalMs": "10", "dtcsClearingDelay": 1.5,
        "sessions": [{"session": 3, "name": "Extended"}], "rejectUnlistedSessions": true}})"_j);
    EXPECT_EQ(info.request, 0x7E0u);
    // A string here is read as a decimal fraction, while the string "10" for pendingIntervalMs is
    // read as hex and becomes 16.
    EXPECT_DOUBLE_EQ(info.p2ServerMax, 0.1);
    EXPECT_EQ(info.pendingIntervalMs, 16u);
    EXPECT_DOUBLE_EQ(info.dtcsClearingDelay, 1.5);
    EXPECT_TRUE(info.sessionRules.rejectUnlistedSessions);
    // Sessions are keyed by their session number, so at(3) finds the entry named "Extended".
    EXPECT_EQ(info.sessionRules.sessions.at(3).name, "Extended");
}

TEST(UDSDocument, IdentifiersAndMemoryBlocks) {
    // Four identifiers give three entries. "F190" and "1F190" both narrow to 0xF190, and the later
    // entry replaces the earlier one, which is why the name read back is VIN.
    const UDSSession session = parseUDSSession(udsDocument(R"({
        "identifiers": [
            {"id": "F190", "name": "first", "bytes": "01"},
            {"id": "1F190", "name": "VIN", "content": "ABC", "bytes": "01", "delayMs": 20,
             "readLevels": 3, "writeLevels": [1, "0x103"], "sequence": ["10", "11"]},
            {"id": 1, "content": "", "bytes": "0102"},
            {"id": 2, "bytes": [1, 2]}
        ],
        "memoryLayout": [
            {"address": "0x1000", "size": 256, "mtu": 65537, "name": "flash", "skipSizeCheck": true},
            {"id": "10", "address": 0, "size": "0x4000000", "mtu": 16}
        ]})"));
    ASSERT_EQ(session.identifiers.size(), 3u);
    const UDSIdentifier& vin = session.identifiers.at(0xF190);
    EXPECT_EQ(vin.name, "VIN");
    // "content" wins over "bytes" and is stored as its ASCII characters, so "ABC" becomes 0x41
    // 0x42 0x43 and the "01" bytes are ignored.
    EXPECT_EQ(vin.bytes, (Bytes{'A', 'B', 'C'}));
    EXPECT_EQ(vin.delayMs, 20u);
    // A single number for readLevels becomes a one-level list. In writeLevels, "0x103" keeps only
    // its low byte, 3.
    EXPECT_EQ(vin.readLevels, Bytes{3});
    EXPECT_EQ(vin.writeLevels, (Bytes{1, 3}));
    // Each string in "sequence" is parsed as hex bytes into one response.
    EXPECT_EQ(vin.sequence.responses, (std::vector<Bytes>{{0x10}, {0x11}}));
    // An empty "content" still wins over "bytes": "0102" and leaves no bytes. An array of numbers
    // is accepted as bytes directly.
    EXPECT_TRUE(session.identifiers.at(1).bytes.empty());
    EXPECT_EQ(session.identifiers.at(2).bytes, (Bytes{1, 2}));

    ASSERT_EQ(session.memoryLayout.size(), 2u);
    EXPECT_EQ(session.memoryLayout[0].address, 0x1000u);
    // An mtu of 65537 is narrowed to 16 bits and becomes 1. skipEraseCheck defaults to false.
    EXPECT_EQ(session.memoryLayout[0].mtu, 1);
    EXPECT_TRUE(session.memoryLayout[0].skipSizeCheck);
    EXPECT_FALSE(session.memoryLayout[0].skipEraseCheck);
    EXPECT_EQ(session.memoryLayout[1].id, 0x10u);
    // "0x4000000" is exactly 64 MiB, the largest size accepted; "4000001" is refused in
    // RefusedDocuments.
    EXPECT_EQ(session.memoryLayout[1].size, 64u * 1024 * 1024);

    // An "identifiers" member that is an object rather than an array is ignored, not refused.
    EXPECT_TRUE(parseUDSSession(udsDocument(R"({"identifiers": {"id": 1}})")).identifiers.empty());
}

TEST(UDSDocument, RoutinesMergeAndSecurityLevelsStaySeparate) {
    // Entries with the same routine id merge: "0203" read as hex and 515 in decimal are both
    // 0x0203. An entry without an id lands under id 0, and 65537 narrows to id 1, giving three
    // routines.
    const UDSSession session = parseUDSSession(udsDocument(R"({
        "routines": [
            {"id": "0203", "name": "Check", "responses": [{"startResponse": "71010203"}]},
            {"id": 515, "name": "Other", "ignoreOptionRecord": true, "securityLevels": 3,
             "responses": [{"optionRecord": "01", "delay": 50, "stopResponse": []}, {"resultsResponse": "7103"}],
             "actions": [{"kind": "eraseMemoryBlock"}, {"kind": "eraseSelectedMemoryBlock"}]},
            {"name": "no id"},
            {"id": 65537}
        ],
        "securityLevels": [
            {"level": "127", "delay": 100, "sessions": [3], "keyTimeoutMs": 1000,
             "seedKeyPairs": [{"seed": "1122", "key": "3344", "response": "01", "keyResponse": "02"},
                              {"seed": "55", "response": "03"}, {}, {"key": "66"}]},
            {"sessions": "03"},
            {"level": 1}
        ]})"));
    ASSERT_EQ(session.routines.size(), 3u);
    const UDSRoutine& check = session.routines.at(0x0203);
    EXPECT_EQ(check.name, "Check");
    // The merged routine keeps the first name, "Check", but takes ignoreOptionRecord and the
    // single security level 3 from the second entry.
    EXPECT_TRUE(check.ignoreOptionRecord);
    EXPECT_EQ(check.securityLevels, Bytes{3});
    // Responses of both entries are appended in order: one from the first entry, then two from the
    // second, so 1 + 2 = 3.
    ASSERT_EQ(check.responses.size(), 3u);
    EXPECT_EQ(check.responses[0].startResponse, (Bytes{0x71, 0x01, 0x02, 0x03}));
    EXPECT_FALSE(check.responses[0].stopResponse.has_value());
    EXPECT_EQ(check.responses[1].delay, 50u);
    // An empty array for stopResponse gives a present but empty value, unlike the first response,
    // where it is absent.
    EXPECT_EQ(check.responses[1].stopResponse, Bytes{});
    EXPECT_EQ(check.responses[2].resultsResponse, (Bytes{0x71, 0x03}));
    // Of the two actions only eraseSelectedMemoryBlock survives; eraseMemoryBlock without "what"
    // yields no action, as the Actions test also shows.
    ASSERT_EQ(check.actions.size(), 1u);
    EXPECT_EQ(check.actions[0].kind, UDSActionKind::eraseSelectedMemoryBlock);
    EXPECT_EQ(session.routines.at(0).name, "no id");
    EXPECT_EQ(session.routines.count(1), 1u);

    ASSERT_EQ(session.securityLevels.size(), 3u);
    // Level "127" is read as hex, 0x127, and narrowed to the byte 0x27.
    const UDSSecurityLevel& level = session.securityLevels[0];
    EXPECT_EQ(level.level, 0x27);
    EXPECT_EQ(level.delay, 100u);
    EXPECT_EQ(level.sessions, Bytes{3});
    EXPECT_EQ(level.keyTimeoutMs, 1000);
    // Four seed/key entries give three: the empty object is dropped, while an entry with only
    // "seed" or only "key" is kept.
    ASSERT_EQ(level.seedKeyPairs.size(), 3u);
    EXPECT_EQ(level.seedKeyPairs[0].keyResponse, Bytes{0x02});
    // "response" fills keyResponse when no "keyResponse" is given. When both are given,
    // keyResponse wins, as the first pair shows with 0x02.
    EXPECT_EQ(level.seedKeyPairs[1].keyResponse, Bytes{0x03});
    EXPECT_TRUE(level.seedKeyPairs[1].key.empty());
    EXPECT_EQ(level.seedKeyPairs[2].key, Bytes{0x66});
    // The second level has no "level" and reads 0. Its "sessions" is a string, not an array, so
    // the list stays empty.
    EXPECT_EQ(session.securityLevels[1].level, 0);
    EXPECT_TRUE(session.securityLevels[1].sessions.empty());
}

TEST(UDSDocument, CustomServicesResponseForms) {
    // Seven services give five: the one whose request is an empty array and the one without a
    // request are dropped.
    const UDSSession session = parseUDSSession(udsDocument(R"({
        "customServices": [
            {"request": "22F190", "response": "62F19001"},
            {"request": "22", "matchType": "prefix", "response": null, "responses": [{"response": "01"}]},
            {"request": "23", "matchType": "Prefix", "delay": "10", "debugSwallowResponseLikeliness": "0.25",
             "responses": [{"response": "7F2278", "delay": 100}, {"response": [], "delay": "zz"},
                           {"response": "6201", "delay": 20}]},
            {"request": "24", "matchType": "suffix", "responses": [], "replayLoop": true,
             "replay": [{"count": 2, "response": "7F2231"}, {"count": 0, "response": "01"},
                        {"count": -1, "response": "01"}, {"count": 2.9, "response": "02"},
                        {"count": true, "response": "03"}, {"response": "04"}, {"count": 5}]},
            {"request": "25", "replayLoop": true, "debugSwallowResponseLikeliness": true,
             "actions": [{"kind": "setArbitration", "what": {"request": "7E1", "auxiliary": ["7DF"]}}]},
            {"request": [], "response": "01"},
            {"response": "01"}
        ]})"));
    ASSERT_EQ(session.customServices.size(), 5u);
    const auto& strict = session.customServices[0];
    EXPECT_EQ(strict.matchType, UDSMatchType::strict);
    EXPECT_EQ(strict.delay, 0u);
    EXPECT_EQ(strict.response, (Bytes{0x62, 0xF1, 0x90, 0x01}));
    EXPECT_EQ(session.customServices[1].matchType, UDSMatchType::prefix);
    // With "response": null, both response and responses come out empty, even though a one-entry
    // "responses" list is given.
    EXPECT_TRUE(session.customServices[1].response.empty());
    EXPECT_TRUE(session.customServices[1].responses.empty());

    const auto& timed = session.customServices[2];
    // matchType is compared case-sensitively: "Prefix" is not "prefix" and falls back to strict.
    EXPECT_EQ(timed.matchType, UDSMatchType::strict);
    // The delay string "10" is read as hex, 16 ms, and the likeliness string is read as the
    // decimal 0.25.
    EXPECT_EQ(timed.delay, 16u);
    EXPECT_DOUBLE_EQ(timed.debugSwallowResponseLikeliness, 0.25);
    // The middle response, an empty array with the unreadable delay "zz", is left out without an
    // error. responseDelays stays parallel to responses, with 100 and 20.
    EXPECT_EQ(timed.responses, (std::vector<Bytes>{{0x7F, 0x22, 0x78}, {0x62, 0x01}}));
    EXPECT_EQ(timed.responseDelays, (std::vector<uint32_t>{100, 20}));

    const auto& replay = session.customServices[3];
    EXPECT_EQ(replay.matchType, UDSMatchType::suffix);
    using Step = UDSCustomService::ReplayStep;
    // Replay counts are kept when positive and narrowed to integers: 2 stays, 0 and -1 drop the
    // step, 2.9 becomes 2 and true becomes 1. The step with no count and the one with no response
    // are also dropped, leaving three.
    const std::vector<Step> steps{{2, {0x7F, 0x22, 0x31}}, {2, {0x02}}, {1, {0x03}}};
    EXPECT_EQ(replay.replay, steps);
    EXPECT_EQ(replay.replayQueue, steps);
    EXPECT_TRUE(replay.replayLoop);
    EXPECT_TRUE(replay.responseReplay.replayLoop);

    // replayLoop with no replay steps leaves the service's replayLoop false but still sets
    // responseReplay.replayLoop. A boolean likeliness is ignored and stays 0.
    const auto& flags = session.customServices[4];
    EXPECT_FALSE(flags.replayLoop);
    EXPECT_TRUE(flags.responseReplay.replayLoop);
    EXPECT_DOUBLE_EQ(flags.debugSwallowResponseLikeliness, 0.0);
    ASSERT_EQ(flags.actions.size(), 1u);
    // A setArbitration action reads arbitration like the session does: request "7E1" is hex, and
    // reply stays unset when absent.
    EXPECT_EQ(flags.actions[0].request, 0x7E1u);
    EXPECT_FALSE(flags.actions[0].reply.has_value());
    EXPECT_EQ(flags.actions[0].auxiliary, std::vector<uint32_t>{0x7DF});
}

TEST(UDSDocument, TessaroSettings) {
    // The session is static so the returned pointer, which points into the session's extensions,
    // stays valid after the lambda returns. Each call overwrites it, so a pointer is only good
    // until the next call.
    const auto extensionOf = [](const char* members) -> const TessaroExtension* {
        static UDSSession session;
        session = parseUDSSession(udsDocument(members));
        if (session.extensions.empty()) return nullptr;
        EXPECT_EQ(session.extensions.size(), 1u);
        return dynamic_cast<const TessaroExtension*>(session.extensions.front().get());
    };
    // Each of these enables the extension with its defaults: a true flag, an object with enabled
    // true, an empty object, and a top-level flag when "extensions" is not an object.
    for (const char* enabled : {R"({"tessaro": true})", R"({"tessaro": {"enabled": true}})", R"({"tessaro": {}})",
                                R"({"extensions": 5, "tessaro": true})"}) {
        const TessaroExtension* tessaro = extensionOf(enabled);
        ASSERT_NE(tessaro, nullptr) << enabled;
        EXPECT_EQ(tessaro->version, 0x0101);
        EXPECT_EQ(tessaro->maximumBuffer, 0x03FF);
        EXPECT_EQ(tessaro->recommendedBuffer, 0x008A);
        EXPECT_EQ(tessaro->baseAddress, 0x5003B000u);
    }
    // False, null, numbers and strings all leave the extension off. An "extensions" object takes
    // precedence over the top-level "tessaro", even when the latter is true.
    for (const char* disabled : {R"({"tessaro": {"enabled": false}})", R"({"tessaro": false})",
                                 R"({"tessaro": null})", R"({"tessaro": 1})", R"({"tessaro": "on"})",
                                 R"({"extensions": {"tessaro": false}, "tessaro": true})"}) {
        EXPECT_EQ(extensionOf(disabled), nullptr) << disabled;
    }
    // Settings under extensions.tessaro: the version and baseAddress strings are hex,
    // maximumBuffer 65537 narrows to 16 bits and becomes 1, and recommendedBuffer keeps its
    // default.
    const TessaroExtension* custom = extensionOf(
        R"({"extensions": {"tessaro": {"version": "0x0202", "maximumBuffer": 65537, "baseAddress": "1000"}}})");
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->version, 0x0202);
    EXPECT_EQ(custom->maximumBuffer, 1);
    EXPECT_EQ(custom->recommendedBuffer, 0x008A);
    EXPECT_EQ(custom->baseAddress, 0x1000u);
}

TEST(UDSDocument, TroubleCodeSettings) {
    // The status name confirmedDTC maps to bit 0x08. The format string "010" yields 8, so a
    // leading zero reads as octal here, unlike the hex strings elsewhere. The mask string "0x2Fzz"
    // yields 0x2F, so characters after the number are ignored for the mask.
    const UDSSession session = parseUDSSession(udsDocument(R"({
        "dtcs": [{"bytes": "012345", "status": ["confirmedDTC"]}],
        "dtcFormatIdentifier": "010", "dtcStatusAvailabilityMask": "0x2Fzz"})"));
    ASSERT_EQ(session.dtcs.size(), 1u);
    EXPECT_EQ(session.dtcs[0], (UDSDTC{{0x01, 0x23, 0x45}, 0x08}));
    EXPECT_EQ(session.dtcFormatIdentifier, 8);
    EXPECT_EQ(session.dtcStatusAvailabilityMask, 0x2F);

    struct Case {
        const char* members;
        std::optional<int> format;
        std::optional<int> mask;
    };
    // Accepted forms of the two fields are strings with or without 0x, a fractional mask that is
    // truncated (9.7 gives 9), and a true mask read as 1. The mask stays unset when absent.
    const Case accepted[] = {
        {R"({"dtcFormatIdentifier": "0x01"})", 1, std::nullopt},
        {R"({"dtcFormatIdentifier": "1"})", 1, std::nullopt},
        {R"({"dtcFormatIdentifier": 1, "dtcStatusAvailabilityMask": 9.7})", 1, 9},
        {R"({"dtcStatusAvailabilityMask": true})", 1, 1},
        {R"({"dtcStatusAvailabilityMask": "0xFF"})", 1, 0xFF},
    };
    for (const auto& c : accepted) {
        const UDSSession s = parseUDSSession(udsDocument(c.members));
        EXPECT_EQ(s.dtcFormatIdentifier, *c.format) << c.members;
        EXPECT_EQ(s.dtcStatusAvailabilityMask.has_value(), c.mask.has_value()) << c.members;
        if (c.mask) {
            EXPECT_EQ(*s.dtcStatusAvailabilityMask, *c.mask) << c.members;
        }
    }
}

TEST(UDSDocument, Actions) {
    // parseUDSAction returns no action for a non-object, an unknown or differently cased kind, a
    // null kind, and eraseMemoryBlock without "what".
    EXPECT_FALSE(parseUDSAction(json("setArbitration")).has_value());
    EXPECT_FALSE(parseUDSAction(R"({"kind": "SetArbitration"})"_j).has_value());
    EXPECT_FALSE(parseUDSAction(R"({"kind": null})"_j).has_value());
    EXPECT_FALSE(parseUDSAction(R"({"kind": "eraseMemoryBlock"})"_j).has_value());
    // setArbitration with a non-object "what" still yields an action, one equal to a
    // default-constructed UDSAction.
    const auto empty = parseUDSAction(R"({"kind": "setArbitration", "what": 5})"_j);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, UDSAction{});
    const auto text = parseUDSAction(R"({"kind": "setArbitration", "what": {"reply": 2024, "auxiliary": "7E1"}})"_j);
    // 2024 is decimal for 0x7E8. A string auxiliary, instead of an array, leaves auxiliary unset.
    EXPECT_EQ(text->reply, 0x7E8u);
    EXPECT_FALSE(text->auxiliary.has_value());
    const auto select = parseUDSAction(R"({"kind": "selectMemoryBlock", "what": {"id": "10"}})"_j);
    EXPECT_EQ(select->kind, UDSActionKind::selectMemoryBlock);
    EXPECT_EQ(select->id, 0x10u);
    EXPECT_EQ(parseUDSAction(R"({"kind": "eraseMemoryBlock", "what": {"id": 7}})"_j)->kind,
              UDSActionKind::eraseMemoryBlock);
    // Memory-block ids fail with a message about an "unsigned integer", unlike the arbitration
    // fields.
    EXPECT_EQ(errorOf([] { parseUDSAction(R"({"kind": "selectMemoryBlock", "what": {"id": null}})"_j); }),
              "expected unsigned integer or hex string");
    // A kind that is neither a string nor null is refused by nlohmann::json's string conversion
    // rather than ignored.
    EXPECT_EQ(errorOf([] { parseUDSAction(R"({"kind": 1})"_j); }),
              "[json.exception.type_error.302] type must be string, but is number");

    // Of four startup entries only two become actions, and the selectMemoryBlock entry ends up
    // last, so dropped entries leave no gaps.
    const UDSSession session = parseUDSSession(udsDocument(R"({"startupActions": [
        {"kind": "eraseMemoryBlock"}, {"kind": "setArbitration"}, 5, {"kind": "selectMemoryBlock", "what": {"id": 1}}]})"));
    ASSERT_EQ(session.startupActions.size(), 2u);
    EXPECT_EQ(session.startupActions[1].id, 1u);
}

// Delay limits are 600000 ms, and -1 reports the same limit message as 600001. A memory size above
// 64 MiB and a size of -1 both report the size limit. Replay counts must be numbers; a
// responseReplay count of 0 is refused, while a replay count of 0 is dropped. A customServices
// entry with a null delay fails even without a request. dtcFormatIdentifier refuses floats,
// booleans and trailing characters such as "1z", which the mask string accepts.
TEST(UDSDocument, RefusedDocuments) {
    // Each document is checked on its own, and each failure prints its document. The messages show
    // which fields are read with at(), which makes them required (the "uds" object, the "id" of an
    // identifier, the "mtu" of a memory block). They also show which are read with value(), where
    // the member may be missing but the entry must be an object.
    expectRefusals([](const json& document) { parseUDSSession(document); }, {
        {R"({"kind": "uds"})", "[json.exception.out_of_range.403] key 'uds' not found"},
        {R"({"uds": {}})", "[json.exception.out_of_range.403] key 'arbitrationInfo' not found"},
        {R"({"uds": 5})", "[json.exception.type_error.304] cannot use at() with number"},
        {R"({"uds": {"arbitration": {"reply": 1}}})", "[json.exception.out_of_range.403] key 'request' not found"},
        {R"({"uds": {"arbitration": {"request": 1}}})", "[json.exception.out_of_range.403] key 'reply' not found"},
        {R"({"uds": {"arbitration": {"request": 1.5, "reply": 1}}})", "expected integer or hex string"},
        {R"({"uds": {"arbitration": {"request": "7G0", "reply": 1}}})", "invalid integer: 7G0"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2, "extendedRequest": "zz"}}})", "stoi"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "p2ServerMax": "fast"}})", "stod"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "pendingIntervalMs": null}})",
         "expected integer or hex string"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "identifiers": [5]}})",
         "[json.exception.type_error.304] cannot use at() with number"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "identifiers": [{"name": "x"}]}})",
         "[json.exception.out_of_range.403] key 'id' not found"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "identifiers": [{"id": 1, "content": 5}]}})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "identifiers": [{"id": 1, "bytes": "0x1"}]}})",
         "hex byte string has odd length"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "identifiers": [{"id": 1, "delayMs": 600001}]}})",
         "identifier delayMs must not exceed 600000 ms"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "identifiers": [{"id": 1, "delayMs": -1}]}})",
         "identifier delayMs must not exceed 600000 ms"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "routines": [5]}})",
         "[json.exception.type_error.306] cannot use value() with number"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "routines": [{"id": null}]}})",
         "expected integer or hex string"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "routines": [{"ignoreOptionRecord": 1}]}})",
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "routines": [{"responses": [{"delay": 700000}]}]}})",
         "routine response delay must not exceed 600000 ms"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "securityLevels": [{"delay": 600001}]}})",
         "security level delay must not exceed 600000 ms"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "securityLevels": [{"keyTimeoutMs": null}]}})",
         "expected integer or hex string"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "securityLevels": [{"seedKeyPairs": {"seed": "01", "key": "02"}}]}})",
         "[json.exception.type_error.306] cannot use value() with string"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "memoryLayout": [{"address": 0, "size": 16}]}})",
         "[json.exception.out_of_range.403] key 'mtu' not found"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "memoryLayout": [7]}})",
         "[json.exception.type_error.306] cannot use value() with number"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "memoryLayout": [{"address": 0, "size": "4000001", "mtu": 1}]}})",
         "memory block size must not exceed 67108864 bytes (64 MiB)"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "memoryLayout": [{"address": 0, "size": -1, "mtu": 1}]}})",
         "memory block size must not exceed 67108864 bytes (64 MiB)"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "memoryLayout": [{"address": 0, "size": 1, "mtu": 1, "skipEraseCheck": "yes"}]}})",
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "customServices": [{"delay": null}]}})",
         "expected integer or hex string"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "customServices": [3]}})",
         "[json.exception.type_error.306] cannot use value() with number"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "customServices": [{"matchType": 1}]}})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "customServices": [{"request": "22", "delay": 600001}]}})",
         "custom service delay must not exceed 600000 ms"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "customServices": [{"request": "22", "responses": [{"response": "01", "delay": 900000}]}]}})",
         "custom service response delay must not exceed 600000 ms"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "customServices": [{"request": "22", "replay": [{"response": "01", "count": "2"}]}]}})",
         "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "customServices": [{"request": "22", "replay": [{"response": "01", "count": 1}], "replayLoop": 1}]}})",
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "customServices": [{"responseReplay": [{"count": 0}]}]}})",
         "responseReplay count must be positive"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "tessaro": {"enabled": "no"}}})",
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "dtcs": [{"status": [8]}]}})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "dtcFormatIdentifier": "0x100"}})",
         "dtcFormatIdentifier must fit one byte"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "dtcFormatIdentifier": 256}})",
         "dtcFormatIdentifier must fit one byte"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "dtcFormatIdentifier": "1z"}})",
         "dtcFormatIdentifier must fit one byte"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "dtcFormatIdentifier": 1.0}})",
         "dtcFormatIdentifier must be a byte integer or hex string"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "dtcFormatIdentifier": true}})",
         "dtcFormatIdentifier must be a byte integer or hex string"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "dtcStatusAvailabilityMask": "0x1FF"}})",
         "dtcStatusAvailabilityMask must fit one byte"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "dtcStatusAvailabilityMask": 1e300}})",
         "dtcStatusAvailabilityMask must fit one byte"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "dtcStatusAvailabilityMask": null}})",
         "[json.exception.type_error.302] type must be number, but is null"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "startupActions": [{"kind": "setArbitration", "what": {"request": null}}]}})",
         "expected integer or hex string"},
        {R"({"uds": {"arbitration": {"request": 1, "reply": 2}, "dtcsClearingDelay": "x"}})", "stod"},
    });
}

}  // namespace
}  // namespace karv
