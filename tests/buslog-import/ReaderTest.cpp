// The line readers: candump, candump CSV, generic CSV, CL1000 and Nodalink.
#include <gtest/gtest.h>

#include "BuslogTestSupport.h"
#include "buslog-import/LogReaders.h"

using namespace karv::canlog;

namespace {

// One single-line input, whether it should yield a frame, and the warning text expected after the
// line prefix.
struct LineCase {
    std::string line;
    bool frame;
    std::string warning;  // empty: none
};

void expectLineCases(AnalysisResult (*reader)(std::string_view), const std::vector<LineCase>& cases) {
    for (const LineCase& c : cases) {
        const AnalysisResult r = reader(c.line);
        EXPECT_EQ(r.frames.size(), c.frame ? 1u : 0u) << c.line;
        if (c.warning.empty()) {
            EXPECT_TRUE(r.warnings.empty()) << c.line << ": " << (r.warnings.empty() ? "" : r.warnings[0]);
        } else {
            ASSERT_EQ(r.warnings.size(), 1u) << c.line;
            EXPECT_EQ(r.warnings[0], "line 1: " + c.warning) << c.line;
        }
        if (!c.frame) {
            EXPECT_EQ(r.linesSkipped, 1u) << c.line;
        }
    }
}

// Builds n payload tokens cycling 00 to 09, each with a leading blank, so n = 12 gives " 00 01 ...
// 09 00 01".
std::string repeatTokens(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " 0" + std::to_string(i % 10);
    return s;
}

}  // namespace

TEST(CandumpReader, LineTable) {
    // A bracketed length of 12 is a valid CAN FD size but 9 is not, since CAN FD lengths above 8
    // step through 12, 16, 20, 24, 32, 48 and 64. Lines that do not look like frames, such as a
    // missing separator, a missing id or a non-finite time, are skipped without a warning.
    expectLineCases(analyzeCandump, {
        {"(1700000000.500000) can0 123#1122", true, ""},
        {"vcan1 1ABCDEF0#", true, ""},
        {"can0 7FF#00", true, ""},
        {"(12.5) can0 123 [3] 01 02 03", true, ""},
        {"can0 123 [03] 01 02 03", true, ""},
        {"can0 123 [12]" + repeatTokens(12), true, ""},
        {"can0 123 [9]" + repeatTokens(9), false, "CAN FD payload length is not representable by a CAN FD DLC"},
        {"can0 123 [3] 01 02", false, "CAN line ended before declared DLC"},
        {"can0 123 [x] 01", false, "invalid CAN DLC"},
        {"can0 123 [] 01", false, "invalid CAN DLC"},
        {"can0 123 [2] 01 1G", false, "invalid CAN payload byte"},
        {"can0 12G#00", false, "invalid CAN arbitration id"},
        {"can0 20000000#00", false, "CAN arbitration id exceeds 29-bit range"},
        {"can0 123##1AABB", false, "invalid CAN byte"},
        {"can0 123##1001122334455667788", false, "classic CAN payload must contain 0 to 8 bytes"},
        {"can0 123#R", false, "classic CAN payload must contain 0 to 8 bytes"},
        {"can0 123 8 11", false, ""},
        {"(1.0) can0", false, ""},
        {"single", false, ""},
        {"(nan) can0 123#11", false, ""},
    });
    const AnalysisResult r = analyzeCandump("(1700000000.500000) can0 123#1122");
    ASSERT_EQ(r.frames.size(), 1u);
    // The parenthesised time is kept as seconds.
    EXPECT_EQ(r.frames[0].timestamp, 1700000000.5);
    EXPECT_EQ(r.frames[0].channel, "can0");
    EXPECT_EQ(r.frames[0].frame.payload(), (std::vector<uint8_t>{0x11, 0x22}));
    EXPECT_FALSE(r.frames[0].frame.extended);
    EXPECT_TRUE(analyzeCandump("vcan1 1ABCDEF0#").frames[0].frame.extended);
    // An id above 0x7FF is marked extended even with three digits, as is any eight-digit id.
    EXPECT_TRUE(analyzeCandump("can0 800#00").frames[0].frame.extended);
    EXPECT_TRUE(analyzeCandump("can0 123 [12]" + repeatTokens(12)).frames[0].frame.isFD);
}

TEST(CandumpReader, CountsLinesCommentsAndWarnings) {
    // Empty input still counts as one line, and a final newline adds an empty last line.
    const AnalysisResult empty = analyzeCandump("");
    EXPECT_EQ(empty.linesSeen, 1u);
    EXPECT_EQ(empty.linesSkipped, 0u);
    EXPECT_EQ(analyzeCandump("x\n").linesSeen, 2u);
    const AnalysisResult r = analyzeCandump("# comment\n\n  \ncan0 12G#00\ncan0 123#11\n");
    EXPECT_EQ(r.linesSeen, 6u);
    EXPECT_EQ(r.linesSkipped, 1u);
    EXPECT_EQ(r.recordsParsed, 1u);
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"line 4: invalid CAN arbitration id"}));
}

TEST(CandumpCsvReader, Table) {
    // The header row is not a frame; with no time column, frames are timed by index in 1 ms steps.
    const AnalysisResult r = analyzeCandumpCsv("id,data\n7E0,02 10 03\n7E8,0x065003");
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].timestamp, 0.0);
    EXPECT_EQ(r.frames[1].timestamp, 0.001);
    // A 0x prefix on a packed byte string is accepted.
    EXPECT_EQ(r.frames[1].frame.payload(), (std::vector<uint8_t>{0x06, 0x50, 0x03}));
    EXPECT_EQ(r.frames[0].channel, "csv");
    EXPECT_EQ(r.linesSeen, 3u);
    EXPECT_EQ(r.linesSkipped, 0u);
    // The final newline adds a fourth line.
    EXPECT_EQ(analyzeCandumpCsv("id,data\n7E0,02 10 03\n7E8,0x065003\n").linesSeen, 4u);

    struct Case {
        std::string text;
        size_t frames, skipped;
        std::string warning;
    };
    // A lone header is neither a frame nor skipped. A header behind a UTF-8 byte-order mark, or
    // with other column names, is skipped like any failing row. 12 data bytes make a CAN FD frame,
    // 9 cannot be expressed, and unlike candump a comment line counts as skipped.
    const std::vector<Case> cases = {
        {"ID, Data Bytes", 0, 0, ""},
        {"\xEF\xBB\xBFid,data", 0, 1, ""},
        {"Id,Payload", 0, 1, ""},
        {"7E0", 0, 1, ""},
        {"7G0,00", 0, 1, "line 1: invalid CAN arbitration id"},
        {"18DAF110,02 10 03", 1, 0, ""},
        {"7E0,00 01 02 03 04 05 06 07 08 09 0A 0B", 1, 0, ""},
        {"7E0,00 01 02 03 04 05 06 07 08", 0, 1, "line 1: CAN FD payload length is not representable by a CAN FD DLC"},
        {"# comment", 0, 1, ""},
    };
    for (const Case& c : cases) {
        const AnalysisResult x = analyzeCandumpCsv(c.text);
        EXPECT_EQ(x.frames.size(), c.frames) << c.text;
        EXPECT_EQ(x.linesSkipped, c.skipped) << c.text;
        EXPECT_EQ(x.warnings.empty() ? "" : x.warnings[0], c.warning) << c.text;
    }
    // An eight-digit id makes the frame extended.
    EXPECT_TRUE(analyzeCandumpCsv("18DAF110,02 10 03").frames[0].frame.extended);
}

TEST(GenericCanCsvReader, Table) {
    const std::string header = "Time Stamp,ID,Extended,Dir,Bus,LEN,D1,D2,D3,D4,D5,D6,D7,D8\n";
    struct Case {
        std::string text;
        std::optional<uint32_t> id;
        std::vector<uint8_t> bytes;
        double time;
        bool extended;
    };
    // 1500 is read as microseconds (0.0015 s), 1700000000.5 as seconds and 1700000000500 as
    // milliseconds. Data stops at the first empty column, and quoted names and values are
    // unquoted. An ext value of yes or an id above 0x7FF marks the frame extended. A len of 1
    // keeps only the first data byte, and without a time column the time is 0.
    const std::vector<Case> cases = {
        {header + "1500,7E8,false,Rx,0,3,02,10,03,,,,,", 0x7E8, {0x02, 0x10, 0x03}, 0.0015, false},
        {header + "1700000000.5,7E8,false,Rx,0,1,02", 0x7E8, {0x02}, 1700000000.5, false},
        {header + "1700000000500,7E8,false,Rx,0,1,02", 0x7E8, {0x02}, 1700000000.5, false},
        {"id,d0,d1\n123,AA", 0x123, {0xAA}, 0.0, false},
        {"id,d0,d1\n123,AA,,BB", 0x123, {0xAA}, 0.0, false},
        {"\"ID\",\"D0\"\n\"7DF\",\"02\"", 0x7DF, {0x02}, 0.0, false},
        {"id,ext,d0\n7E0,yes,01", 0x7E0, {0x01}, 0.0, true},
        {"id,len,d0,d1\n7E0,1,01,02", 0x7E0, {0x01}, 0.0, false},
        {"id,d0\n2024,01", 0x2024, {0x01}, 0.0, true},
    };
    for (const Case& c : cases) {
        const AnalysisResult r = analyzeGenericCanCsv(c.text);
        ASSERT_EQ(r.frames.size(), 1u) << c.text;
        EXPECT_EQ(r.frames[0].frame.id, *c.id) << c.text;
        EXPECT_EQ(r.frames[0].frame.payload(), c.bytes) << c.text;
        EXPECT_DOUBLE_EQ(*r.frames[0].timestamp, c.time) << c.text;
        EXPECT_EQ(r.frames[0].frame.extended, c.extended) << c.text;
    }
    // This header is not accepted, so no row is read and none counts as skipped.
    const AnalysisResult noHeader = analyzeGenericCanCsv("id,data\n7E0,01\n7E8,02");
    EXPECT_TRUE(noHeader.frames.empty());
    EXPECT_EQ(noHeader.linesSeen, 3u);
    EXPECT_EQ(noHeader.linesSkipped, 0u);
    std::string late;
    for (int i = 0; i < 10; ++i) late += "junk\n";
    // A header after ten junk lines is not found.
    EXPECT_TRUE(analyzeGenericCanCsv(late + "id,d0\n7E0,01").frames.empty());
    // A row that ends before its data columns is skipped without a warning.
    const AnalysisResult shortRow = analyzeGenericCanCsv("id,d0,d1,d2\n7E0");
    EXPECT_EQ(shortRow.linesSkipped, 1u);
    EXPECT_TRUE(shortRow.warnings.empty());
    const AnalysisResult bad = analyzeGenericCanCsv("id,d0\n\n7E0,ZZ");
    EXPECT_EQ(bad.warnings, (std::vector<std::string>{"line 3: invalid CAN payload byte"}));
    // A time that is not finite is unreadable: the frame index stands in.
    const AnalysisResult nan = analyzeGenericCanCsv("time,id,d0\nnan,7E0,01\ninf,7E8,02\n1e300,7E8,03");
    ASSERT_EQ(nan.frames.size(), 3u);
    // 1e300 s overflows as microseconds and is replaced too, so the three rows get 0, 1 and 2 ms.
    EXPECT_EQ(nan.frames[0].timestamp, 0.0);
    EXPECT_EQ(nan.frames[1].timestamp, 0.001);
    EXPECT_EQ(nan.frames[2].timestamp, 0.002);
}

TEST(Cl1000Reader, Table) {
    const std::string head = "# Logger type: CL1000\n# comment\nTimestamp;Type;ID;Data\n";
    // 18T143010117 reads as day 18 at 14:30:10.117, counted from day 1: 17*86400 + 14*3600 + 30*60
    // + 10.117 = 1521010.117 s.
    const AnalysisResult r = analyzeCl1000(head + "18T143010117;0;7E8;0662F19056");
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_DOUBLE_EQ(*r.frames[0].timestamp, 1521010.117);
    EXPECT_FALSE(r.frames[0].frame.extended);
    EXPECT_EQ(r.frames[0].channel, "cl1000");
    // The T is optional, and type 1 marks an extended id.
    const AnalysisResult ext = analyzeCl1000(head + "18143010117;1;18DAF110;021003");
    ASSERT_EQ(ext.frames.size(), 1u);
    EXPECT_TRUE(ext.frames[0].frame.extended);
    struct Case {
        std::string text;
        uint64_t skipped;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"18T143010117;0;7E8;00\n" + head, 0, ""},
        {head + "18T143010117;2;7E8;00", 1, ""},
        {head + "1T8143010117;0;7E8;00", 1, ""},
        {head + "18T14301011;0;7E8;00", 1, ""},
        {head + "18T143010117;0;7E8", 1, ""},
        {head + "18T143010117;0;7G8;00", 1, "line 4: invalid CAN arbitration id"},
        {head + "Timestamp;Type;ID;Data", 0, ""},
    };
    for (const Case& c : cases) {
        const AnalysisResult x = analyzeCl1000(c.text);
        EXPECT_TRUE(x.frames.empty()) << c.text;
        EXPECT_EQ(x.linesSkipped, c.skipped) << c.text;
        EXPECT_EQ(x.warnings.empty() ? "" : x.warnings[0], c.warning) << c.text;
    }
}

TEST(NodalinkReader, MetadataTimesAndPeers) {
    // The first vin entry wins, with its blanks removed and letters upper-cased. Keys have their
    // first letter lowered, quoted values lose their quotes, and an entry without a comma is
    // dropped.
    const std::string log =
        "#META,vin, wkv zzz1kzpw123456 \n"
        "#META,vin,WBA00000000000001\n"
        "#META,AppInfo,\"Nodalink 2.1\"\n"
        "#META,Foo,bar\n"
        "#META,nocomma\n"
        "10:00:00.5,7E0,22 F1 90\n"
        "10:00:00.6,7E8,62 F1 90 01\n"
        "10:00:00.1234,7E0,10 03\n"
        "10:00:01,7E0,10 03\n"
        "10:00:02.0,7G0,10 03\n"
        "10:00:02.0,READ,1F 34 00 00\n";
    // The final READ of a short arbitration PDU adds no message and is not counted as skipped.
    const AnalysisResult r = analyzeNodalink(log);
    EXPECT_EQ(r.vin, "WKVZZZ1KZPW123456");
    EXPECT_EQ(r.metadata.at("vin"), "WKVZZZ1KZPW123456");
    EXPECT_EQ(r.metadata.at("appInfo"), "Nodalink 2.1");
    EXPECT_EQ(r.metadata.at("foo"), "bar");
    EXPECT_EQ(r.metadata.size(), 3u);
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(r.recordsParsed, 3u);
    // 10:00:00.5 is 10*3600 + 0.5 = 36000.5 s.
    EXPECT_EQ(*r.messages[0].timestamp, 36000.5);
    // The fraction .1234 is cut to milliseconds, giving 36000.123.
    EXPECT_EQ(*r.messages[2].timestamp, 36000.123);
    // The 7E0 request is paired with the 7E8 line that answered it.
    EXPECT_EQ(r.messages[0].peerId, 0x7E8u);
    EXPECT_EQ(r.linesSkipped, 2u);  // no fraction; bad identifier
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"line 10: invalid CAN arbitration id"}));
    // Eleven lines plus the empty line after the final newline.
    EXPECT_EQ(r.linesSeen, 12u);
}

TEST(NodalinkReader, ArbitrationPdusAndTester) {
    // WRITE of a 0x34 arbitration PDU: channel, request 0x6F1 ext 0x10, response 0x610 mask 0xFFFFFFFF ext 0xF1.
    const std::string pdu = "1F 34 00 0F 01 00 00 06 F1 10 00 00 06 10 FF FF FF FF F1";
    // The WRITE installs the pairing, so 6F1 and 610 resolve to each other with the extended
    // addresses from the PDU. The READ echo and the shorter WRITE are neither messages nor
    // skipped.
    const std::string log = "12:00:00.000,WRITE," + pdu + "\n"
                            "12:00:00.100,6F1,22 F1 90\n"
                            "12:00:00.150,610,62 F1 90 00\n"
                            "12:00:00.200,READ," + pdu + "\n"
                            "12:00:00.300,WRITE,1F 34 00 20 01\n";
    const AnalysisResult r = analyzeNodalink(log);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].peerId, 0x610u);
    EXPECT_EQ(r.messages[0].extendedAddress, 0x10);
    EXPECT_EQ(r.messages[1].peerId, 0x6F1u);
    EXPECT_EQ(r.messages[1].extendedAddress, 0xF1);
    EXPECT_EQ(r.linesSkipped, 0u);

    // Tester F1 and ECU 10: the first request is answered 10 ms later, the second only about 8.98
    // s later.
    const AnalysisResult tester = analyzeNodalink(
        "00:00:00.000,F1,22 F1 90\n00:00:00.010,10,62 F1 90 01\n00:00:00.020,F1,22 F1 91\n"
        "00:00:09.000,10,62 F1 91 02\n");
    ASSERT_EQ(tester.messages.size(), 4u);
    EXPECT_EQ(tester.messages[0].peerId, 0x10u);
    EXPECT_EQ(tester.messages[1].peerId, 0xF1u);
    EXPECT_EQ(tester.messages[2].peerId, 0xF1u);  // answered too late: the default peer
    EXPECT_EQ(tester.messages[3].peerId, 0xF1u);

    const AnalysisResult two = analyzeNodalink(
        "00:00:00.000,7E0,22 F1 90\n00:00:00.010,7E8,62 F1 90 01\n00:00:00.020,7E9,62 F1 90 02\n");
    EXPECT_EQ(two.messages[0].peerId, 0x7E0u);  // two responders: the default (no tester: itself)
    // A log holding only metadata gives no messages and no records.
    const AnalysisResult meta = analyzeNodalink("#META,a,b\n");
    EXPECT_TRUE(meta.messages.empty());
    EXPECT_EQ(meta.recordsParsed, 0u);
}
