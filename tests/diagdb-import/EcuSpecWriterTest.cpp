/*
 * Tests the writer that turns an EcuVariantInfo into the vehicle JSON. It covers the hex and
 * file-name helpers, and how buildEcuSpec sorts the services into identifiers, routines, security
 * levels and custom services. exportVariant's handling of files, links and directories is checked
 * as well. One end-to-end test loads the fixture with loadPdx, exports a variant, loads the file
 * with PresetLoader, and sends UDS requests over a VirtualBus. The ExportTest fixture gives each
 * test its own temporary directory and clears it before and after.
 */
#include "diagdb-import/EcuSpecWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "diagdb-import/PdxLoader.h"
#include "model/VirtualBus.h"
#include "model/uds/UDSECU.h"
#include "spec/PresetLoader.h"
#include "support/RecordingParticipant.h"
#include "support/TestClock.h"
#include "tests/diagdb-import/ZipBuilder.h"

namespace karv::odx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::writeFile;

const std::string kFixtures = std::string(KARV_SOURCE_DIR) + "/tests/diagdb-import/fixtures";

// Fills in the decoded fields from the request prefix the way the tests need them. For example,
// "22f123" gives sid 0x22 and did 0xF123, and "31010203" gives routine sub-function 0x01 and
// routine id 0x0203. A field is set only when the prefix is long enough to contain it.
ServiceInfo service(const std::string& name, const std::string& request, const std::string& response,
                    uint64_t requestLength, uint64_t responseLength) {
    ServiceInfo info;
    info.shortName = name;
    info.requestPrefixHex = request;
    info.responsePrefixHex = response;
    info.requestLength = requestLength;
    info.responseLength = responseLength;
    const std::vector<uint8_t> prefix = parseHexBytes(request);
    if (prefix.empty()) return info;
    info.sid = prefix[0];
    if ((prefix[0] == 0x22 || prefix[0] == 0x2E) && prefix.size() >= 3) info.did = prefix[1] * 256u + prefix[2];
    if (prefix[0] == 0x31 && prefix.size() >= 4) {
        info.routineSubFunction = prefix[1];
        info.routineId = prefix[2] * 256u + prefix[3];
    }
    if (prefix[0] == 0x27 && prefix.size() >= 2) info.securitySubFunction = prefix[1];
    if (prefix[0] == 0x19 && prefix.size() >= 2) info.dtcReportType = prefix[1];
    return info;
}

TEST(EcuSpecWriter, HexTexts) {
    // formatHex pads with zeros to at least the given number of digits and never truncates, so
    // 0x12345 keeps all five digits with a width of 4.
    EXPECT_EQ(formatHex(0x7E0, 0), "0x7E0");
    EXPECT_EQ(formatHex(5, 4), "0x0005");
    EXPECT_EQ(formatHex(0, 0), "0x0");
    EXPECT_EQ(formatHex(0x12345, 4), "0x12345");
    EXPECT_EQ(bytesToDisplayHex({0x10, 0x03}), "10 03");
    EXPECT_EQ(bytesToDisplayHex({}), "");
    EXPECT_EQ(parseHexBytes("1003"), (std::vector<uint8_t>{0x10, 0x03}));
    EXPECT_EQ(parseHexBytes("aB0f"), (std::vector<uint8_t>{0xAB, 0x0F}));
    EXPECT_EQ(parseHexBytes("1z"), (std::vector<uint8_t>{0x01}));
    EXPECT_TRUE(parseHexBytes("10 03").empty());
    EXPECT_TRUE(parseHexBytes("").empty());
    EXPECT_TRUE(parseHexBytes("10zz").empty());
    // fileNameFor lowercases letters and digits and joins the runs between them with single
    // hyphens, dropping any at the ends. A name with no letters or digits becomes "ecu". A name
    // like "../../etc/passwd" therefore cannot leave the output directory, and non-ASCII bytes act
    // as separators.
    EXPECT_EQ(fileNameFor("ImportedECU"), "importedecu.json");
    EXPECT_EQ(fileNameFor("My ECU (Test)"), "my-ecu-test.json");
    EXPECT_EQ(fileNameFor("?!"), "ecu.json");
    EXPECT_EQ(fileNameFor("../../etc/passwd"), "etc-passwd.json");
    EXPECT_EQ(fileNameFor("Motor\xC3\xB6l_2"), "motor-l-2.json");
}

TEST(EcuSpecWriter, ClassifiesServicesIntoIdentifiersRoutinesLevelsAndCustomServices) {
    EcuVariantInfo variant;
    variant.shortName = "EV_Test";
    // The expected output below shows the rules. Reads and writes of one DID merge into a single
    // identifier, named after the first service and marked writable by the 0x2E write. DID 0xF190
    // is named VIN and gets 17 zero bytes: its first response length of 20, less the 3 prefix
    // bytes. An unnamed DID becomes Identifier_0101. The routine starts, results and stops for
    // 0x0203 form one routine, with zero-filled responses of response length minus 4 bytes.
    variant.services = {
        service("", "", "", 4, 2),
        service("Write_F123", "2ef123", "6ef123", 5, 3),
        service("Read_F123", "22f123", "62f123", 3, 6),
        service("ReadVinAlias", "22f190", "62f190", 3, 20),
        service("Read_Second", "22f190", "62f190", 3, 4),
        service("", "220101", "620101", 3, 3),
        service("Start", "31010203", "71010203", 4, 6),
        service("Start_Again", "31010203", "71010203", 4, 4),
        service("Odd", "31050300", "", 4, 0),
        service("Results", "31030203", "71030203", 4, 5),
        service("Stop", "31020203", "71020203", 4, 4),
        service("Seed", "2701", "6701", 2, 6),
        service("Key", "2702", "6702", 6, 2),
        service("SeedZero", "2700", "", 2, 0),
        service("Dtc", "1902", "5902", 3, 3),
        service("Session", "1003", "5003", 2, 5),
        service("Session", "1002", "5002", 2, 2),
        service("Dtc", "1101", "5101", 2, 2),
        service("", "3e00", "7e00", 2, 2),
        service("Flash", "3401", "74", 9, 1),
        service("WithField", "22", "", 3, 0),
    };
    const json doc = buildEcuSpec(variant, std::string(), 0x7E0, 0x18DAF110, "VIN1");
    EXPECT_EQ(doc["name"], "EV_Test");
    EXPECT_EQ(doc["kind"], "uds");
    const json& uds = doc["uds"];
    EXPECT_EQ(uds["arbitration"], json::parse(R"({"auxiliary":[],"reply":"0x18DAF110","request":"0x7E0"})"));
    EXPECT_EQ(uds["identifiers"], json::parse(R"([
        {"bytes":"","id":"0x0101","name":"Identifier_0101","type":"unspecified"},
        {"bytes":"","id":"0xF123","name":"Write_F123","type":"unspecified","writable":true},
        {"bytes":"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00","id":"0xF190","name":"VIN","type":"unspecified"}])"));
    EXPECT_EQ(uds["routines"], json::parse(R"([
        {"id":"0x0203","ignoreOptionRecord":true,"name":"Start","responses":[
            {"delay":0,"optionRecord":[],"startResponse":"00 00"},
            {"delay":0,"optionRecord":[],"resultsResponse":"00"},
            {"delay":0,"optionRecord":[],"stopResponse":""}]},
        {"id":"0x0300","ignoreOptionRecord":true,"name":"Routine_0300","responses":[]}])"));
    const json pair = {{"key", kDefaultKey}, {"seed", kDefaultSeed}};
    EXPECT_EQ(uds["securityLevels"], json::array({{{"delay", 0}, {"level", "0x01"}, {"seedKeyPairs", {pair}}},
                                                  {{"delay", 0}, {"level", "0xFF"}, {"seedKeyPairs", {pair}}}}));
    // A custom service matches strictly when its prefix covers the whole request length, as
    // Session's 2 of 2 bytes do, and by prefix otherwise, as Flash's 2 of 9 do. Its response is
    // the prefix padded with zeros to the response length, so 50 03 with length 5 becomes 50 03 00
    // 00 00.
    EXPECT_EQ(uds["customServices"], json::parse(R"([
        {"delay":0,"matchType":"prefix","name":"Service_UNKNOWN","request":"","response":"00 00"},
        {"delay":0,"matchType":"strict","name":"Session","request":"10 03","response":"50 03 00 00 00"},
        {"delay":0,"matchType":"prefix","name":"Flash","request":"34 01","response":"74"},
        {"delay":0,"matchType":"prefix","name":"WithField","request":"22","response":""}])"));
    EXPECT_EQ(uds["source"], json::parse(R"({"format":"odx","variant":"EV_Test"})"));
    EXPECT_EQ(uds["dtcs"], json::array());
    EXPECT_EQ(uds["startupActions"], json::array());
    EXPECT_EQ(uds["vin"], "VIN1");
    EXPECT_EQ(buildEcuSpec(variant, std::string("Named"), 1, 2, "")["name"], "Named");

    // With no variant data, the name falls back to ImportedECU and the source variant is "". The
    // dump has sorted keys and includes the fixed timing values.
    const json empty = buildEcuSpec(EcuVariantInfo{}, std::nullopt, 0x7E0, 0x7E8, "V");
    EXPECT_EQ(empty["name"], "ImportedECU");
    EXPECT_EQ(empty.dump(),
              R"({"kind":"uds","name":"ImportedECU","uds":{"arbitration":{"auxiliary":[],"reply":"0x7E8","request":"0x7E0"},)"
              R"("customServices":[],"dtcs":[],"identifiers":[],"p2ServerMax":0.05,"p2extServerMax":5.0,"routines":[],)"
              R"("s3SessionTimeout":5.0,"securityLevels":[],"source":{"format":"odx","variant":""},"startupActions":[],"vin":"V"}})");
}

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("diagdb-export-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(ExportTest, WritesIndentedFileAndRefusesToReplaceWithoutOverwrite) {
    EcuVariantInfo variant;
    variant.shortName = "";
    const std::string out = (dir / "a" / "b").string();
    // Missing directories a/b are created. A trailing slash on the output directory gives the same
    // path, with no doubled separator.
    const std::string path = exportVariant(variant, out, std::nullopt, 0x7E0, 0x7E8, "V", false);
    EXPECT_EQ(path, out + "/importedecu.json");
    const std::string text = readFile(path);
    // The file is indented by two spaces and ends with the closing brace, with no trailing
    // newline.
    EXPECT_EQ(text.substr(0, 19), "{\n  \"kind\": \"uds\",\n");
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(json::parse(text)["uds"]["p2extServerMax"].dump(), "5.0");
    EXPECT_EQ(exportVariant(variant, out + "/", std::nullopt, 0x7E0, 0x7E8, "V", true), out + "/importedecu.json");

    writeFile(path, "keep");
    try {
        exportVariant(variant, out, std::nullopt, 0x7E0, 0x7E8, "V", false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Refusing to overwrite existing file: " + path);
    }
    EXPECT_EQ(readFile(path), "keep");

    // A text that is not UTF-8 fails the dump and leaves the old file whole.
    EXPECT_THROW(exportVariant(variant, out, std::nullopt, 0x7E0, 0x7E8, "\xFF", true), nlohmann::json::type_error);
    EXPECT_EQ(readFile(path), "keep");
    exportVariant(variant, out, std::nullopt, 0x7E0, 0x7E8, "V", true);
    EXPECT_NE(readFile(path), "keep");
    // After the refused write, the failed write and the final write, the directory holds only the
    // target file, so no temporary files are left behind.
    for (const auto& entry : fs::directory_iterator(out)) EXPECT_EQ(entry.path().filename(), "importedecu.json");
}

TEST_F(ExportTest, LinksAtTheOutputPathAreReplacedNeverWrittenThrough) {
    EcuVariantInfo variant;
    variant.shortName = "Linked";
    fs::create_directories(dir / "out");
    const fs::path outside = dir / "outside.json";
    // A dangling link still counts as an existing file: without overwrite the export refuses, and
    // nothing is created at the link's target.
    fs::create_symlink(outside, dir / "out" / "linked.json");  // dangling
    EXPECT_THROW(exportVariant(variant, (dir / "out").string(), std::nullopt, 1, 2, "V", false), std::runtime_error);
    EXPECT_FALSE(fs::exists(outside));

    writeFile(outside.string(), "precious");
    // With overwrite, the link itself is replaced by a regular file, and the file it pointed to
    // keeps its content.
    exportVariant(variant, (dir / "out").string(), std::nullopt, 1, 2, "V", true);
    EXPECT_EQ(readFile(outside.string()), "precious");
    EXPECT_FALSE(fs::is_symlink(dir / "out" / "linked.json"));
    EXPECT_EQ(json::parse(readFile((dir / "out" / "linked.json").string()))["name"], "Linked");

    // A directory in the way cannot be replaced.
    fs::create_directories(dir / "out" / "dir.json");
    variant.shortName = "Dir";
    try {
        exportVariant(variant, (dir / "out").string(), std::nullopt, 1, 2, "V", true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open output file: " + (dir / "out" / "dir.json").string());
    }
    // A file where the directory should be.
    writeFile((dir / "file").string(), "x");
    // A regular file in the directory path makes directory creation throw filesystem_error, not
    // the writer's runtime_error.
    EXPECT_THROW(exportVariant(variant, (dir / "file" / "sub").string(), std::nullopt, 1, 2, "V", false),
                 fs::filesystem_error);
}

// The written file is a vehicle the project's loader accepts, and its ECU
// answers on the bus.
TEST_F(ExportTest, GeneratedEcuLoadsAndAnswersOnTheBus) {
    // loadPdx also accepts a bare .odx-d file. The name "Engine ECU" gives the file name
    // engine-ecu.json.
    const DiagdbImportResult result = loadPdx(kFixtures + "/engine.odx-d");
    const std::string path =
        exportVariant(result.variants.at(0), dir.string(), std::string("Engine ECU"), 0x7E0, 0x7E8, "WVWZZZ1JZXW000001", false);
    EXPECT_EQ(fs::path(path).filename(), "engine-ecu.json");

    TestClock clock;
    LoadedRuntime runtime = PresetLoader::loadVehicle(path, clock);
    ASSERT_EQ(runtime.udsEcus().size(), 1u);
    EXPECT_EQ(runtime.udsEcus()[0]->name, "Engine ECU");

    VirtualBus bus;
    RecordingParticipant tester("tester");
    bus.attach(tester);
    for (const auto& participant : runtime.participants) bus.attach(*participant);
    // Sends the payload as a classic single frame: a length byte, then the data, padded to 8
    // bytes. The bus is then stepped to each due time, for at most 100 steps. Only the first frame
    // received on 0x7E8 is read.
    const auto request = [&](std::vector<uint8_t> payload) {
        tester.received.clear();
        payload.insert(payload.begin(), static_cast<uint8_t>(payload.size()));
        payload.resize(8, 0);
        bus.receiveFrom(tester, CANFrame::classic(0x7E0, payload));
        for (int step = 0; step < 100 && bus.nextDueTime(); ++step) {
            clock.set(*bus.nextDueTime());
            bus.serviceDue(clock.seconds());
        }
        std::vector<uint8_t> answer;
        if (!tester.received.empty() && tester.received[0].id == 0x7E8) {
            const std::vector<uint8_t> data = tester.received[0].payload();
            // A single frame gives its data, a first frame its header and first bytes.
            if ((data[0] >> 4) == 0) answer.assign(data.begin() + 1, data.begin() + 1 + (data[0] & 0x0F));
            if ((data[0] >> 4) == 1) answer = data;
        }
        return answer;
    };
    EXPECT_EQ(request({0x10, 0x03}), (std::vector<uint8_t>{0x50, 0x03, 0, 0, 0, 0}));
    // 20 bytes: the identifier with its 17 data bytes.
    const std::vector<uint8_t> first = request({0x22, 0xF1, 0x90});
    ASSERT_EQ(first.size(), 8u);
    // A first frame starts with 1 in the high nibble and a length of 0x14 = 20, followed by 62 F1
    // 90. Only these header and first data bytes arrive without flow control.
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 5), (std::vector<uint8_t>{0x10, 0x14, 0x62, 0xF1, 0x90}));
    // The routine start is answered with 71, the routine bytes, and two zero bytes of padded
    // response.
    EXPECT_EQ(request({0x31, 0x01, 0x02, 0x03}), (std::vector<uint8_t>{0x71, 0x01, 0x02, 0x03, 0, 0}));
    // Detaches every participant attached above, then the tester.
    for (const auto& participant : runtime.participants) bus.detach(*participant);
    bus.detach(tester);
}

}  // namespace
}  // namespace karv::odx
