/*
 * Checks how parseOBD2Session reads the "obd2" object of an ECU document into an OBD2Session. It
 * also covers how parsePidArray builds a PIDMap of simple, dynamic and sequence values, and how
 * markFunctionalMultiframeResponder uses a set shared across sessions. The tests compare parsed
 * fields and exact exception text: defaults, duplicate PID ids, the VIN stored as informational id
 * 0x02, trouble code lists derived from status flags, and the documents that are refused.
 */
#include "spec/OBD2Document.h"

#include <gtest/gtest.h>

#include "tests/spec/SpecTestSupport.h"

namespace karv {
namespace {

using namespace test;

// An OBD-II document whose "obd2" object is `members` plus a minimal
// arbitration and one frame.
json obd2Document(const char* members) {
    // Unlike the KWP parser, this one reads only "arbitrationInfo" and refuses a document with no
    // frame, so the helper supplies both.
    return ecuDocument("obd2", members, R"({"arbitrationInfo": {"request": "7E0", "reply": "7E8"}, "frames": [{}]})"_j);
}

TEST(OBD2Document, ArbitrationFramesAndVin) {
    // Strings are read as hex and numbers as decimal, so reply 2024 is 0x7E8. A lone auxiliary
    // string acts as a one-item list, and the extension 256 keeps only its low byte 0x00.
    const OBD2Session session = parseOBD2Session(R"({"obd2": {
        "arbitrationInfo": {"request": "7E0", "reply": 2024, "auxiliary": "7DF", "extendedRequest": 1,
                            "auxiliaryRequestExtensions": [256, "F1"]},
        "vin": " WVW ZZZ\t1K ",
        "frames": [{"pids": [{"id": 12, "simple": "0BB8"}, {"id": "0C", "simple": "00"}, {"id": 268, "simple": "11"}]},
                   {}],
        "informational": [{"id": 10, "simple": "01"}]}})"_j);
    EXPECT_EQ(session.requestId, 0x7E0u);
    EXPECT_EQ(session.replyId, 0x7E8u);
    EXPECT_EQ(session.auxiliaryIds, std::vector<uint32_t>{0x7DF});
    EXPECT_EQ(session.extendedRequest, 1);
    EXPECT_EQ(session.auxiliaryRequestExtensions, (Bytes{0x00, 0xF1}));
    ASSERT_EQ(session.frames.size(), 2u);
    // PID ids key on their low byte: "0C" and 268 (0x10C) both collide with 12, and the first
    // entry wins.
    ASSERT_EQ(session.frames[0].pids.size(), 1u);
    EXPECT_EQ(session.frames[0].pids.at(0x0C).simple, (Bytes{0x0B, 0xB8}));
    EXPECT_TRUE(session.frames[1].pids.empty());
    // The VIN has its spaces and tabs removed and becomes informational id 0x02: 0x01 followed by
    // its characters, next to the explicit id 10 entry.
    EXPECT_EQ(session.informational.at(0x02).simple, (Bytes{0x01, 'W', 'V', 'W', 'Z', 'Z', 'Z', '1', 'K'}));
    EXPECT_EQ(session.informational.at(0x0A).simple, Bytes{0x01});
    EXPECT_TRUE(session.multiframeSuppressedIds.empty());
    EXPECT_EQ(session.transportProfile, TransportProfile::isotp);

    // An explicit informational id 2 entry wins over the VIN, and an empty VIN adds no id 2 entry
    // at all.
    const OBD2Session configured = parseOBD2Session(obd2Document(R"({"vin": "ABC", "informational": [{"id": 2, "simple": "0142"}]})"));
    EXPECT_EQ(configured.informational.at(0x02).simple, (Bytes{0x01, 0x42}));
    EXPECT_EQ(parseOBD2Session(obd2Document(R"({"vin": ""})")).informational.count(2), 0u);
}

TEST(OBD2Document, PidKinds) {
    const PIDMap map = parsePidArray(R"([
        {"id": 1, "simple": "01", "dynamic": {"function": "sine"}},
        {"id": 2, "dynamic": {"function": "curve", "min": "1", "max": 5, "period": 2, "offset": 0.5,
                              "interpolation": "linear", "loop": {"startTime": 0.25, "endTime": "0.75", "mode": "alternating"},
                              "nodes": [{"time": 2, "value": 20}, {"time": 1, "value": 10}, 7],
                              "encoding": {"type": "uint16", "scale": 0.25, "offset": -40}}},
        {"id": 3, "dynamic": 5},
        {"id": 4, "sequence": {"repeat": "once", "responses": ["01", "02"]}},
        {"id": 5, "sequence": ["01", "02"]},
        {"id": 6, "sequence": null},
        {"id": 7, "dynamic": {"encoding": 5, "loop": []}}
    ])"_j);
    // When an entry has both "simple" and "dynamic", the simple value is used.
    EXPECT_EQ(map.at(1).kind, PIDValue::Kind::Simple);
    EXPECT_EQ(map.at(1).simple, Bytes{1});

    const PIDValue& curve = map.at(2);
    EXPECT_EQ(curve.kind, PIDValue::Kind::Dynamic);
    EXPECT_EQ(curve.dynamic.function, "curve");
    // Strings such as "1" here and "0.75" below are read as decimal numbers.
    EXPECT_DOUBLE_EQ(curve.dynamic.min, 1);
    EXPECT_DOUBLE_EQ(curve.dynamic.max, 5);
    EXPECT_DOUBLE_EQ(curve.dynamic.period, 2);
    EXPECT_DOUBLE_EQ(curve.dynamic.offset, 0.5);
    EXPECT_EQ(curve.dynamic.interpolation, "linear");
    EXPECT_DOUBLE_EQ(curve.dynamic.startTime, 0.25);
    EXPECT_DOUBLE_EQ(curve.dynamic.endTime, 0.75);
    EXPECT_EQ(curve.dynamic.mode, "alternating");
    // The bare 7 becomes a node at time 0, and the nodes are sorted by time. They run 0, 1, 2, so
    // values 10 and 20 come last.
    ASSERT_EQ(curve.dynamic.nodes.size(), 3u);
    EXPECT_DOUBLE_EQ(curve.dynamic.nodes[0].time, 0);
    EXPECT_DOUBLE_EQ(curve.dynamic.nodes[1].value, 10);
    EXPECT_DOUBLE_EQ(curve.dynamic.nodes[2].value, 20);
    EXPECT_EQ(curve.encodingType, "uint16");
    EXPECT_DOUBLE_EQ(curve.encodingScale, 0.25);
    EXPECT_DOUBLE_EQ(curve.encodingOffset, -40);

    // A "dynamic" value that is not an object gives an empty simple value.
    EXPECT_EQ(map.at(3).kind, PIDValue::Kind::Simple);
    EXPECT_TRUE(map.at(3).simple.empty());
    EXPECT_EQ(map.at(4).kind, PIDValue::Kind::Sequence);
    // A sequence loops unless repeat is "once". A plain array loops, and null gives an empty
    // sequence.
    EXPECT_FALSE(map.at(4).loop);
    EXPECT_EQ(map.at(4).responses, (std::vector<Bytes>{{1}, {2}}));
    EXPECT_TRUE(map.at(5).loop);
    EXPECT_EQ(map.at(5).responses.size(), 2u);
    EXPECT_EQ(map.at(6).kind, PIDValue::Kind::Sequence);
    EXPECT_TRUE(map.at(6).responses.empty());
    // An encoding that is not an object, and a loop that is an array, leave the defaults uint8 and
    // end time 1.0.
    EXPECT_EQ(map.at(7).encodingType, "uint8");
    EXPECT_DOUBLE_EQ(map.at(7).dynamic.endTime, 1.0);
    EXPECT_TRUE(parsePidArray(json::object()).empty());
}

TEST(OBD2Document, TroubleCodeLists) {
    const OBD2Session derived = parseOBD2Session(obd2Document(R"({"dtcs": [
        {"bytes": "0101", "status": ["confirmedDTC", "pendingDTC"]},
        {"bytes": "0202", "status": ["confirmedDTC"]},
        {"bytes": "0303", "status": ["pendingDTC"]},
        {"bytes": "0404", "status": ["testFailed"]}]})"));
    // pendingDTC is 0x04 and confirmedDTC 0x08. Confirmed codes are stored, pending ones are
    // pending, and a code with both flags is also permanent. testFailed alone lands in no list.
    EXPECT_EQ(derived.storedDtcs, (std::vector<DTC>{{{1, 1}, 0x0C}, {{2, 2}, 0x08}}));
    EXPECT_EQ(derived.pendingDtcs, (std::vector<DTC>{{{1, 1}, 0x0C}, {{3, 3}, 0x04}}));
    EXPECT_EQ(derived.permanentDtcs, (std::vector<DTC>{{{1, 1}, 0x0C}}));

    // An explicit permanentDtcs list replaces the derived one, even when it is empty.
    const OBD2Session explicitList = parseOBD2Session(obd2Document(R"({"permanentDtcs": [],
        "dtcs": [{"bytes": "0101", "status": ["confirmedDTC", "pendingDTC"]}]})"));
    EXPECT_TRUE(explicitList.permanentDtcs.empty());
    EXPECT_EQ(parseOBD2Session(obd2Document(R"({"permanentDtcs": [{"bytes": "0505"}]})")).permanentDtcs.size(), 1u);
}

TEST(OBD2Document, FunctionalMultiframeResponder) {
    std::set<uint32_t> seen;
    OBD2Session first = parseOBD2Session(obd2Document(R"({"arbitrationInfo": {"request": 1, "reply": 2, "auxiliary": [2015]}})"));
    OBD2Session second = parseOBD2Session(obd2Document(R"({"arbitrationInfo": {"request": 3, "reply": 4, "auxiliary": [2015]}})"));
    OBD2Session twice = parseOBD2Session(obd2Document(R"({"arbitrationInfo": {"request": 5, "reply": 6, "auxiliary": ["7E5", "7E5"]}})"));
    // The set is shared across calls, so call order decides who answers multiframe on a shared
    // auxiliary id. The first session to claim 0x7DF keeps it, and later ones suppress it.
    markFunctionalMultiframeResponder(first, seen);
    markFunctionalMultiframeResponder(second, seen);
    markFunctionalMultiframeResponder(twice, seen);
    EXPECT_TRUE(first.multiframeSuppressedIds.empty());
    EXPECT_EQ(second.multiframeSuppressedIds, std::vector<uint32_t>{0x7DF});
    // A session that lists the same id twice suppresses its own second copy, and the id appears
    // once.
    EXPECT_EQ(twice.multiframeSuppressedIds, std::vector<uint32_t>{0x7E5});
}

TEST(OBD2Document, RefusedDocuments) {
    // A "frames" value that is an object counts as having no frame, while a non-object entry
    // inside the array is a type error. Hex strings must have even length.
    expectRefusals([](const json& document) { parseOBD2Session(document); }, {
        {R"({"kind": "obd2"})", "[json.exception.out_of_range.403] key 'obd2' not found"},
        {R"({"obd2": {}})", "[json.exception.out_of_range.403] key 'arbitrationInfo' not found"},
        {R"({"obd2": {"arbitration": {"request": 1, "reply": 2}}})",
         "[json.exception.out_of_range.403] key 'arbitrationInfo' not found"},
        {R"({"obd2": {"arbitrationInfo": 5}})", "[json.exception.type_error.304] cannot use at() with number"},
        {R"({"obd2": {"arbitrationInfo": {"reply": 2}}})", "[json.exception.out_of_range.403] key 'request' not found"},
        {R"({"obd2": {"arbitrationInfo": {"request": 1, "reply": 2}}})", "OBD2 ECU needs at least one frame"},
        {R"({"obd2": {"arbitrationInfo": {"request": 1, "reply": 2}, "frames": []}})", "OBD2 ECU needs at least one frame"},
        {R"({"obd2": {"arbitrationInfo": {"request": 1, "reply": 2}, "frames": {"pids": []}}})",
         "OBD2 ECU needs at least one frame"},
        {R"({"obd2": {"arbitrationInfo": {"request": 1, "reply": 2}, "frames": [5]}})",
         "[json.exception.type_error.306] cannot use value() with number"},
        {R"({"obd2": {"arbitrationInfo": {"request": 1, "reply": 2}, "frames": [{"pids": [{"simple": "01"}]}]}})",
         "[json.exception.out_of_range.403] key 'id' not found"},
        {R"({"obd2": {"arbitrationInfo": {"request": 1, "reply": 2}, "frames": [{"pids": [12]}]}})",
         "[json.exception.type_error.304] cannot use at() with number"},
        {R"({"obd2": {"arbitrationInfo": {"request": 1, "reply": 2}, "frames": [{}], "vin": 5}})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"obd2": {"arbitrationInfo": {"request": 1, "reply": 2}, "frames": [{"pids": [{"id": 1, "simple": "0"}]}]}})",
         "hex byte string has odd length"},
        {R"({"obd2": {"arbitrationInfo": {"request": 1, "reply": 2}, "frames": [{}], "dtcs": [{"status": [1]}]}})",
         "[json.exception.type_error.302] type must be string, but is number"},
    });
}

}  // namespace
}  // namespace karv
