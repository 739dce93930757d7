/*
 * Tests turning a single-ECU document into a vehicle document and building inline UDS, KWP2000 and
 * OBD-II entries. vehicleFromMaybeSingleEcuSpec recognises a single ECU by its "kind" and wraps it
 * as the only element of "ecus". It lifts the name, an object "bus" and the first VIN found to the
 * vehicle, and it returns any other document unchanged. The inline builders add an "arbitration"
 * or "arbitrationInfo" block, either with default identifiers or copied from the entry's own
 * fields.
 */
#include "spec/InlineEcuDocuments.h"

#include <gtest/gtest.h>

#include "tests/spec/SpecTestSupport.h"

namespace karv {
namespace {

using namespace test;

TEST(SingleEcuDocument, WrappedIntoVehicle) {
    const json vehicle = vehicleFromMaybeSingleEcuSpec(R"({
        "kind": "uds", "bus": {"transportProfile": "isotp_fd"}, "kline": {"bus": "k"},
        "emulation": {"minimumConsecutiveFrameSpacingUs": 5},
        "uds": {"vin": "WVW123"}, "obd2": {"vin": "OTHER"}})"_j, "engine");
    // With no name in the entry, the vehicle is called "Single ECU" and the ECU takes the fallback
    // name "engine". A "protocol" equal to the kind is added, while every other member is kept as
    // it is.
    EXPECT_EQ(vehicle, R"({
        "name": "Single ECU", "bus": {"transportProfile": "isotp_fd"}, "vin": "WVW123",
        "ecus": [{"kind": "uds", "protocol": "uds", "name": "engine", "bus": {"transportProfile": "isotp_fd"},
                  "kline": {"bus": "k"}, "emulation": {"minimumConsecutiveFrameSpacingUs": 5},
                  "uds": {"vin": "WVW123"}, "obd2": {"vin": "OTHER"}}]})"_j);

    const json named = vehicleFromMaybeSingleEcuSpec(R"({"protocol": "kwp", "name": "ABS", "bus": 5})"_j, "x");
    EXPECT_EQ(named["name"], "ABS");
    EXPECT_EQ(named["ecus"][0]["name"], "ABS");
    // A "bus" that is not an object becomes an empty object on the vehicle, and the ECU's own name
    // names the vehicle too.
    EXPECT_EQ(named["bus"], json::object());
    EXPECT_FALSE(named.contains("vin"));

    const json empty = vehicleFromMaybeSingleEcuSpec(R"({"kind": "obd2", "name": ""})"_j, "x");
    // An empty name is kept as it is rather than replaced by a fallback.
    EXPECT_EQ(empty["name"], "");
    EXPECT_EQ(empty["ecus"][0]["name"], "");

    // "kind" wins for recognition; the entry keeps its own "protocol".
    const json mixed = vehicleFromMaybeSingleEcuSpec(R"({"kind": "uds", "protocol": "kwp"})"_j, "");
    EXPECT_EQ(mixed["ecus"][0]["protocol"], "kwp");
    // An empty fallback name gives the ECU the name "ECU".
    EXPECT_EQ(mixed["ecus"][0]["name"], "ECU");

    // An empty "vin" ends the search.
    EXPECT_FALSE(vehicleFromMaybeSingleEcuSpec(R"({"kind": "uds", "uds": {"vin": ""}, "obd2": {"vin": "V"}})"_j, "e")
                     .contains("vin"));
    // A VIN that is not text is skipped and the search moves on to the obd2 VIN, whereas empty
    // text stops the search.
    EXPECT_EQ(vehicleFromMaybeSingleEcuSpec(R"({"kind": "uds", "uds": {"vin": 5}, "obd2": {"vin": "V"}})"_j, "e")["vin"],
              "V");
}

TEST(SingleEcuDocument, OtherDocumentsUnchangedOrRefused) {
    const json vehicle = R"({"ecus": [], "kind": "uds"})"_j;
    // Documents that already have "ecus", or whose kind is not recognised, come back unchanged.
    EXPECT_EQ(vehicleFromMaybeSingleEcuSpec(vehicle, "x"), vehicle);
    const json can = R"({"kind": "can"})"_j;
    EXPECT_EQ(vehicleFromMaybeSingleEcuSpec(can, "x"), can);
    EXPECT_EQ(errorOf([] { vehicleFromMaybeSingleEcuSpec(json::array(), "x"); }),
              "[json.exception.type_error.306] cannot use value() with array");
    EXPECT_EQ(errorOf([] { vehicleFromMaybeSingleEcuSpec(R"({"kind": "uds", "name": 5})"_j, "x"); }),
              "[json.exception.type_error.302] type must be string, but is number");
}

TEST(InlineEcuEntry, DefaultAndCopiedArbitration) {
    // With no arbitration given, the UDS defaults are request 2016 and reply 2024, with empty
    // auxiliary lists and null extended identifiers.
    EXPECT_EQ(inlineUDSSpec(R"({"name": "Engine", "uds": {"p2ServerMax": 1}})"_j), R"({
        "kind": "uds", "name": "Engine",
        "uds": {"p2ServerMax": 1, "arbitration": {"request": 2016, "reply": 2024, "auxiliary": [],
                "extendedRequest": null, "extendedReply": null, "auxiliaryRequestExtensions": []}}})"_j);

    // The top-level arbitration keys requestId, replyId and auxiliaryIds are renamed, and their
    // values are copied without parsing, so "0x7E1" remains text. The "role" field supplies the
    // name.
    const json uds = inlineUDSSpec(R"({"role": "Gateway", "arbitration": {"requestId": "0x7E1", "replyId": "0x7E9",
        "auxiliaryIds": [2015], "extendedRequest": 16}})"_j);
    EXPECT_EQ(uds["name"], "Gateway");
    EXPECT_EQ(uds["uds"]["arbitration"]["request"], "0x7E1");
    EXPECT_EQ(uds["uds"]["arbitration"]["reply"], "0x7E9");
    EXPECT_EQ(uds["uds"]["arbitration"]["auxiliary"], json::array({2015}));
    EXPECT_EQ(uds["uds"]["arbitration"]["extendedRequest"], 16);
    // An existing arbitrationInfo in the uds block stops the default arbitration from being added.
    EXPECT_FALSE(inlineUDSSpec(R"({"uds": {"arbitrationInfo": {}}})"_j)["uds"].contains("arbitration"));

    const json kwp = inlineKWPSpec(R"({"arbitration": {"request": 1792, "requestId": 1793}})"_j);
    EXPECT_EQ(kwp["name"], "ECU");
    // When both are present, "request" takes precedence over "requestId". The reply falls back to
    // 0x208 whatever the request is.
    EXPECT_EQ(kwp["kwp"]["arbitration"]["request"], 1792);
    EXPECT_EQ(kwp["kwp"]["arbitration"]["reply"], 0x208);
    // For KWP an arbitrationInfo does not stop the default, so the request becomes 0x200.
    EXPECT_EQ(inlineKWPSpec(R"({"kwp": {"arbitrationInfo": {}}})"_j)["kwp"]["arbitration"]["request"], 0x200);

    const json obd = inlineOBD2Spec(R"({"obd2": {"arbitration": {}}})"_j, "VIN1");
    // OBD-II gets an arbitrationInfo block even when the entry already has an "arbitration".
    EXPECT_EQ(obd["obd2"]["arbitrationInfo"]["request"], 0x7E0);
    // The VIN passed in is used unless the entry has its own, and an empty one adds nothing.
    EXPECT_EQ(obd["obd2"]["vin"], "VIN1");
    EXPECT_EQ(inlineOBD2Spec(R"({"obd2": {"vin": "OWN"}})"_j, "VIN1")["obd2"]["vin"], "OWN");
    EXPECT_FALSE(inlineOBD2Spec(R"({})"_j, "")["obd2"].contains("vin"));

    // A null uds block becomes an object holding only the arbitration.
    EXPECT_EQ(inlineUDSSpec(R"({"uds": null})"_j)["uds"].size(), 1u);
    EXPECT_EQ(errorOf([] { inlineUDSSpec(R"({"uds": 5})"_j); }),
              "[json.exception.type_error.305] cannot use operator[] with a string argument with number");
    EXPECT_EQ(errorOf([] { inlineKWPSpec(R"({"arbitration": 5})"_j); }),
              "[json.exception.type_error.306] cannot use value() with number");
}

}  // namespace
}  // namespace karv
