/*
 * Runs the diagdb-import command line in process through runDiagdbImport, with string streams in
 * place of the console, and in one test as the built program. Each test checks the exit status and
 * the exact stdout and stderr text. The cases cover usage, version, option errors, --list-json and
 * --generate. The status is 0 on success, 2 for usage errors (with the usage text on stderr), and
 * 1 for any other failure, which comes with a one-line message. The fixture gives each test its
 * own temporary directory: SetUp empties it first and TearDown removes it.
 */
#include "diagdb-import/CommandLine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "tests/diagdb-import/ZipBuilder.h"

namespace karv::odx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The ODX-D fixture holds the two variants Engine_V1 and Engine_V2, as the list test's expected
// output shows. Its path is built from the KARV_SOURCE_DIR compile definition.
const std::string kFixture = std::string(KARV_SOURCE_DIR) + "/tests/diagdb-import/fixtures/engine.odx-d";

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Both streams are captured separately, so a test can require a stream to stay empty as well as
// compare the full text of the other.
Outcome run(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = runDiagdbImport(args, out, err);
    return {status, out.str(), err.str()};
}

// The expected usage text comes from printUsage itself, so the cases stay correct when the wording
// changes.
std::string usageText() {
    std::ostringstream usage;
    printUsage(usage);
    return usage.str();
}

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name joins the process id and the test name, so concurrent runs and different tests
        // never share a directory. The remove_all call clears anything left by an earlier run that
        // crashed.
        dir = fs::temp_directory_path() / ("diagdb-cli-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(CommandLineTest, UsageVersionAndOptionErrors) {
    const std::string out = (dir / "out").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string stdoutText;
    };
    const std::string usage = usageText();
    // Each row gives the arguments, then the status, stderr and stdout. The rows pin down the
    // checking order. Help wins over other options. An unknown option is reported before the input
    // is opened. --output-dir is checked before --variant, and an empty --output-dir counts as
    // missing. Ids must be decimal or 0x-prefixed and fit in 32 bits. Variant names match
    // case-sensitively: the fixture has Engine_V1, so 'engine_v1' is not found.
    const std::vector<Case> cases = {
        {{}, 0, usage, ""},
        {{"--version"}, 0, "", "diagdb-import 1.7.1025\n"},
        {{"--version", "x"}, 2, usage, ""},
        {{"-h", "--list-json"}, 0, usage, ""},
        {{"--help"}, 0, usage, ""},
        {{"--list-json"}, 2, usage, ""},
        {{"--generate"}, 2, usage, ""},
        {{"--frobnicate", "x"}, 2, usage, ""},
        {{"--generate", kFixture}, 1, "--output-dir is required\n", ""},
        {{"--generate", kFixture, "--output-dir", out}, 1, "--variant is required\n", ""},
        {{"--generate", kFixture, "--output-dir", "", "--variant", "V"}, 1, "--output-dir is required\n", ""},
        {{"--generate", kFixture, "--variant", "V", "--output-dir"}, 1, "missing value for --output-dir\n", ""},
        {{"--generate", kFixture, "--request-id", "0x"}, 1, "invalid arbitration id: 0x\n", ""},
        {{"--generate", kFixture, "--reply-id", "7E0"}, 1, "invalid arbitration id: 7E0\n", ""},
        {{"--generate", kFixture, "--reply-id", "4294967296"}, 1, "invalid arbitration id: 4294967296\n", ""},
        {{"--generate", "/nonexistent.pdx", "--output-dir", out, "--variant", "V", "--bogus"}, 1,
         "unknown option: --bogus\n", ""},
        {{"--generate", "/nonexistent.pdx", "--output-dir", out, "--variant", "V"}, 1,
         "failed to open PDX file: /nonexistent.pdx\n", ""},
        {{"--generate", kFixture, "--output-dir", out, "--variant", "engine_v1"}, 1, "Variant 'engine_v1' not found\n",
         ""},
        {{"--list-json", "/nonexistent.pdx"}, 1, "failed to open PDX file: /nonexistent.pdx\n", ""},
    };
    for (const Case& c : cases) {
        std::string joined;
        // The joined arguments are streamed into every failed expectation, so a failure report
        // names the row that broke.
        for (const std::string& a : c.args) joined += a + " ";
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << joined;
        EXPECT_EQ(r.err, c.err) << joined;
        EXPECT_EQ(r.out, c.stdoutText) << joined;
    }
    EXPECT_FALSE(fs::exists(dir));  // option errors come before anything is written
}

// parseId accepts decimal or 0x/0X hexadecimal, with leading zeros, up to 0xFFFFFFFF; for example
// "2016" and "0x7e0" both give 0x7E0. Anything else throws std::runtime_error: signs, surrounding
// spaces, bare hex digits, a 0b prefix, a bare prefix, the empty text, or a value of 33 bits or
// more.
TEST(CommandLine, ArbitrationIds) {
    EXPECT_EQ(parseId("2016"), 0x7E0u);
    EXPECT_EQ(parseId("0x7e0"), 0x7E0u);
    EXPECT_EQ(parseId("0X18DAF110"), 0x18DAF110u);
    EXPECT_EQ(parseId("0007"), 7u);
    EXPECT_EQ(parseId("4294967295"), 0xFFFFFFFFu);
    EXPECT_EQ(parseId("0xFFFFFFFF"), 0xFFFFFFFFu);
    for (const char* bad : {"", "0x", "7E0", "-1", "+1", " 1", "1 ", "0x1g", "0x100000000", "0b1"}) {
        EXPECT_THROW(parseId(bad), std::runtime_error) << bad;
    }
}

TEST_F(CommandLineTest, ListJsonSummarisesEveryVariant) {
    // The extra argument after the path is ignored. The JSON keys come out in alphabetical order,
    // the order of nlohmann's default object type. A missing description or long name is written
    // as null, and one newline ends the output.
    const Outcome r = run({"--list-json", kFixture, "ignored"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              R"({"metadata":{"format":"odx","variantCount":2},"pdxPath":")" + kFixture +
                  R"(","variants":[{"description":"Petrol & diesel builds","longName":"Engine control, first release",)"
                  R"("serviceCount":6,"shortName":"Engine_V1"},{"description":null,"longName":null,"serviceCount":7,)"
                  R"("shortName":"Engine_V2"}]})"
                  "\n");

    fs::create_directories(dir);
    const std::string pdx = (dir / "none.pdx").string();
    // For this archive, whose single entry holds an empty ODX root, the listing succeeds with zero
    // variants and reports the format "pdx". The bare .odx-d fixture reports "odx".
    test::writeFile(pdx, test::buildZip({{"x.odx", "<ODX/>", 8}}));
    EXPECT_EQ(run({"--list-json", pdx}).out,
              R"({"metadata":{"format":"pdx","variantCount":0},"pdxPath":")" + pdx + R"(","variants":[]})" "\n");
}

TEST_F(CommandLineTest, GenerateWritesTheVariantAndNamesIt) {
    const std::string out = (dir / "ecus").string();
    // --variant is given twice, and the later Engine_V1 is the one written. The empty --ecu-name
    // falls back to the variant's short name, which also gives the file name engine-v1.json.
    // Decimal 2016 is written as "0x7E0", and the empty --vin is kept as an empty string.
    Outcome r = run({"--generate", kFixture, "--output-dir", out, "--variant", "Engine_V2", "--request-id", "2016",
                 "--reply-id", "0x7e9", "--ecu-name", "", "--vin", "", "--variant", "Engine_V1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string path = out + "/engine-v1.json";
    EXPECT_EQ(r.out, R"({"ecuName":"Engine_V1","ecuPath":")" + path + R"(","variant":"Engine_V1"})" "\n");
    const json written = json::parse(test::readFile(path));
    EXPECT_EQ(written["uds"]["arbitration"]["request"], "0x7E0");
    EXPECT_EQ(written["uds"]["arbitration"]["reply"], "0x7E9");
    EXPECT_EQ(written["uds"]["vin"], "");
    EXPECT_EQ(written["name"], "Engine_V1");

    // Generating the same file again without --overwrite fails with status 1 and leaves it alone.
    // With --overwrite and a new ECU name, the output goes to my-ecu.json. Without --vin, the VIN
    // written is "DIAGDBIMPORT00000".
    r = run({"--generate", kFixture, "--output-dir", out, "--variant", "Engine_V1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Refusing to overwrite existing file: " + path + "\n");
    r = run({"--generate", kFixture, "--output-dir", out, "--variant", "Engine_V1", "--overwrite", "--ecu-name", "My ECU"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json::parse(r.out)["ecuName"], "My ECU");
    EXPECT_EQ(json::parse(test::readFile(out + "/my-ecu.json"))["uds"]["vin"], "DIAGDBIMPORT00000");
}

// A variant that redefines a service of its base variant answers with its
// own definition, in the generated file and in karv.
TEST_F(CommandLineTest, VariantOwnServiceReplacesTheInheritedOne) {
    // Both layers use the short name Read_Mode and the same request RQ.Mode. They differ only in
    // the service ID and the positive response they reference.
    const auto service = [](const std::string& id, const std::string& response) {
        return "<DIAG-SERVICE ID='" + id + "'><SHORT-NAME>Read_Mode</SHORT-NAME><REQUEST-REF ID-REF='RQ.Mode'/>"
               "<POS-RESPONSE-REFS><POS-RESPONSE-REF ID-REF='" + response + "'/></POS-RESPONSE-REFS></DIAG-SERVICE>";
    };
    // Builds an 8-bit CODED-CONST at the given byte position; for example, constant(2, 0x22) makes
    // the third response byte 0x22.
    const auto constant = [](int position, int value) {
        return "<PARAM xsi:type='CODED-CONST'><SHORT-NAME>P" + std::to_string(position) + "</SHORT-NAME><BYTE-POSITION>" +
               std::to_string(position) + "</BYTE-POSITION><CODED-VALUE>" + std::to_string(value) +
               "</CODED-VALUE><DIAG-CODED-TYPE><BIT-LENGTH>8</BIT-LENGTH></DIAG-CODED-TYPE></PARAM>";
    };
    // The base layer's response ends in 0x11 and the child's in 0x22. Whichever byte appears in
    // the output shows which definition won. The request is BA 01 in both.
    const std::string odx =
        "<?xml version='1.0'?><ODX xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><DIAG-LAYER-CONTAINER ID='DLC'>"
        "<SHORT-NAME>DLC</SHORT-NAME><BASE-VARIANTS><BASE-VARIANT ID='BV'><SHORT-NAME>Base</SHORT-NAME><DIAG-COMMS>" +
        service("DS.Base.Mode", "PR.Base") +
        "</DIAG-COMMS><REQUESTS><REQUEST ID='RQ.Mode'><SHORT-NAME>RQ</SHORT-NAME><PARAMS>" + constant(0, 0xBA) +
        constant(1, 0x01) + "</PARAMS></REQUEST></REQUESTS><POS-RESPONSES>"
        "<POS-RESPONSE ID='PR.Base'><SHORT-NAME>PRB</SHORT-NAME><PARAMS>" + constant(0, 0xFA) + constant(1, 0x01) +
        constant(2, 0x11) + "</PARAMS></POS-RESPONSE>"
        "<POS-RESPONSE ID='PR.Child'><SHORT-NAME>PRC</SHORT-NAME><PARAMS>" + constant(0, 0xFA) + constant(1, 0x01) +
        constant(2, 0x22) + "</PARAMS></POS-RESPONSE></POS-RESPONSES></BASE-VARIANT></BASE-VARIANTS>"
        "<ECU-VARIANTS><ECU-VARIANT ID='EV'><SHORT-NAME>Child</SHORT-NAME><DIAG-COMMS>" +
        service("DS.Child.Mode", "PR.Child") +
        "</DIAG-COMMS><PARENT-REFS><PARENT-REF ID-REF='BV'/></PARENT-REFS></ECU-VARIANT></ECU-VARIANTS>"
        "</DIAG-LAYER-CONTAINER></ODX>";
    fs::create_directories(dir);
    const std::string file = (dir / "child.odx-d").string();
    test::writeFile(file, odx);

    Outcome r = run({"--list-json", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["variants"].at(0)["serviceCount"], 1);  // the short name counts once

    const std::string out = (dir / "out").string();
    r = run({"--generate", file, "--output-dir", out, "--variant", "Child", "--ecu-name", "Child"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json spec = json::parse(test::readFile(out + "/child.json"));
    const json services = spec["uds"]["customServices"];
    ASSERT_EQ(services.size(), 1u) << services.dump();
    // "FA 01 22" is the child's response, so the inherited PR.Base definition was dropped rather
    // than listed as a second service.
    EXPECT_EQ(services[0]["response"], "FA 01 22") << services.dump();

#ifdef KARV_PROGRAM
    // Only when KARV_PROGRAM is defined is the simulator run on the generated vehicle. It receives
    // a classic frame on 0x7E0: a length of 02, then BA 01, then padding. No ids were given to
    // --generate, so the reply on 0x7E8 with length 03 and FA 01 22 comes from the default
    // arbitration ids.
    const karv::testing::ProgramResult answer = karv::testing::runProgram(
        KARV_PROGRAM, {"--vehicle", out + "/child.json", "--request", "7E0#02BA010000000000"});
    EXPECT_EQ(answer.status, 0) << answer.out << answer.err;
    EXPECT_NE(answer.out.find("Rx 0x7E8 [8] 03 FA 01 22"), std::string::npos) << answer.out;
#endif
}

// Runs the built executable, to check what in-process calls cannot: the real process exit code and
// the bytes written to its standard streams.
TEST_F(CommandLineTest, BuiltProgramReportsThroughItsStreamsAndStatus) {
    const std::string program = DIAGDB_IMPORT_PROGRAM;
    karv::testing::ProgramResult r = karv::testing::runProgram(program, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "diagdb-import 1.7.1025\n");

    fs::create_directories(dir);
    const std::string pdx = (dir / "engine.pdx").string();
    // Wraps the fixture as an entry under ODX/ in a ZIP archive, so that --generate goes through
    // the archive path.
    test::writeFile(pdx, test::buildZip({{"ODX/engine.odx-d", test::readFile(kFixture), 8}}));
    r = karv::testing::runProgram(program, {"--generate", pdx, "--output-dir", (dir / "out").string(), "--variant",
                                            "Engine_V2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out" / "engine-v2.json"));

    // A damaged archive ends with a message and status 1, not a crash.
    std::string broken = test::readFile(pdx);
    // A ZIP archive ends with its end-of-central-directory record, which is at least 22 bytes
    // long. Cutting 30 bytes removes that record, which gives the exact error text checked below.
    broken.resize(broken.size() - 30);
    test::writeFile(pdx, broken);
    r = karv::testing::runProgram(program, {"--list-json", pdx});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "PDX is not a ZIP archive: end of central directory not found\n");

    // An unknown option in the built program exits with status 2 and prints the usage text on
    // stderr.
    r = karv::testing::runProgram(program, {"--bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, 7), "Usage:\n");
}

}  // namespace
}  // namespace karv::odx
