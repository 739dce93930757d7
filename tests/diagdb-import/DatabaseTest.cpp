/*
 * Tests the ODX collector. collectDocument parses XML text and merges requests, layers and ECU
 * variant ids into a Database. The tests then read that Database through codedConstPrefix,
 * paramWidth, parseUnsigned and collectLayerServices. collectLayerServices resolves the services a
 * layer gets through its parent references, tracking the layers it is currently inside in a
 * caller-owned set and counting its work against a ResolutionBudget. The documents are assembled
 * from small string helpers. The tests also cover malformed XML, very deep nesting, and
 * inheritance graphs whose number of paths grows exponentially.
 */
#include "diagdb-import/Database.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace karv::odx {
namespace {

using Bytes = std::vector<uint8_t>;

// collectDocument can also merge several documents into one Database, as a later test shows. This
// helper always starts from an empty one.
Database collect(const std::string& text) {
    Database database;
    collectDocument(database, text);
    return database;
}

// The spaces around " RQ " check that short names are trimmed. DOP.W gives a 24-bit coded type for
// the DOP-REF cases.
std::string requestDocument(const std::string& params) {
    return "<ODX xmlns:xsi='x'><DATA-OBJECT-PROP ID='DOP.W'><DIAG-CODED-TYPE><BIT-LENGTH>24</BIT-LENGTH>"
           "</DIAG-CODED-TYPE></DATA-OBJECT-PROP><REQUEST ID='RQ'><SHORT-NAME> RQ </SHORT-NAME><PARAMS>" +
           params + "</PARAMS></REQUEST></ODX>";
}

std::string param(const std::string& type, const std::string& body) {
    return "<PARAM xsi:type='" + type + "'>" + body + "</PARAM>";
}

// The prefix is built from the leading constant params, in order, each written big-endian at its
// BYTE-POSITION. Each width comes from BYTE-LENGTH, from BIT-LENGTH/8, or from the referenced DOP,
// and is otherwise 1. The scan stops at the first param of another type. For example, 34 (0x22) at
// byte 0 with width 1 and 61840 (0xF190) at byte 1 with width 2 give 22 F1 90.
TEST(OdxDatabase, ConstantPrefixFollowsPositionsWidthsAndTypes) {
    const std::string sid = param("CODED-CONST", "<BYTE-POSITION>0</BYTE-POSITION><CODED-VALUE>34</CODED-VALUE>"
                                                 "<DIAG-CODED-TYPE><BIT-LENGTH>8</BIT-LENGTH></DIAG-CODED-TYPE>");
    const std::string did = param("CODED-CONST", "<BYTE-POSITION>1</BYTE-POSITION><CODED-VALUE>61840</CODED-VALUE>"
                                                 "<DIAG-CODED-TYPE><BIT-LENGTH>16</BIT-LENGTH></DIAG-CODED-TYPE>");
    const std::string value = param("VALUE", "<BYTE-LENGTH>4</BYTE-LENGTH>");
    struct Case {
        const char* what;
        std::string params;
        Bytes prefix;
        uint64_t firstWidth;
    };
    // Some traces. 258 is 0x102, so width 1 keeps 02. 65536 through the 24-bit DOP gives 01 00 00.
    // A width of 10 places UINT64_MAX in the last eight bytes after two zeros. A zero-width
    // constant adds nothing but does not end the scan, so the sid that follows still lands at
    // position 0.
    const std::vector<Case> cases = {
        {"sid and did, then a value", sid + did + value, {0x22, 0xF1, 0x90}, 1},
        {"stops at the first other type", sid + value + did, {0x22}, 1},
        {"hexadecimal coded value counts as none",
         param("CODED-CONST", "<CODED-VALUE>0x22</CODED-VALUE><BIT-LENGTH>16</BIT-LENGTH>"), {0, 0}, 2},
        {"byte length pads on the left", param("PHYS-CONST", "<BYTE-LENGTH>2</BYTE-LENGTH><CODED-VALUE>1</CODED-VALUE>"),
         {0, 1}, 2},
        {"narrow width keeps the low byte",
         param("PHYSICAL-CONSTANT", "<BYTE-LENGTH>1</BYTE-LENGTH><CODED-VALUE>258</CODED-VALUE>"), {2}, 1},
        {"position beyond the start zero-fills",
         param("CODED-CONST", "<BYTE-POSITION>3</BYTE-POSITION><CODED-VALUE>7</CODED-VALUE>"), {0, 0, 0, 7}, 1},
        {"width from the referenced DOP",
         param("CODED-CONST", "<CODED-VALUE>65536</CODED-VALUE><DOP-REF ID-REF='DOP.W'/>"), {1, 0, 0}, 3},
        {"unknown DOP gives one byte", param("CODED-CONST", "<CODED-VALUE>5</CODED-VALUE><DOP-REF ID-REF='nope'/>"),
         {5}, 1},
        {"wider than eight bytes gets leading zeros",
         param("CODED-CONST", "<BYTE-LENGTH>10</BYTE-LENGTH><CODED-VALUE>18446744073709551615</CODED-VALUE>"),
         {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 10},
        {"zero width writes nothing", param("CODED-CONST", "<BYTE-LENGTH>0</BYTE-LENGTH><CODED-VALUE>9</CODED-VALUE>") + sid,
         {0x22}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Database database = collect(requestDocument(c.params));
        const Pdu& pdu = database.requests.at("RQ");
        EXPECT_EQ(pdu.shortName, "RQ");
        EXPECT_EQ(codedConstPrefix(&pdu, database), c.prefix);
        EXPECT_EQ(paramWidth(pdu.params.at(0), database), c.firstWidth);
    }
    // A null PDU yields an empty prefix, not a failure.
    EXPECT_TRUE(codedConstPrefix(nullptr, Database{}).empty());
}

// The type is read from any attribute named "type" or ending in ":type", and is "" when there is
// none. Only PARAM children are collected. Numbers are trimmed before parsing, so " 12 " gives 12.
// A negative or overflowing value is left unset rather than throwing. A REQUEST without an ID is
// dropped.
TEST(OdxDatabase, ParamTypeComesFromXsiPlainOrAnyNamespacedTypeAttribute) {
    const Database database = collect(
        "<ODX><REQUEST ID='RQ'><PARAMS>"
        "<PARAM xsi:type='CODED-CONST'/><PARAM type='VALUE'/><PARAM odx:type='PHYS-CONST'/>"
        "<PARAM a:b='x' :type='RESERVED'/><PARAM/><NOT-A-PARAM/>"
        "<PARAM><BYTE-POSITION> 12 </BYTE-POSITION><BIT-LENGTH>-1</BIT-LENGTH><CODED-VALUE>00042</CODED-VALUE>"
        "<REQUEST-BYTE-POS>99999999999999999999999</REQUEST-BYTE-POS></PARAM>"
        "</PARAMS></REQUEST><REQUEST><SHORT-NAME>no id</SHORT-NAME></REQUEST></ODX>");
    ASSERT_EQ(database.requests.size(), 1u);
    const std::vector<Param>& params = database.requests.at("RQ").params;
    ASSERT_EQ(params.size(), 6u);
    EXPECT_EQ(params[0].type, "CODED-CONST");
    EXPECT_EQ(params[1].type, "VALUE");
    EXPECT_EQ(params[2].type, "PHYS-CONST");
    EXPECT_EQ(params[3].type, "RESERVED");  // ":type" alone is five characters, enough
    EXPECT_EQ(params[4].type, "");
    EXPECT_EQ(params[5].bytePosition, 12u);
    EXPECT_FALSE(params[5].bitLength.has_value());
    EXPECT_EQ(params[5].codedValue, 42u);
    EXPECT_FALSE(params[5].requestBytePos.has_value());
}

// parseUnsigned takes the whole text as decimal, with any number of leading zeros, up to
// UINT64_MAX. Overflow, signs, spaces, hex and trailing letters all give nullopt. Trimming happens
// in the callers, as the test above shows.
TEST(OdxDatabase, UnsignedNumbersAreWholeDecimalTexts) {
    EXPECT_EQ(parseUnsigned("0"), 0u);
    EXPECT_EQ(parseUnsigned("000"), 0u);
    EXPECT_EQ(parseUnsigned("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parseUnsigned("0000018446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "18446744073709551616", "-1", "+1", "1 ", " 1", "0x10", "1a"}) {
        EXPECT_FALSE(parseUnsigned(bad).has_value()) << bad;
    }
}

// The id serves as both the layer's ID and its short name. Each service gets the ID "DS." followed
// by its short name, so services from different layers share IDs whenever their names match.
std::string layer(const std::string& kind, const std::string& id, const std::string& parents,
                  const std::vector<std::string>& services) {
    std::string text = "<" + kind + " ID='" + id + "'><SHORT-NAME>" + id + "</SHORT-NAME><DIAG-COMMS>";
    for (const std::string& s : services) text += "<DIAG-SERVICE ID='DS." + s + "'><SHORT-NAME>" + s + "</SHORT-NAME></DIAG-SERVICE>";
    return text + "</DIAG-COMMS><PARENT-REFS>" + parents + "</PARENT-REFS></" + kind + ">";
}

// The identifier of layer `number` in the generated inheritance trees.
std::string layerId(int number) {
    std::string id = "L";
    id += std::to_string(number);
    return id;
}

// The listed short names are filtered out only for services reaching the layer through this one
// reference.
std::string parentRef(const std::string& id, const std::vector<std::string>& notInherited = {}) {
    std::string text = "<PARENT-REF ID-REF='" + id + "'><NOT-INHERITED-DIAG-COMMS>";
    for (const std::string& n : notInherited) {
        text += "<NOT-INHERITED-DIAG-COMM><DIAG-COMM-SNREF SHORT-NAME='" + n + "'/></NOT-INHERITED-DIAG-COMM>";
    }
    return text + "</NOT-INHERITED-DIAG-COMMS></PARENT-REF>";
}

// The set tracks the layers currently being entered, and it must be empty afterwards. That shows
// collectLayerServices removes each layer on the way out, so the same set can be reused across
// calls.
std::vector<std::string> resolve(const Database& database, const std::string& id) {
    std::set<std::string> inProgress;
    std::vector<std::string> names;
    for (const RawService& s : collectLayerServices(id, database, inProgress)) names.push_back(s.shortName);
    EXPECT_TRUE(inProgress.empty());
    return names;
}

TEST(OdxDatabase, InheritanceListsParentsFirstRepeatsSharedLayersAndStopsAtCycles) {
    const Database database = collect(
        "<ODX>" + layer("PROTOCOL", "C", parentRef("A"), {"c1", "shared"}) +
        layer("BASE-VARIANT", "B", parentRef("C"), {"b1"}) +
        layer("ECU-VARIANT", "A", parentRef("B", {"shared"}) + parentRef("C") + parentRef("FG.Nowhere") + "<PARENT-REF/>",
              {"a1", "shared"}) +
        "<FUNCTIONAL-GROUP ID='FG'><SHORT-NAME>fg</SHORT-NAME></FUNCTIONAL-GROUP></ODX>");
    // C is reached twice (through B and directly) but each short name counts
    // once; the filter on B's reference hides only what arrives through B, so
    // C's "shared" comes in directly, and A's own "shared" takes its place.
    // C's reference back to A adds nothing.
    EXPECT_EQ(resolve(database, "A"), (std::vector<std::string>{"c1", "b1", "shared", "a1"}));
    // From C, the way back to C is cut wherever it is met.
    EXPECT_EQ(resolve(database, "C"), (std::vector<std::string>{"b1", "a1", "shared", "c1"}));
    // FG is a functional group and is not stored as a layer, so resolving it finds nothing. The
    // reference to FG.Nowhere and the empty PARENT-REF are skipped, and only the three real layers
    // are kept.
    EXPECT_TRUE(resolve(database, "FG").empty());
    EXPECT_EQ(database.layers.size(), 3u);
}

TEST(OdxDatabase, TheNearestDefinitionOfAServiceWins) {
    // Service ids name the layer that defines them, so the winner can be told.
    const auto own = [](const std::string& layerId, const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& n : names) {
            text += "<DIAG-SERVICE ID='" + layerId + "." + n + "'>" + (n.empty() ? "" : "<SHORT-NAME>" + n + "</SHORT-NAME>") +
                    "</DIAG-SERVICE>";
        }
        return text;
    };
    const auto node = [&](const char* kind, const std::string& id, const std::string& parents,
                          const std::vector<std::string>& names) {
        return std::string("<") + kind + " ID='" + id + "'><SHORT-NAME>" + id + "</SHORT-NAME><DIAG-COMMS>" +
               own(id, names) + "</DIAG-COMMS><PARENT-REFS>" + parents + "</PARENT-REFS></" + kind + ">";
    };
    const Database database = collect(
        "<ODX>" + node("PROTOCOL", "P", "", {"session", "reset", ""}) +
        node("BASE-VARIANT", "Q", "", {"reset", "extra"}) +
        node("BASE-VARIANT", "B", parentRef("P") + parentRef("Q"), {"read", "reset"}) +
        node("ECU-VARIANT", "V", parentRef("B", {"extra"}), {"read", "", "own"}) + "</ODX>");
    // Collects IDs rather than short names, because every definition of "reset" and "read" shares
    // its short name.
    const auto ids = [&](const std::string& id) {
        std::set<std::string> inProgress;
        std::vector<std::string> out;
        for (const RawService& s : collectLayerServices(id, database, inProgress)) out.push_back(s.id);
        return out;
    };
    // Between parents the first reference's "reset" stays; then B's own replaces it in place.
    EXPECT_EQ(ids("B"), (std::vector<std::string>{"P.session", "B.reset", "P.", "Q.extra", "B.read"}));
    // V's "read" replaces B's at its place; unnamed services are never merged;
    // NOT-INHERITED still hides "extra".
    EXPECT_EQ(ids("V"), (std::vector<std::string>{"P.session", "B.reset", "P.", "V.read", "V.", "V.own"}));
}

// Two documents are merged into one database. ecuVariantIds gains one entry per ECU-VARIANT that
// has an ID, so EV appears twice, while the later layer definition replaces the earlier one in the
// map.
TEST(OdxDatabase, LayersKeepDirectChildrenAndLaterDefinitionsReplaceEarlierOnes) {
    Database database;
    collectDocument(database,
                    "<ODX><ECU-VARIANT ID='EV'><SHORT-NAME>old</SHORT-NAME></ECU-VARIANT>"
                    "<ECU-VARIANT><SHORT-NAME>no id</SHORT-NAME></ECU-VARIANT></ODX>");
    collectDocument(database,
                    "<ODX><ECU-VARIANT ID='EV'><SHORT-NAME>\n  New \t</SHORT-NAME><LONG-NAME>  </LONG-NAME>"
                    "<DESC><p>First</p>\n<p>Second <b>bold</b></p></DESC>"
                    "<DIAG-COMMS><DIAG-SERVICE ID='DS1' SEMANTIC=''><SHORT-NAME>S</SHORT-NAME>"
                    "<DESC>not the layer's</DESC><REQUEST-REF ID-REF=' RQ '/>"
                    "<POS-RESPONSE-REFS><POS-RESPONSE-REF ID-REF='P1'/><POS-RESPONSE-REF ID-REF=''/>"
                    "<POS-RESPONSE-REF ID-REF='P2'/></POS-RESPONSE-REFS></DIAG-SERVICE>"
                    "<DIAG-COMM-REF ID-REF='X'/></DIAG-COMMS></ECU-VARIANT></ODX>");
    // The short name is trimmed of newlines and tabs, and a blank LONG-NAME counts as absent. The
    // description joins the DESC text; the service's own DESC is not included. An empty SEMANTIC
    // is absent, and the request reference is kept untrimmed. Empty response references and
    // DIAG-COMM-REF entries are not collected.
    EXPECT_EQ(database.ecuVariantIds, (std::vector<std::string>{"EV", "EV"}));
    const Layer& layer = database.layers.at("EV");
    EXPECT_EQ(layer.shortName, "New");
    EXPECT_FALSE(layer.longName.has_value());
    EXPECT_EQ(layer.description, "First Second  bold");
    ASSERT_EQ(layer.services.size(), 1u);
    EXPECT_FALSE(layer.services[0].semantic.has_value());
    EXPECT_EQ(layer.services[0].requestRef, " RQ ");
    EXPECT_EQ(layer.services[0].posResponseRefs, (std::vector<std::string>{"P1", "P2"}));
}

TEST(OdxDatabase, MalformedXmlFailsWithTheParserDescriptionAndMergesNothing) {
    Database database;
    // Every malformed input must throw a runtime_error whose message starts with the fixed prefix
    // and ends with the parser's description.
    for (const char* bad : {"", "<ODX><REQUEST ID='RQ'></ODX>", "<ODX", "\xFF\xFE<"}) {
        try {
            collectDocument(database, bad);
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("failed to parse ODX XML: ", 0), 0u) << e.what();
        }
    }
    // The unclosed document contained REQUEST RQ, yet nothing was merged: a failed parse adds
    // nothing to the database.
    EXPECT_TRUE(database.requests.empty());
    try {
        collectDocument(database, "");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to parse ODX XML: No document element found");
    }
}

// With 200000 nested elements, a recursive walk would risk exhausting the stack. The REQUEST at
// the bottom must still be found.
TEST(OdxDatabase, DeepDocumentsAreWalkedWithoutRecursion) {
    std::string deep = "<ODX>";
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    deep += "<REQUEST ID='RQ'/>";
    for (int i = 0; i < 200000; ++i) deep += "</a>";
    deep += "</ODX>";
    const Database nested = collect(deep);
    EXPECT_EQ(nested.requests.count("RQ"), 1u);
}

TEST(OdxDatabase, InheritanceFanOutAndDepthStayBounded) {

    // Each layer names the next one twice: the paths double per level. Its
    // service has no short name, so no path's copy is merged away.
    std::string fan = "<ODX>";
    for (int i = 0; i < 30; ++i) {
        const std::string next = layerId(i + 1);
        fan += layer("BASE-VARIANT", layerId(i), parentRef(next) + parentRef(next), {""});
    }
    fan += "</ODX>";
    // Layers L0 to L29 each reference the next one twice, and L30 is never defined. From L0 there
    // are 2^30 paths. A budget limit of 20000 makes the call throw soon after the limit is
    // reached, and the set is still left empty by the exception.
    const Database wide = collect(fan);
    std::set<std::string> inProgress;
    ResolutionBudget small;
    small.limit = 20000;
    EXPECT_THROW(collectLayerServices("L0", wide, inProgress, small), std::runtime_error);
    EXPECT_TRUE(inProgress.empty());
    EXPECT_LT(small.used, 20100u);
    ResolutionBudget enough;
    // From L20 the walk runs to L29, visiting each level twice as often as the one before:
    // 1+2+…+512 = 1023 unnamed services, all kept because unnamed services are never merged.
    EXPECT_EQ(collectLayerServices("L20", wide, inProgress, enough).size(), 1023u);

    // A chain longer than any real database nests.
    std::string chain = "<ODX>";
    for (int i = 0; i < 1000; ++i) {
        chain += layer("BASE-VARIANT", layerId(i), parentRef(layerId(i + 1)), {});
    }
    chain += "</ODX>";
    const Database longChain = collect(chain);
    // A single chain 1000 layers deep throws even with a default budget, although it has only one
    // path.
    EXPECT_THROW(collectLayerServices("L0", longChain, inProgress), std::runtime_error);
}

}  // namespace
}  // namespace karv::odx
