/*
 * Tests loadPdx and cleanDescription on plain ODX files and on ZIP archives assembled in memory by
 * buildZip. Each PdxLoaderTest gets its own temporary directory, created in SetUp and removed in
 * TearDown. write puts a file there, and errorOf turns a load into its runtime_error text or
 * "(loaded)". expectEngineVariants holds one expectation for the engine fixture, so the plain file
 * and the packed archive are judged alike. Broken-archive cases patch header fields of one good
 * archive at fixed offsets, and a seeded mutation loop checks that damaged archives either load or
 * end in a runtime_error.
 */
#include "diagdb-import/PdxLoader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/diagdb-import/ZipBuilder.h"

namespace karv::odx {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::buildZip;
using test::readFile;
using test::writeFile;
using test::ZipMember;

// The fixtures are found from KARV_SOURCE_DIR, so the tests do not depend on the working
// directory.
const std::string kFixtures = std::string(KARV_SOURCE_DIR) + "/tests/diagdb-import/fixtures";

class PdxLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep separate test processes and individual tests from
        // sharing files; TearDown removes the whole tree.
        dir = fs::temp_directory_path() / ("diagdb-loader-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::string& contents) {
        const std::string path = (dir / name).string();
        writeFile(path, contents);
        return path;
    }

    // Only std::runtime_error is caught, so any other exception escapes and fails the test. A load
    // that succeeds returns the marker "(loaded)", which no expected message here equals.
    std::string errorOf(const std::string& contents) {
        const std::string path = write("input.pdx", contents);
        try {
            loadPdx(path);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(loaded)";
    }

    fs::path dir;
};

// Names are kept in service order, so comparing the vector also checks the ordering.
std::vector<std::string> serviceNames(const EcuVariantInfo& variant) {
    std::vector<std::string> names;
    for (const ServiceInfo& s : variant.services) names.push_back(s.shortName);
    return names;
}

// The ASSERT on the count returns from this helper before variants[1] is indexed, and the calling
// test still records the failure.
void expectEngineVariants(const DiagdbImportResult& result) {
    ASSERT_EQ(result.variants.size(), 2u);
    const EcuVariantInfo& v1 = result.variants[0];
    EXPECT_EQ(v1.shortName, "Engine_V1");
    EXPECT_EQ(v1.longName, "Engine control, first release");
    EXPECT_EQ(v1.description, "Petrol & diesel builds");
    // Protocol first, the reset is not inherited, the dangling request drops its service.
    EXPECT_EQ(serviceNames(v1), (std::vector<std::string>{"ExtendedSession", "Read_VIN", "Write_VIN", "Start_Check",
                                                          "Request_Seed", "Read_DTC"}));
    const ServiceInfo& session = v1.services[0];
    EXPECT_EQ(session.semantic, "SESSION");
    EXPECT_EQ(session.sid, 0x10);
    EXPECT_EQ(session.requestPrefixHex, "1003");
    EXPECT_EQ(session.responsePrefixHex, "5003");
    EXPECT_EQ(session.requestLength, 2u);
    EXPECT_EQ(session.responseLength, 6u);

    const ServiceInfo& readVin = v1.services[1];
    EXPECT_EQ(readVin.did, 0xF190u);
    EXPECT_EQ(readVin.responsePrefixHex, "62f190");
    // 136 bits are 17 bytes, and the response prefix 62 F1 90 adds 3.
    EXPECT_EQ(readVin.responseLength, 20u);  // 3 + the 136-bit DOP
    EXPECT_EQ(v1.services[2].did, 0xF190u);
    EXPECT_EQ(v1.services[2].requestLength, 20u);
    // The write service reuses DID 0xF190 and carries the 20-byte length on its request side,
    // while its response length is expected to be 0.
    EXPECT_EQ(v1.services[2].responseLength, 0u);
    EXPECT_EQ(v1.services[3].routineId, 0x0203u);
    EXPECT_EQ(v1.services[3].routineSubFunction, 1);
    EXPECT_EQ(v1.services[3].responseLength, 6u);
    EXPECT_EQ(v1.services[4].securitySubFunction, 1);
    EXPECT_EQ(v1.services[5].dtcReportType, 2);
    EXPECT_EQ(v1.services[5].requestLength, 3u);

    const EcuVariantInfo& v2 = result.variants[1];
    EXPECT_EQ(v2.shortName, "Engine_V2");
    EXPECT_FALSE(v2.longName.has_value());
    EXPECT_FALSE(v2.description.has_value());
    // Engine_V2 has one more service than Engine_V1, ending with Hard_Reset, which V1 does not
    // inherit.
    EXPECT_EQ(v2.services.size(), 7u);
    EXPECT_EQ(v2.services.back().shortName, "Hard_Reset");
}

TEST_F(PdxLoaderTest, PlainOdxFileAndPdxArchiveGiveTheSameVariants) {
    const std::string odxPath = kFixtures + "/engine.odx-d";
    const DiagdbImportResult plain = loadPdx(odxPath);
    EXPECT_EQ(plain.format, "odx");
    EXPECT_EQ(plain.pdxPath, odxPath);
    expectEngineVariants(plain);

    const std::string odx = readFile(odxPath);
    // The archive loads only if the loader skips every member but the ODX one. index.xml and the
    // docs entry hold text that fails to parse, "ODX/" is a directory entry, and the upper-case
    // ODX-D name must still be taken.
    const std::string pdxPath = write("engine.pdx", buildZip({
        {"index.xml", "<not odx", 8},
        {"ODX/ENGINE.ODX-D", odx, 8},
        {"docs\\base.ecu.odx", "<broken", 0},
        {"README", "text", 12},   // never read, so its method is never questioned
        {"ODX/", "", 0},
        {"notes.odx.bak", "<ODX/>", 0},
    }, "archive comment"));
    const DiagdbImportResult packed = loadPdx(pdxPath);
    EXPECT_EQ(packed.format, "pdx");
    expectEngineVariants(packed);
}

TEST_F(PdxLoaderTest, MembersMergeInOrderAndVariantsRepeatWithTheLastDefinition) {
    const std::string first =
        "<ODX><ECU-VARIANT ID='EV'><SHORT-NAME>Old</SHORT-NAME>"
        "<PARENT-REFS><PARENT-REF ID-REF='BV'/></PARENT-REFS></ECU-VARIANT></ODX>";
    // The base variant arrives in a later member; inheritance still resolves.
    const std::string second =
        "<ODX><ECU-VARIANT ID='EV'><SHORT-NAME>New</SHORT-NAME><DESC><![CDATA[<p>CData</p>]]> &lt;b&gt;x</DESC>"
        "<PARENT-REFS><PARENT-REF ID-REF='BV'/></PARENT-REFS></ECU-VARIANT>"
        "<BASE-VARIANT ID='BV'><SHORT-NAME>Base</SHORT-NAME><DIAG-COMMS>"
        "<DIAG-SERVICE ID='DS'><SHORT-NAME>NoRequest</SHORT-NAME></DIAG-SERVICE></DIAG-COMMS></BASE-VARIANT></ODX>";
    // Member a is deflated and member b is stored, so both payload kinds feed the same merge. Both
    // define EV, and the result holds two entries that each carry the later definition's name and
    // description.
    const DiagdbImportResult result =
        loadPdx(write("two.pdx", buildZip({{"a.odx-e", first, 8}, {"b.odx-c", second, 0}})));
    ASSERT_EQ(result.variants.size(), 2u);
    for (const EcuVariantInfo& variant : result.variants) {
        EXPECT_EQ(variant.shortName, "New");
        // The XML text is the CDATA followed by the decoded entities, "<p>CData</p> <b>x".
        // Cleaning drops both tags and collapses the spaces, which gives "CData x".
        EXPECT_EQ(variant.description, "CData x");
        ASSERT_EQ(variant.services.size(), 1u);
        // NoRequest has no REQUEST-REF, so the service is kept with no SID, a zero length and an
        // empty prefix.
        EXPECT_FALSE(variant.services[0].sid.has_value());
        EXPECT_EQ(variant.services[0].requestLength, 0u);
        EXPECT_EQ(variant.services[0].requestPrefixHex, "");
    }
    // An archive whose directory lists nothing has no variants.
    std::string empty = buildZip({{"a.txt", "", 0}});
    // With no comment, the end record is the last 22 bytes. size - 12 is therefore its offset 10,
    // the total entry count, which is zeroed while the per-disk count stays 1.
    empty.replace(empty.size() - 12, 2, std::string(2, '\0'));
    EXPECT_TRUE(loadPdx(write("empty.pdx", empty)).variants.empty());
}

TEST_F(PdxLoaderTest, IdentifiersNeedEnoughPrefixBytes) {
    // Each byte becomes an 8-bit CODED-CONST parameter with no BYTE-POSITION.
    const auto request = [](const std::string& id, const std::vector<int>& bytes) {
        std::string text = "<REQUEST ID='" + id + "'><PARAMS>";
        for (int b : bytes) {
            text += "<PARAM xsi:type='CODED-CONST'><CODED-VALUE>" + std::to_string(b) +
                    "</CODED-VALUE><BIT-LENGTH>8</BIT-LENGTH></PARAM>";
        }
        return text + "</PARAMS></REQUEST>";
    };
    // R2 is one byte short of SID, subfunction and two-byte routine id, while R3 has all four. R4
    // is a lone 0x27 with no subfunction byte, and R5 puts 01 02 after 0x2E.
    std::string odx = "<ODX>" + request("R1", {0x22, 0x05}) + request("R2", {0x31, 0x01, 0xFF}) +
                      request("R3", {0x31, 0x01, 0xFF, 0x00}) + request("R4", {0x27}) + request("R5", {0x2E, 1, 2, 3}) +
                      // Positions and lengths no PDU has: the service is left out, nothing is allocated.
                      "<REQUEST ID='R6'><PARAMS><PARAM xsi:type='CODED-CONST'><BYTE-POSITION>99999999999</BYTE-POSITION>"
                      "<CODED-VALUE>1</CODED-VALUE></PARAM></PARAMS></REQUEST>"
                      "<REQUEST ID='R7'><PARAMS><PARAM xsi:type='VALUE'><BYTE-LENGTH>18446744073709551615</BYTE-LENGTH>"
                      "</PARAM></PARAMS></REQUEST>"
                      "<ECU-VARIANT ID='EV'><SHORT-NAME>EV</SHORT-NAME><DIAG-COMMS>";
    // D1 to D7 reference R1 to R7 in order, so once S6 and S7 are dropped the five results are S1
    // to S5 by index.
    for (int i = 1; i <= 7; ++i) {
        odx += "<DIAG-SERVICE ID='D" + std::to_string(i) + "'><SHORT-NAME>S" + std::to_string(i) +
               "</SHORT-NAME><REQUEST-REF ID-REF='R" + std::to_string(i) + "'/></DIAG-SERVICE>";
    }
    odx += "</DIAG-COMMS></ECU-VARIANT></ODX>";
    const DiagdbImportResult result = loadPdx(write("ids.odx", odx));
    ASSERT_EQ(result.variants.size(), 1u);
    const std::vector<ServiceInfo>& s = result.variants[0].services;
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].did, 5u);
    // With only 31 01 FF the routine id lacks a byte, so neither routine field is set. R3's extra
    // byte gives FF 00, which is 0xFF00.
    EXPECT_FALSE(s[1].routineId.has_value());
    EXPECT_FALSE(s[1].routineSubFunction.has_value());
    EXPECT_EQ(s[2].routineId, 0xFF00u);
    EXPECT_EQ(s[2].routineSubFunction, 1);
    EXPECT_EQ(s[3].sid, 0x27);
    EXPECT_FALSE(s[3].securitySubFunction.has_value());
    EXPECT_EQ(s[4].did, 0x0102u);
    EXPECT_EQ(s[4].requestPrefixHex, "2e010203");
}

TEST_F(PdxLoaderTest, BrokenArchivesFailWithTheirMessage) {
    const std::string doc = "<ODX/>";
    const std::string good = buildZip({{"a.odx", doc, 8}});
    // good has no comment, so the end record starts 22 bytes from the end. The single central
    // entry sits just before it: 46 fixed bytes plus the 5-byte name a.odx.
    const size_t eocd = good.size() - 22;
    const size_t central = good.size() - 22 - (46 + 5);
    // patched overwrites bytes of a copy in place, keeping its length. In the end record, +10 is
    // the total entry count and +16 the directory offset. In the central entry, +20 is the
    // compressed size, +28 the name length and +42 the local header offset. 30 + 5 is where the
    // deflate data begins, after the local header and name.
    auto patched = [&](size_t at, const std::string& bytes) {
        std::string copy = good;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    struct Case {
        const char* what;
        std::string contents;
        std::string message;
    };
    // Values are little-endian. FF FF 00 00 sets offset 65535 and 00 00 01 00 sets 65536, both
    // past this small file, while 01 00 00 00 points at byte 1, where no signature sits. Sizes 7
    // and 10 disagree with the real 6 and 111 bytes. 100 << 20 stays under the 536870912-byte
    // limit, so inflation is tried and runs short.
    const std::vector<Case> cases = {
        {"signature only", "PK\x03\x04", "PDX is not a ZIP archive: end of central directory not found"},
        {"no end record", good.substr(0, eocd), "PDX is not a ZIP archive: end of central directory not found"},
        {"central directory beyond the file", patched(eocd + 16, "\xFF\xFF\x00\x00"s), "truncated ZIP structure"},
        {"bad central signature", patched(central, "PK\x09\x09"s), "invalid ZIP central directory entry"},
        {"name past the end", patched(central + 28, "\xFF\x7F"s), "truncated ZIP central directory name"},
        {"entry count too high", patched(eocd + 10, "\x02\x00"s), "invalid ZIP central directory entry"},
        {"bad local header", patched(central + 42, "\x01\x00\x00\x00"s), "invalid ZIP local header"},
        {"local header beyond the file", patched(central + 42, "\x00\x00\x01\x00"s), "truncated ZIP structure"},
        {"payload past the end", patched(central + 20, "\x00\x00\x01\x00"s), "truncated ZIP entry payload"},
        {"unsupported method", buildZip({{"a.odx", doc, 12}}), "unsupported ZIP compression method in PDX: 12"},
        {"wrong uncompressed size", buildZip({{"a.odx", doc, 8, 7}}), "failed to inflate ZIP entry"},
        {"short uncompressed size", buildZip({{"a.odx", "<ODX>" + std::string(100, ' ') + "</ODX>", 8, 10}}),
         "failed to inflate ZIP entry"},
        {"corrupt deflate data", patched(30 + 5, "\xFF\xFF\xFF"s), "failed to inflate ZIP entry"},
        {"member is not XML", buildZip({{"a.odx", "<ODX>", 0}}), "failed to parse ODX XML: Start-end tags mismatch"},
        {"empty plain file", "", "failed to parse ODX XML: No document element found"},
        {"absurd declared size", buildZip({{"a.odx", doc, 8, 0xFFFFFFFFu}}),
         "ZIP entry too large: a.odx declares 4294967295 bytes (limit 536870912)"},
        {"declared size no deflate stream reaches", buildZip({{"a.odx", doc, 8, 100u << 20}}),
         "failed to inflate ZIP entry"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf(c.contents), c.message) << c.what;
    }
    // The unpatched archive must load, so every failure above comes from its patch.
    EXPECT_EQ(errorOf(good), "(loaded)");
    try {
        // A directory path fails at opening with the same message form as a missing file.
        loadPdx(dir.string());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open PDX file: " + dir.string());
    }
    try {
        loadPdx((dir / "missing.pdx").string());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open PDX file: " + (dir / "missing.pdx").string());
    }
}

TEST_F(PdxLoaderTest, EndRecordIsTheLastSignatureInRange) {
    const std::string doc = "<ODX><ECU-VARIANT ID='E'><SHORT-NAME>E</SHORT-NAME></ECU-VARIANT></ODX>";
    // A comment that itself holds an end record far enough from the end is taken instead.
    const std::string decoy = std::string("PK\x05\x06", 4) + std::string(6, '\0') + std::string("\x00\x00", 2) +
                              std::string(4, '\0') + std::string(4, '\0') + std::string(2, '\0');
    EXPECT_EQ(loadPdx(write("c.pdx", buildZip({{"a.odx", doc, 8}}, "plain comment"))).variants.size(), 1u);
    EXPECT_EQ(loadPdx(write("d.pdx", buildZip({{"a.odx", doc, 8}}, decoy + std::string(22, ' ')))).variants.size(), 0u);
    // Closer than 22 bytes to the end it is out of the scanned range.
    const std::string late = std::string("PK\x05\x06", 4) + std::string(10, ' ');
    EXPECT_EQ(loadPdx(write("e.pdx", buildZip({{"a.odx", doc, 8}}, late))).variants.size(), 1u);
}

TEST_F(PdxLoaderTest, ZipBombsAreInflatedOnlyUpToTheirDeclaredSize) {
    // A highly compressible member is fine at its true size ...
    const std::string padding(8u << 20, ' ');
    const std::string doc = "<ODX>" + padding + "<ECU-VARIANT ID='E'><SHORT-NAME>E</SHORT-NAME></ECU-VARIANT></ODX>";
    EXPECT_EQ(loadPdx(write("big.pdx", buildZip({{"a.odx", doc, 8}}))).variants.size(), 1u);
    // ... but a size smaller than what the stream holds stops inflation there.
    EXPECT_EQ(errorOf(buildZip({{"a.odx", doc, 8, 4096}})), "failed to inflate ZIP entry");
}

TEST(DescriptionCleaning, MarkupEntitiesAndWhitespace) {
    // Markup becomes whitespace, as x<?pi?>y shows; runs of whitespace collapse to one space and
    // the ends are trimmed. A "<" with no closing ">" stays, a stray ">" is dropped, and entities
    // are decoded once, so "&amp;lt;" gives "&lt;".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>Engine</p>", "Engine"},
        {"a > b", "a b"},
        {"a < b", "a < b"},
        {"tail <", "tail <"},
        {"<br/><!-- x -->", ""},
        {"  \t\n ", ""},
        {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
        {"&amp;lt;", "&lt;"},
        {"&quot;q&quot; &apos;a&apos;", "\"q\" 'a'"},
        {"one\r\n\ttwo  three ", "one two three"},
        {"x<?pi?>y", "x y"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(cleanDescription(input), expected) << input;
}

}  // namespace
}  // namespace karv::odx

namespace karv::odx {
namespace {

// Damaged archives of every sort end in an error, never a crash or a hang.
TEST_F(PdxLoaderTest, MutatedArchivesLoadOrFailCleanly) {
    const std::string odx = readFile(kFixtures + "/engine.odx-d");
    const std::string good = buildZip({{"a.odx", odx, 8}, {"b.odx-c", odx.substr(0, 2000), 0}}, "c");
    // A fixed seed makes the 300 rounds identical on every run, so a failing mutation can be
    // replayed.
    uint32_t seed = 12345;
    // A linear congruential step on 32-bit wraparound; the low 8 bits, the least random, are
    // dropped.
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int failures = 0;
    for (int round = 0; round < 300; ++round) {
        std::string copy = good;
        const int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) {
            // Aim most edits at the headers, where lengths and offsets live.
            const size_t at = next() % 3 == 0 ? next() % copy.size() : copy.size() - 1 - next() % 140;
            copy[at] = static_cast<char>(next());
        }
        // One round in five also truncates the file to a random length, possibly zero.
        if (next() % 5 == 0) copy.resize(next() % copy.size());
        const std::string path = write("m.pdx", copy);
        try {
            loadPdx(path);
        } catch (const std::runtime_error&) {
            ++failures;
        }
    }
    // At least one round must be refused, showing the edits reached bytes the loader checks.
    EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace karv::odx
