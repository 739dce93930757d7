// The ECU specification generators: request entries, native and custom
// services, items, memory layout, UDS/KWP2000/OBD-II models, grouping, bundle
// assembly and validation.
#include <gtest/gtest.h>

#include "BuslogTestSupport.h"
#include "buslog-import/CustomServices.h"
#include "buslog-import/ExportModels.h"
#include "buslog-import/GeneratedBundle.h"
#include "buslog-import/SecurityPairs.h"

using namespace karv::canlog;
using karv::canlog::testing::message;
using json = nlohmann::json;

namespace {

// Parses literals with the same parser the import uses for request keys, so a malformed literal
// throws std::invalid_argument instead of quietly building wrong bytes.
Bytes hex(const std::string& text) { return parseRequestHex(text); }

// Each request text maps to its answers parsed into bytes. The key is plainHexText of both ids
// joined by a dash, and the defaults describe the 0x7E0/0x7E8 pair with the "uds" hint.
ConversationCandidate candidateWith(std::map<std::string, std::vector<std::string>> requests,
                                    uint32_t requestId = 0x7E0, uint32_t responseId = 0x7E8,
                                    std::string hint = "uds") {
    ConversationCandidate c;
    c.requestId = requestId;
    c.responseId = responseId;
    c.protocolHint = std::move(hint);
    c.key = plainHexText(requestId) + "-" + plainHexText(responseId);
    for (auto& [text, answers] : requests) {
        // Indexing creates the entry even when the answer list is empty, so a request recorded
        // without any answer still appears in the candidate, as several cases below need.
        auto& list = c.requests[text];
        for (const auto& a : answers) list.push_back(hex(a));
    }
    return c;
}

// Turns each VIN character into its byte value as hex text, so a VIN can be spliced into a
// recorded answer such as "62 F1 90 " + vinHex(kVin).
std::string vinHex(const std::string& vin) { return bytesToHex(Bytes(vin.begin(), vin.end())); }

// The 17-character VIN the models are expected to pull out of recorded identifier answers in place
// of the placeholder they are given.
const std::string kVin = "WKVZZZ1KZPW123456";

}  // namespace

TEST(RequestEntries, OrderParsingAndFinalResponses) {
    // The whitespace-only request is dropped, and the rest come out in request-text order: "10
    // 03", "22 F1", "22 F1 90", "3E 00".
    const auto c = candidateWith({{"3E 00", {}}, {"10 03", {}}, {"22 F1 90", {}}, {"22 F1", {}}, {"  ", {}}});
    std::vector<std::string> order;
    for (const auto& e : requestEntries(c)) order.push_back(e.requestHex);
    EXPECT_EQ(order, (std::vector<std::string>{"10 03", "22 F1", "22 F1 90", "3E 00"}));
    // Parsing ignores tabs, line feeds and outer spaces, accepts lower-case digits and, as the
    // next case shows, an optional 0x or 0X prefix per byte.
    EXPECT_EQ(parseRequestHex("\t22 f1\n90 "), (Bytes{0x22, 0xF1, 0x90}));
    EXPECT_EQ(parseRequestHex("0x22 0X01"), (Bytes{0x22, 0x01}));
    EXPECT_THROW(parseRequestHex("22 G1"), std::invalid_argument);
    const std::vector<Bytes> answers = {hex("7F 22 78"), hex("62 F1 90 41"), hex("7F 22 31"), hex("7F 22")};
    // Only the negative answer to service 0x22 with code 0x78 is removed; "7F 22 31" and the
    // truncated "7F 22" stay as final answers, in recorded order.
    EXPECT_EQ(finalResponsesFor(0x22, answers), (std::vector<Bytes>{hex("62 F1 90 41"), hex("7F 22 31"), hex("7F 22")}));
    // None of these answers is a negative answer naming service 0x2E, so all four are kept.
    EXPECT_EQ(finalResponsesFor(0x2E, answers).size(), 4u);
    // The predicate accepts everything, yet both calls are false: a list holding only the pending
    // answer, or no answer at all, has no final answer to match.
    EXPECT_FALSE(finalResponsesAreAllMatching(0x22, {hex("7F 22 78")}, [](const Bytes&) { return true; }));
    EXPECT_FALSE(finalResponsesAreAllMatching(0x22, {}, [](const Bytes&) { return true; }));
    // Duplicates go while each first occurrence keeps its place, and the empty payload is
    // deduplicated like any other.
    EXPECT_EQ(uniquePayloads({{1}, {2}, {1}, {3}, {2}, {}, {}}), (std::vector<Bytes>{{1}, {2}, {3}, {}}));
    EXPECT_EQ(bytesToHex({}), "");
    EXPECT_EQ(bytesToHex({0x0A}), "0A");
}

TEST(RequestEntries, HexForms) {
    const std::vector<std::tuple<uint32_t, size_t, std::string>> cases = {
        {0, 0, "0x0"}, {0, 2, "0x00"}, {0x7E0, 0, "0x7E0"}, {0x1A, 4, "0x001A"}, {0x7E8, 2, "0x7E8"}, {0xFF, 1, "0xFF"}};
    // The width is a minimum count of upper-case hex digits, never a truncation: 0x7E8 at width 2
    // stays "0x7E8", and 0 at width 0 still prints one digit.
    for (const auto& [value, width, text] : cases) EXPECT_EQ(formatJsonHex(value, width), text);
    // The 64-bit form keeps all ten digits of 0x123456789A.
    EXPECT_EQ(formatJsonHex64(0x123456789AULL, 8), "0x123456789A");
    ConversationCandidate c;
    // A candidate without auxiliary request ids still yields an empty JSON array.
    EXPECT_EQ(auxiliaryIdsJson(c), json::array());
    c.auxiliaryRequestIds = {0x7DF};
    EXPECT_EQ(auxiliaryIdsJson(c), json::array({"0x7DF"}));
}

TEST(NativeServices, Table) {
    struct Case {
        std::string request;
        std::vector<std::string> answers;
        std::string protocol;
        bool native;
    };
    // Each row gives a request, its recorded answers, a protocol hint and whether the engine
    // answers it itself. The hint alone can decide: a bare "3E" answered "7E 00" is native for uds
    // but not kwp, and "11 01" refused with "7F 11 12" is native only for kwp.
    const std::vector<Case> cases = {
        {"3E 00", {"7E 00"}, "uds", true},
        {"3E 80", {"7E 80"}, "uds", false},
        {"3E 30", {"7E 30"}, "uds", true},
        {"3E", {"7E 00"}, "uds", true},
        {"3E", {"7E 00"}, "kwp", false},
        {"3E", {"7E"}, "kwp", true},
        {"11 01", {"51 01"}, "uds", true},
        {"11 01", {"51 01"}, "kwp", true},
        {"11 01", {"7F 11 12"}, "uds", false},
        {"11 01", {"7F 11 12"}, "kwp", true},
        {"11 81", {"51 81"}, "uds", false},
        {"11 01", {"7F 11 78"}, "uds", true},
        {"1A 90", {"5A 90 01 02"}, "kwp", false},
        {"18 00 FF 00", {"58 00"}, "kwp", true},
        // An empty fault memory only: recorded codes would be lost.
        {"18 02 FF FF", {"58 01 07 15 29"}, "kwp", false},
        {"13", {"53 00 12"}, "kwp", false},
        {"21 01", {"7F 21 78"}, "kwp", false},
        {"36 01", {"7F 36 71"}, "kwp", true},
        {"22 F1 90", {}, "uds", false},
    };
    // The request and hint go into the failure message so a failing row can be told apart.
    for (const Case& c : cases) {
        std::vector<Bytes> answers;
        for (const auto& a : c.answers) answers.push_back(hex(a));
        EXPECT_EQ(isNativelyHandledService(c.request, answers, c.protocol), c.native) << c.request << " " << c.protocol;
    }
}

TEST(CustomServices, EntriesReplaysAndTransferData) {
    // Accepted UDS transfer blocks 36 01 and 36 02, a refused block 36 03, a read first answered
    // response-pending, one with only a pending answer, a request never answered, the native
    // tester-present and a session request passed as handled.
    const auto c = candidateWith({{"22 F1 8C", {"62 F1 8C 01", "62 F1 8C 01", "62 F1 8C 02", "62 F1 8C 01"}},
                                  {"22 F1 87", {"62 F1 87 09", "62 F1 87 09"}},
                                  {"3E 00", {"7E 00"}},
                                  {"36 01 AA BB", {"76 01"}},
                                  {"36 02 CC", {"76 02"}},
                                  {"36 03 DD", {"7F 36 71"}},
                                  {"22 01 00", {"7F 22 78", "62 01 00 05"}},
                                  {"22 02 00", {"7F 22 78"}},
                                  {"31 01 00 01", {}},
                                  {"10 03", {"50 03"}}});
    // "10 03" is passed as already handled, "3E 00" is native and "31 01 00 01" has no answer, so
    // none of them is exported. The expected order is accepted transfer blocks, then reads in
    // request order, then the refused block.
    const json uds = customServicesJson(c, {"10 03"}, "uds");
    std::vector<std::string> requests;
    for (const auto& s : uds) requests.push_back(s["request"]);
    EXPECT_EQ(requests, (std::vector<std::string>{"36 01", "36 02", "22 01 00", "22 02 00", "22 F1 87", "22 F1 8C",
                                                  "36 03 DD"}));
    // An accepted UDS transfer block is cut down to service and block counter, named by the
    // counter and matched as a prefix, so any data under that counter gets the recorded "76 01".
    EXPECT_EQ(uds[0], (json{{"name", "TransferData_01"}, {"request", "36 01"}, {"matchType", "prefix"}, {"delay", 0},
                            {"response", "76 01"}}));
    // The response-pending answer is not replayed.
    EXPECT_EQ(uds[2]["response"], "62 01 00 05");
    EXPECT_FALSE(uds[2].contains("replay"));
    // With nothing but the pending answer recorded, that answer itself becomes the response.
    EXPECT_EQ(uds[3]["response"], "7F 22 78");
    // Two equal answers give one plain response with strict matching and no replay list.
    EXPECT_EQ(uds[4], (json{{"name", "Service_22_F1_87"}, {"request", "22 F1 87"}, {"matchType", "strict"},
                            {"delay", 0}, {"response", "62 F1 87 09"}}));
    // Differing answers replay in the order they came, a run of equal ones as one step.
    EXPECT_EQ(uds[5]["replay"], json::parse(R"([{"count":2,"response":"62 F1 8C 01"},{"count":1,"response":"62 F1 8C 02"},
                                                {"count":1,"response":"62 F1 8C 01"}])"));
    EXPECT_EQ(uds[5]["replayLoop"], true);
    EXPECT_TRUE(uds[5]["delay"].is_number_integer());
    const json kwp = customServicesJson(c, {}, "kwp");
    // For KWP2000, accepted transfer blocks fold into one "TransferData" entry matching the bare
    // service byte as a prefix.
    EXPECT_EQ(kwp[0], (json{{"name", "TransferData"}, {"request", "36"}, {"matchType", "prefix"}, {"delay", 0},
                            {"response", "76"}}));
    for (const auto& s : kwp) EXPECT_NE(s["request"], "36 03 DD");  // native for KWP2000
    // A candidate without requests yields an empty array.
    EXPECT_EQ(customServicesJson(candidateWith({}), {}, "uds"), json::array());
}

TEST(SpecItems, IdentifiersNamesAndDtcs) {
    // One recorded response gives a plain "bytes" field with type "unspecified", and the width
    // does not shorten the id.
    EXPECT_EQ(identifierItem(0xF190, 4, "VIN", {hex("31 32 33")}),
              (json{{"id", "0xF190"}, {"name", "VIN"}, {"type", "unspecified"}, {"bytes", "31 32 33"}}));
    // Two or more responses give a looping sequence instead of "bytes"; with none, the sequence is
    // still present with an empty list.
    EXPECT_EQ(identifierItem(0x5, 2, "x", {hex("01"), hex("02")})["sequence"],
              (json{{"responses", {"01", "02"}}, {"repeat", "loop"}}));
    EXPECT_EQ(identifierItem(0x5, 2, "x", {})["sequence"]["responses"], json::array());
    // An id wider than the four requested digits keeps all of them.
    EXPECT_EQ(identifierItem(0x12345, 4, "x", {})["id"], "0x12345");
    // Only known identifiers get a name; others become "DID_" plus upper-case hex without padding,
    // so 0x0100 gives "DID_100".
    EXPECT_EQ(commonDidName(0xF18F), "DID_F18F");
    EXPECT_EQ(commonDidName(0xF190), "VIN");
    EXPECT_EQ(commonDidName(0x0100), "DID_100");
    EXPECT_EQ(commonDidName(0), "DID_0");
    // Status 0 is reported as the single entry "none", and an empty code as an empty byte string.
    EXPECT_EQ(udsDtcItem({}, 0)["status"], json::array({"none"}));
    EXPECT_EQ(udsDtcItem({}, 0)["bytes"], "");
    // Status 0x09 sets bits 0 and 3, giving testFailed and confirmedDTC; 0xFF sets all eight bits
    // and so gives eight names.
    EXPECT_EQ(udsDtcItem(hex("12 34 56"), 0x09)["status"], json::array({"testFailed", "confirmedDTC"}));
    EXPECT_EQ(udsDtcItem({}, 0xFF)["status"].size(), 8u);
}

TEST(MemoryLayout, UploadFromDownloadTransferAndExit) {
    std::vector<IsoTpMessage> ms;
    ConversationCandidate c = candidateWith({});
    // Records each exchange both as timed ISO-TP messages and in the candidate's request map, so
    // both inputs of the collector describe the same traffic.
    auto exchange = [&](const Bytes& request, const Bytes& answer, double t) {
        ms.push_back(message(0x7E0, 0x7E8, request, t));
        ms.push_back(message(0x7E8, 0x7E0, answer, t + 0.001));
        c.requests[bytesToHex(request)].push_back(answer);
    };
    // Format byte 0x33 means three size bytes and three address bytes: address 01 00 00 = 0x10000,
    // size 00 10 00 = 0x1000. In the answer, 0x20 announces two length bytes 04 02, hence
    // maxBlockLength 0x402.
    exchange(hex("34 00 33 01 00 00 00 10 00"), hex("74 20 04 02"), 0.0);
    for (int i = 1; i <= 4; ++i) {
        // Each block is the service byte, counter i and 0x400 bytes filled with i, so the four
        // blocks carry 4 × 0x400 = 0x1000 data bytes, the requested size.
        Bytes transfer = {0x36, static_cast<uint8_t>(i)};
        transfer.resize(2 + 0x400, static_cast<uint8_t>(i));
        exchange(transfer, {0x76, static_cast<uint8_t>(i)}, i * 0.1);
    }
    exchange(hex("37"), hex("77"), 1.0);
    auto uploads = collectTransferUploads(c, &ms);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].address, 0x10000u);
    EXPECT_EQ(uploads[0].size, 0x1000u);
    EXPECT_TRUE(uploads[0].rangeFromRequest);
    EXPECT_EQ(uploads[0].maxBlockLength, 0x402u);
    EXPECT_EQ(uploads[0].largestChunk, 0x400u);
    EXPECT_EQ(uploads[0].data.size(), 0x1000u);
    // Six request texts: the download, the four transfer blocks and the exit.
    EXPECT_EQ(uploads[0].requestTexts.size(), 6u);
    // The layout copies this path into fileToCompareWith.
    uploads[0].artifactPath = "artifacts/imported-ecu-1-memory-01-upload.bin";
    const auto layout = memoryLayoutFromTransferUploads(uploads);
    // The ECU took the download as it was: the emulated block needs no erase first.
    EXPECT_EQ(layout.layout, json::parse(R"([{"address":"0x00010000","fileToCompareWith":"artifacts/imported-ecu-1-memory-01-upload.bin","id":"0x01","mtu":"0x402","name":"MemoryBlock_01","size":"0x00001000","skipEraseCheck":true}])"));
    EXPECT_EQ(layout.handledRequests.size(), 6u);
    // Without a message list there is nothing to collect.
    EXPECT_TRUE(collectTransferUploads(c, nullptr).empty());
    // KWP2000: one header byte.
    c.protocolHint = "KWP";
    // Here the counter byte counts as data: 4 × (1 + 0x400) = 0x1004 bytes.
    EXPECT_EQ(collectTransferUploads(c, &ms)[0].data.size(), 0x1004u);
    // A download the ECU refused gives a block that keeps the erase check.
    ms[1].payload = hex("7F 34 22");
    c.requests["34 00 33 01 00 00 00 10 00"] = {hex("7F 34 22")};
    const auto refused = collectTransferUploads(c, &ms);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_FALSE(refused[0].accepted);
    EXPECT_FALSE(memoryLayoutFromTransferUploads(refused).layout[0].contains("skipEraseCheck"));
}

TEST(MemoryLayout, InferenceFromRequestsAndTransferTraffic) {
    const auto downloads = requestEntries(candidateWith({{"34 00 22 12 34 00 10", {"74 20 0F FA"}},
                                                         {"34 01 22 12 34 00 10", {"74 20 0F FA"}},
                                                         {"34 00 44 00 00 12 34 00 00 00 10", {"7F 34 31"}}}));
    const auto uds = inferUdsMemoryLayout(downloads);
    ASSERT_EQ(uds.layout.size(), 1u);
    EXPECT_EQ(uds.layout[0]["address"], "0x1234");
    EXPECT_EQ(uds.layout[0]["size"], "0x0010");
    // The mtu comes from the answer's two length bytes 0F FA.
    EXPECT_EQ(uds.layout[0]["mtu"], "0xFFA");
    EXPECT_EQ(uds.layout[0]["skipEraseCheck"], true);
    EXPECT_EQ(uds.handledRequests.size(), 2u);
    const auto traffic = requestEntries(candidateWith({{"36 01 02 03 04 05 06 07 08", {"76"}},
                                                       {"36 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 10", {"76"}},
                                                       {"34 00", {"74 0F FA"}},
                                                       {"37", {"77"}}}));
    const auto t = inferMemoryLayoutFromTransferTraffic(traffic, {});
    ASSERT_EQ(t.layout.size(), 1u);
    EXPECT_EQ(t.layout[0]["size"], "0x00000018");
    EXPECT_EQ(t.layout[0]["mtu"], "0xFFA");
    EXPECT_EQ(t.layout[0]["skipEraseCheck"], true);
    // All four requests count as handled, download and exit included.
    EXPECT_EQ(t.handledRequests.size(), 4u);
    // Transfer data without any accepted download keeps the erase check.
    const auto alone = inferMemoryLayoutFromTransferTraffic(
        requestEntries(candidateWith({{"36 01 02 03", {"76"}}, {"34 00", {"7F 34 22"}}})), {});
    ASSERT_EQ(alone.layout.size(), 1u);
    EXPECT_FALSE(alone.layout[0].contains("skipEraseCheck"));
    std::set<std::string> handled;
    // With no uploads and no request entries the chosen layout is an empty array.
    EXPECT_EQ(chooseMemoryLayout({}, requestEntries(candidateWith({})), handled), json::array());
}

TEST(UdsModel, EntriesFromTheRecordedAnswers) {
    const auto c = candidateWith({
        {"22 F1 90", {"62 F1 90 " + vinHex(kVin)}},
        {"22 F1 8C", {"62 F1 8C 01", "62 F1 8C 02"}},
        {"22 F1 90 F1 8C", {"62 F1 90 " + vinHex(kVin) + " F1 8C 01"}},
        {"27 01", {"67 01 11 22 33 44"}},
        {"27 02 AA BB CC DD", {"67 02"}},
        {"27 04 01", {"67 04 09"}},
        {"10 03", {"50 03 00 64 03 E8"}},
        {"10 02", {"50 02"}},
        {"10 01", {"50"}},
        {"10 04", {"50 05"}},
        {"10 60", {"7F 10 78", "50 60 00 32 01 F4"}},
        {"31 01 FF 00", {"71 01 FF 00 00"}},
        {"31 03 FF 00 01", {"71 03 FF 00 05"}},
        {"19 02 FF", {"59 02 FF 12 34 56 09 00 00 00 08"}},
        {"19 02 08", {"59 02 FF"}},
        {"2E F1 98 01 02", {"6E F1 98"}},
        {"2E F1 99 01", {"7F 2E 33"}},
        {"11 01", {"51 01"}},
        {"3E 00", {"7E 00"}},
    });
    // kPlaceholderVin is only a fallback; the VIN read from 22 F1 90 replaces it.
    const UdsExportModel m = buildUdsExportModel(c, kPlaceholderVin, {});
    EXPECT_EQ(m.vin, kVin);
    // The 10 03 answer carries 00 64 and 03 E8: 0x64 = 100 ms gives 0.1 s, and 0x3E8 = 1000 steps
    // of 10 ms give 10.0 s.
    EXPECT_DOUBLE_EQ(m.p2ServerMax, 0.1);
    EXPECT_DOUBLE_EQ(m.p2extServerMax, 10.0);
    // Identifiers appear in id order: 0xF18C as a sequence of its two answers, the VIN, and
    // 0xF198, known only from a write, with empty bytes.
    ASSERT_EQ(m.identifiers.size(), 3u);
    EXPECT_EQ(m.identifiers[0]["id"], "0xF18C");
    EXPECT_TRUE(m.identifiers[0].contains("sequence"));
    EXPECT_EQ(m.identifiers[1]["name"], "VIN");
    EXPECT_EQ(m.identifiers[2], (json{{"id", "0xF198"}, {"name", "RepairShopCodeOrTesterSerialNumber"},
                                      {"type", "unspecified"}, {"bytes", ""}, {"writeLevels", {1, 3}}}));
    // Key 27 02 pairs with seed 27 01 as level 0x01, and key 27 04 forms level 0x03. With no 27 03
    // recorded, that level's seed is empty, and the byte after the subfunction in its key answer
    // becomes keyResponse.
    EXPECT_EQ(m.securityLevels, json::parse(R"([
        {"delay":0,"level":"0x01","seedKeyPairs":[{"key":"AA BB CC DD","seed":"11 22 33 44"}]},
        {"delay":0,"level":"0x03","seedKeyPairs":[{"key":"01","keyResponse":"09","seed":""}]}])"));
    ASSERT_EQ(m.routines.size(), 1u);
    EXPECT_EQ(m.routines[0]["name"], "Routine_FF00");
    EXPECT_EQ(m.routines[0]["ignoreOptionRecord"], false);
    // The start answer 71 01 FF 00 00 gives startResponse "00", the bytes after the routine id;
    // the results answer gives "05".
    EXPECT_EQ(m.routines[0]["responses"][0], (json{{"optionRecord", json::array()}, {"delay", 0}, {"startResponse", "00"}}));
    EXPECT_EQ(m.routines[0]["responses"][1]["resultsResponse"], "05");
    // Only the record 12 34 56 with status 0x09 appears in the expected list.
    EXPECT_EQ(m.dtcs, json::parse(R"([{"bytes":"12 34 56","status":["testFailed","confirmedDTC"]}])"));
    // A short positive session answer (50, or 50 and the session) leaves the
    // session change to the engine; an answer naming another session does not.
    const std::set<std::string> handled = {"22 F1 90", "27 01", "27 02 AA BB CC DD", "27 04 01", "10 01", "10 02",
                                           "10 03", "10 60",
                                           "31 01 FF 00", "31 03 FF 00 01", "19 02 FF", "2E F1 98 01 02",
                                           "11 01", "3E 00"};
    // Left out: "10 04", whose answer names session 0x05, plus "19 02 08", "22 F1 8C", "22 F1 90
    // F1 8C" and the refused "2E F1 99 01". The custom services below pick these up.
    EXPECT_EQ(m.handledRequests, handled);
    const json custom = customServicesJson(c, m.handledRequests, "uds");
    std::vector<std::string> exported;
    for (const auto& s : custom) exported.push_back(s["request"]);
    // The two-identifier read stays a custom service with its recorded answer.
    EXPECT_EQ(exported, (std::vector<std::string>{"10 04", "19 02 08", "22 F1 8C", "22 F1 90 F1 8C", "2E F1 99 01"}));
    // With no requests the fallback VIN is kept and the memory layout is an empty array.
    const UdsExportModel empty = buildUdsExportModel(candidateWith({}), "FALLBACK", {});
    EXPECT_EQ(empty.vin, "FALLBACK");
    EXPECT_EQ(empty.memoryLayout, json::array());
}

// Two security attempts: each key goes with the seed that was handed out right
// before it, so the emulated ECU accepts the right key for each seed.
TEST(UdsModel, SeedAndKeyPairedByTime) {
    ConversationCandidate c = candidateWith({});
    std::vector<IsoTpMessage> ms;
    // Records each exchange as timed messages and in the request map, the answer 10 ms after the
    // request.
    auto exchange = [&](const std::string& request, const std::string& answer, double t) {
        ms.push_back(message(0x7E0, 0x7E8, hex(request), t));
        ms.push_back(message(0x7E8, 0x7E0, hex(answer), t + 0.01));
        c.requests[request].push_back(hex(answer));
    };
    exchange("27 01", "67 01 11 11", 0.0);
    exchange("27 02 AA AA", "67 02", 0.1);
    exchange("27 01", "67 01 22 22", 1.0);
    exchange("27 02 BB BB", "67 02", 1.1);
    const auto pairs = [&](const std::vector<IsoTpMessage>* messages) {
        return buildUdsExportModel(c, kVin, {}, messages).securityLevels[0]["seedKeyPairs"];
    };
    // With timestamps, key AA AA at 0.1 s goes with seed 11 11 from 0.0 s, and BB BB at 1.1 s with
    // 22 22 from 1.0 s.
    EXPECT_EQ(pairs(&ms), json::parse(R"([{"key":"AA AA","seed":"11 11"},{"key":"BB BB","seed":"22 22"}])"));
    // Without messages the first seed of the level goes with every key.
    EXPECT_EQ(pairs(nullptr), json::parse(R"([{"key":"AA AA","seed":"11 11"},{"key":"BB BB","seed":"11 11"}])"));
}

TEST(KwpModel, EntriesFromTheRecordedAnswers) {
    const auto c = candidateWith({
        {"27 01", {"67 01 12 34"}},
        {"27 02 56 78", {"67 02"}},
        {"27 00 01", {"67 00"}},
        {"10 89", {"50 89", "50 89 01"}},
        {"10 85", {"50 85"}},
        {"1A 90", {"5A 90 " + vinHex(kVin) + " 00"}},
        {"1A 91", {"5A 91 31"}},
        {"21 01", {"7F 21 78", "61 01 05"}},
        {"21 02", {"61 02 01", "61 02 02"}},
        {"22 02 00", {"62 02 00 AA"}},
        {"22 02 00 02 01", {"62 02 00 AA 02 01 BB"}},
        {"17 FF 00", {"57 02 01 23 45 24 06 78 9A 08"}},
        {"12 00 00 01 23", {"52 00"}},
        {"18 02 FF FF", {"58 00"}},
        {"31 05", {"71 05"}},
        {"33 05", {"73 05 00"}},
        {"31 06 01", {"71 06"}},
        {"31 06 02", {"71 06"}},
    }, 0x7E1, 0x7E9, "kwp");
    const KwpExportModel m = buildKwpExportModel(c, kPlaceholderVin, {});
    // The VIN is taken from the 1A 90 answer, not from the placeholder.
    EXPECT_EQ(m.vin, kVin);
    ASSERT_EQ(m.securityLevels.size(), 2u);
    EXPECT_EQ(m.securityLevels[0]["level"], "0x01");
    EXPECT_EQ(m.securityLevels[1]["level"], "0xFF");
    // Only 10 85 becomes a session profile; 10 89 has two differing answers and stays out of the
    // handled set.
    EXPECT_EQ(m.sessionProfiles, json::parse(R"([{"delayMs":0,"responseData":"","session":"0x85"}])"));
    ASSERT_EQ(m.ecuIdentifiers.size(), 2u);
    EXPECT_EQ(m.ecuIdentifiers[0]["name"], "VIN");
    EXPECT_EQ(m.ecuIdentifiers[1]["name"], "VehicleManufacturerECUHardwareNumber");
    // Both 21 01 and 21 02 give local identifiers, but only 21 01 counts as handled.
    ASSERT_EQ(m.localIdentifiers.size(), 2u);
    EXPECT_EQ(m.localIdentifiers[0]["name"], "KWP_Local_Identifier_1");
    // Only the single-identifier read 22 02 00 becomes a common identifier.
    EXPECT_EQ(m.commonIdentifiers.size(), 1u);
    EXPECT_EQ(m.dtcs, json::parse(R"([{"bytes":"01 23","status":["confirmedDTC"]},
        {"bytes":"01 23 45","status":["pendingDTC"]},{"bytes":"06 78 9A","status":["confirmedDTC"]}])"));
    ASSERT_EQ(m.routines.size(), 2u);
    // Routine 5 was started with no data after its id, so startResponse is empty and
    // ignoreOptionRecord true; 33 05 gives resultsResponse "00". Routine 6, started with options
    // 01 and 02, keeps both responses.
    EXPECT_EQ(m.routines[0], json::parse(R"({"id":"0x05","ignoreOptionRecord":true,"name":"KWP_Routine_5",
        "responses":[{"delay":0,"optionRecord":[],"resultsResponse":"00","startResponse":""}]})"));
    EXPECT_EQ(m.routines[1]["responses"].size(), 2u);
    EXPECT_EQ(m.routines[1]["ignoreOptionRecord"], false);
    for (const char* text : {"27 01", "27 02 56 78", "27 00 01", "10 85", "1A 90", "1A 91", "21 01", "22 02 00",
                             "17 FF 00", "12 00 00 01 23", "18 02 FF FF", "31 05", "33 05", "31 06 01", "31 06 02"}) {
        EXPECT_TRUE(m.handledRequests.count(text)) << text;
    }
    // These three stay unhandled and are left for the custom services.
    for (const char* text : {"10 89", "21 02", "22 02 00 02 01"}) EXPECT_FALSE(m.handledRequests.count(text)) << text;
}

TEST(Obd2Spec, RegistriesFramesCodesAndVin) {
    const auto c = candidateWith({
        {"01 0C", {"41 0C 1A F8", "41 0C 1B 00"}},
        {"01 0D", {"41 0C 00", "7F 01 12"}},
        {"01 0C 0D", {"41 0C 1A F8 0D 00"}},
        {"02 02 00", {"42 02 00 01 23"}},
        {"02 05 02", {"42 05 02 7B"}},
        {"03", {"43 02 01 23 04 56"}},
        {"07", {"47 01 23"}},
        {"0A", {"4A 01 01 23"}},
        {"09 02", {"49 02 01 " + vinHex(kVin)}},
    }, 0x7DF, 0x7E8, "obd2");
    const json doc = buildObd2EcuSpec(c, "ECU_7E0_7E8", kPlaceholderVin);
    const json& o = doc["obd2"];
    EXPECT_EQ(doc["kind"], "obd2");
    EXPECT_EQ(o["vin"], kVin);
    // The arbitration ids are those recorded: functional request 0x7DF, reply 0x7E8, no auxiliary
    // ids.
    EXPECT_EQ(o["arbitrationInfo"], (json{{"request", "0x7DF"}, {"reply", "0x7E8"}, {"auxiliary", json::array()}}));
    // Grouped, a functional-only ECU answers on its physical identifier too.
    const auto grouped = groupCandidatesByEcu({c});
    ASSERT_EQ(grouped.size(), 1u);
    // 0x7E0 is the reply 0x7E8 minus 8, the same mapping importedEcuName shows for 0x7DF with
    // reply 0x7E9.
    EXPECT_EQ(grouped[0].requestId, 0x7E0u);
    EXPECT_EQ(grouped[0].auxiliaryRequestIds, (std::vector<uint32_t>{0x7DF}));
    ASSERT_EQ(o["frames"].size(), 4u);
    // Both 01 0C answers, plus the data after the first PID of the two-PID answer, form one
    // looping sequence. "01 0D" got no answer naming 0x0D and yields no PID.
    EXPECT_EQ(o["frames"][0]["pids"], json::parse(R"([{"id":"0x0C","sequence":{"repeat":"loop","responses":["1A F8","1B 00","1A F8 0D 00"]}}])"));
    // The answer 42 02 00 01 23 names frame 00 and lands in frames[1] with data 01 23; the one
    // naming frame 02 lands in frames[3], leaving frames[2] empty.
    EXPECT_EQ(o["frames"][1]["pids"], json::parse(R"([{"id":"0x02","simple":"01 23"}])"));
    EXPECT_EQ(o["frames"][2]["pids"], json::array());
    EXPECT_EQ(o["frames"][3]["pids"], json::parse(R"([{"id":"0x05","simple":"7B"}])"));
    // Service 03 reports 01 23 and 04 56; 01 23 also appears in the 07 answer and so gets
    // pendingDTC too, and the 0A answer gives permanentDtcs.
    EXPECT_EQ(o["dtcs"], json::parse(R"([{"bytes":"01 23","status":["pendingDTC","confirmedDTC"]},{"bytes":"04 56","status":["confirmedDTC"]}])"));
    EXPECT_EQ(o["permanentDtcs"], json::parse(R"([{"bytes":"01 23","status":["confirmedDTC"]}])"));
    EXPECT_EQ(o["informational"][0]["id"], "0x02");
    // The placeholder is no VIN: the ECU reports none.
    const json none = buildObd2EcuSpec(candidateWith({{"01 00", {"41 00 BE 1F A8 13"}}}), "x", kPlaceholderVin);
    EXPECT_EQ(none["obd2"]["vin"], "");
    // Without a 0A request there is no permanentDtcs key at all.
    EXPECT_FALSE(none["obd2"].contains("permanentDtcs"));
}

TEST(EcuGrouping, NamesSplitsAndMerges) {
    ConversationCandidate a = candidateWith({}, 0x7DF, 0x7E9);
    // A functional 0x7DF request is named after the physical id: reply 0x7E9 gives 7E1, while
    // reply 0x7F1 keeps 7DF.
    EXPECT_EQ(importedEcuName(a), "ECU_7E1_7E9");
    EXPECT_EQ(importedEcuName(candidateWith({}, 0x7DF, 0x7F1)), "ECU_7DF_7F1");
    ConversationCandidate ext = candidateWith({}, 0x6F1, 0x640);
    ext.extendedAddress = 0x12;
    // An extended address or a TP2.0 target address adds a suffix, the latter without zero
    // padding.
    EXPECT_EQ(importedEcuName(ext), "ECU_6F1_640_EXT_12");
    ConversationCandidate tp = candidateWith({}, 0x740, 0x300);
    tp.tp20 = TP20ChannelInfo{};
    tp.tp20->targetAddress = 0x01;
    EXPECT_EQ(importedEcuName(tp), "ECU_740_300_TP20_1");

    // OBD-II and UDS requests on one id pair split into two candidates, obd2 first.
    const auto split = groupCandidatesByEcu({candidateWith({{"01 0C", {"41 0C 00"}}, {"22 F1 90", {"62 F1 90"}}})});
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].protocolHint, "obd2");
    EXPECT_EQ(split[1].protocolHint, "uds");
    const auto kwp = groupCandidatesByEcu({candidateWith({{"01 00", {"41 00 80 00 00 00"}}, {"1A 90", {}}}, 0x7E0, 0x7E8, "OBD2")});
    ASSERT_EQ(kwp.size(), 2u);
    EXPECT_EQ(kwp[0].protocolHint, "kwp");  // groups come in protocol-name order
    EXPECT_EQ(kwp[1].protocolHint, "obd2");
    // OBD-II requests the vehicle only refused stay with the ECU's other
    // services, which replay the refusal; an OBD-II ECU needs a positive answer.
    const auto refused = groupCandidatesByEcu({candidateWith(
        {{"03", {"7F 03 11"}}, {"04", {"7F 04 11"}}, {"07", {"7F 07 11"}}, {"0A", {"7F 0A 78", "7F 0A 11"}},
         {"09 02", {"7F 09 78"}}, {"22 F1 90", {"62 F1 90"}}})});
    // Only "22 F1 90" got a positive answer, and all six requests stay in one uds candidate.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].protocolHint, "uds");
    EXPECT_EQ(refused[0].requests.size(), 6u);
    const auto mixed = groupCandidatesByEcu(
        {candidateWith({{"01 0C", {"41 0C 1A F8"}}, {"03", {"43 00", "7F 03 22"}}, {"0A", {"7F 0A 11"}}}, 0x7E0, 0x7E8,
                       "obd2")});
    // "03" had one positive answer and goes with "01 0C" to obd2; "0A", only refused, moves to a
    // uds candidate.
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[0].protocolHint, "obd2");
    EXPECT_EQ(mixed[0].requests.size(), 2u);  // 01 0C and 03
    EXPECT_EQ(mixed[1].protocolHint, "uds");
    ASSERT_EQ(mixed[1].requests.size(), 1u);
    EXPECT_TRUE(mixed[1].requests.count("0A"));
    // With no requests there is nothing to split, and the hint keeps its original case.
    const auto bare = groupCandidatesByEcu({candidateWith({}, 0x7E0, 0x7E8, "KWP")});
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].protocolHint, "KWP");

    ConversationCandidate functional = candidateWith({{"22 F1 90", {"62 01"}}}, 0x7DF, 0x7E8);
    functional.key = "7DF-7E8";
    ConversationCandidate physical = candidateWith({{"22 F1 90", {"62 01", "62 02"}}}, 0x7E0, 0x7E8);
    // A functional and a physical candidate with the same reply merge under the physical id. The
    // merged key is the functional one, and "22 F1 90" ends with two answers.
    const auto merged = groupCandidatesByEcu({functional, physical});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].requestId, 0x7E0u);
    EXPECT_EQ(merged[0].auxiliaryRequestIds, (std::vector<uint32_t>{0x7DF}));
    EXPECT_EQ(merged[0].key, "7DF-7E8");
    EXPECT_EQ(merged[0].requests.at("22 F1 90").size(), 2u);
    // Swapping the input order leaves the chosen ids unchanged.
    const auto reversed = groupCandidatesByEcu({physical, functional});
    EXPECT_EQ(reversed[0].requestId, 0x7E0u);
    EXPECT_EQ(reversed[0].auxiliaryRequestIds, (std::vector<uint32_t>{0x7DF}));
    EXPECT_TRUE(groupCandidatesByEcu({}).empty());
}

TEST(GeneratedBundle, NamesVinsAndValidation) {
    // The placeholder yields no suffix in any letter case, even with a dash, which is dropped as
    // in "wvwzzz-1". The 17-character "UNKNOWN0000000000" is not the placeholder and keeps its
    // suffix.
    EXPECT_EQ(vinFileSuffix(""), "");
    EXPECT_EQ(vinFileSuffix("UNKNOWN00000000000"), "");
    EXPECT_EQ(vinFileSuffix("unknown00000000000"), "");
    EXPECT_EQ(vinFileSuffix("UNKNOWN-00000000000"), "");
    EXPECT_EQ(vinFileSuffix("UNKNOWN0000000000"), "-UNKNOWN0000000000");
    EXPECT_EQ(vinFileSuffix("wvwzzz-1"), "-WVWZZZ1");

    const GeneratedBundle none = buildGeneratedBundle({}, "Imported Vehicle", kPlaceholderVin, nullptr);
    // With no candidates the vehicle has an empty ECU list, ISO-TP transport and the placeholder
    // VIN.
    EXPECT_EQ(json::parse(none.vehicleJson), json::parse(R"({"bus":{"transportProfile":"isotp"},"ecus":[],
        "name":"Imported Vehicle","vin":"UNKNOWN00000000000"})"));
    // The text uses two-space indentation with sorted keys, so "bus" comes first.
    EXPECT_TRUE(none.vehicleJson.starts_with("{\n  \"bus\""));

    ConversationCandidate c = candidateWith({{"22 F1 90", {"62 F1 90 " + vinHex("ABCDEFGH123456789")}}});
    c.vin = "ABCDEFGH123456789";
    // The candidate's own VIN names the file, although the vehicle VIN argument is the
    // placeholder.
    const GeneratedBundle named = buildGeneratedBundle({c, c, c}, "Imported Vehicle", kPlaceholderVin, nullptr);
    ASSERT_EQ(named.ecuFiles.size(), 1u);  // the same ECU three times merges
    EXPECT_EQ(named.ecuFiles[0].name, "ecus/imported-ABCDEFGH123456789-ecu-1.json");
    // An empty vehicle name falls back to "Imported Vehicle", and a lower-case VIN argument is
    // upper-cased in the file name.
    const GeneratedBundle lower = buildGeneratedBundle({candidateWith({})}, "", "abcdefgh123456789", nullptr);
    EXPECT_EQ(lower.ecuFiles[0].name, "ecus/imported-ABCDEFGH123456789-ecu-1.json");
    EXPECT_EQ(json::parse(lower.vehicleJson)["name"], "Imported Vehicle");
    // "ABC" is left out of the file name, and "---" leaves no characters, so the vehicle gets the
    // placeholder.
    const GeneratedBundle shortVin = buildGeneratedBundle({candidateWith({})}, "x", "ABC", nullptr);
    EXPECT_EQ(shortVin.ecuFiles[0].name, "ecus/imported-ecu-1.json");
    const GeneratedBundle punct = buildGeneratedBundle({candidateWith({})}, "x", "---", nullptr);
    EXPECT_EQ(json::parse(punct.vehicleJson)["vin"], kPlaceholderVin);

    // Preset so the check shows that success clears the error text.
    std::string error = "stale";
    EXPECT_TRUE(validateGeneratedBundle(named, error)) << error;
    EXPECT_EQ(error, "");
    GeneratedBundle broken = named;
    // The vehicle JSON still points at the old path, which no file has any more, and the error
    // names that path.
    broken.ecuFiles[0].name = "ecus/other.json";
    EXPECT_FALSE(validateGeneratedBundle(broken, error));
    EXPECT_EQ(error, "inline vehicle JSON cannot resolve ECU path: ecus/imported-ABCDEFGH123456789-ecu-1.json");
}

// Hostile VIN texts from every source end up as VIN characters only, and every
// generated name keeps its safe shape.
TEST(GeneratedBundle, HostileVinTextsNeverReachFileNames) {
    for (const std::string vin : {"../../x/../WKVZZZ1KZPW123456", "/etc/passwd", "a/b\\c:d*e?f\"g<h>i|j\x01",
                                  "WKVZZZ1KZPW12345/../../../../tmp/x"}) {
        const GeneratedBundle b = buildGeneratedBundle({candidateWith({{"3E 00", {"7E 00"}}})}, "x", vin, nullptr);
        for (const auto& f : b.ecuFiles) EXPECT_TRUE(isSafeGeneratedFileName(f.name)) << f.name;
        const json vehicle = json::parse(b.vehicleJson);
        for (const auto& e : vehicle["ecus"]) EXPECT_TRUE(isSafeGeneratedFileName(e["path"].get<std::string>()));
    }
    // Refused: a traversal part, a second dot, another folder, an empty stem; accepted: a plain
    // stem under artifacts/.
    EXPECT_FALSE(isSafeGeneratedFileName("ecus/../x.json"));
    EXPECT_FALSE(isSafeGeneratedFileName("ecus/a.b.json"));
    EXPECT_FALSE(isSafeGeneratedFileName("other/a.json"));
    EXPECT_FALSE(isSafeGeneratedFileName("ecus/.json"));
    EXPECT_TRUE(isSafeGeneratedFileName("artifacts/imported-X1-ecu-1-memory-0A-upload.bin"));
}

TEST(GeneratedBundle, Tp20BusMixedWithIsoTpKwp2000IsRefused) {
    ConversationCandidate tp = candidateWith({{"1A 9B", {"5A 9B 01"}}}, 0x740, 0x300, "kwp");
    // The aggregate sets the channel fields by position; the expected JSON below shows 0x200 as
    // testerId, 0x201 as fixedCanId and 0x740 as rxIdP.
    tp.tp20 = TP20ChannelInfo{0x200, 0x201, 0x740, 0x300, 0x01, 0x01, 0x00, 0x80};
    ConversationCandidate isotp = candidateWith({{"1A 90", {"5A 90 01"}}}, 0x7E1, 0x7E9, "kwp");
    ConversationCandidate uds = candidateWith({{"3E 00", {"7E 00"}}});
    std::string error;
    const GeneratedBundle mixed = buildGeneratedBundle({tp, isotp}, "x", kPlaceholderVin, nullptr);
    // A TP2.0 ECU makes the bus profile sae_tp20, and validation then refuses the ISO-TP KWP2000
    // ECU beside it.
    EXPECT_EQ(json::parse(mixed.vehicleJson)["bus"]["transportProfile"], "sae_tp20");
    EXPECT_FALSE(validateGeneratedBundle(mixed, error));
    EXPECT_EQ(error, "generated vehicle mixes TP2.0 and ISO-TP KWP2000 ECUs on one bus; select one kind with "
                     "--select-candidates-json");
    // A TP2.0 ECU beside a UDS ECU passes.
    const GeneratedBundle alone = buildGeneratedBundle({tp, uds}, "x", kPlaceholderVin, nullptr);
    EXPECT_TRUE(validateGeneratedBundle(alone, error)) << error;
    // The TP2.0 ECU's file comes first, as in the candidate order.
    const json kwpDoc = json::parse(alone.ecuFiles[0].content);
    EXPECT_EQ(kwpDoc["transport"], json::parse(R"({"tp20":{"fixedCanId":"0x201","rxIdP":"0x740","targetAddress":"0x01"}})"));
    EXPECT_EQ(json::parse(alone.vehicleJson)["bus"]["tp20"], json::parse(R"({"applicationType":"0x01",
        "payloadCodec":{"defaultPrefix":"0x00","pendingPrefix":"0x80"},"testerId":"0x200"})"));
    // No session timing was recorded, yet p2extServerMax is 2.0 and p2ServerMax is a float.
    EXPECT_DOUBLE_EQ(kwpDoc["kwp"]["p2extServerMax"].get<double>(), 2.0);
    EXPECT_TRUE(kwpDoc["kwp"]["p2ServerMax"].is_number_float());
}
