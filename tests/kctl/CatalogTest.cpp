/*
 * Checks the vehicle catalog scan, its labels and query filter, and the one-line configuration
 * summary. Each catalog test builds files in a TempDir, runs catalog() on that directory and
 * compares the labels in result order, while the filter test works on hand-built entries. The
 * summary test checks the fixed texts for missing configuration, then compares the bundle
 * fingerprint with a SHA-256 prefix that python3 computes over the same bytes written to a file.
 */
#include "kctl/client/Catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "kctl/client/ConfigSummary.h"
#include "kctl/client/Files.h"
#include "tests/kctl/Support.h"

namespace karv::client {
namespace {

namespace fs = std::filesystem;
using karv::testing::failureOf;
using karv::testing::TempDir;
using nlohmann::json;

// Maps each entry to its catalog_label in the order catalog() returned, so one assertion covers
// both the label text and the sort.
std::vector<std::string> labels(const json& entries) {
    std::vector<std::string> out;
    for (const json& e : entries) out.push_back(catalog_label(e));
    return out;
}

TEST(Catalog, OrderAndLabels) {
    TempDir dir;
    // One ECU is referenced by path and one is inline; the expected label lists the protocols as
    // kwp+uds, lowercased and alphabetical, though the file names uds first, and counts both ECUs.
    dir.write("demo.json", R"({"name":"Demo","vin":"V1","ecus":[{"kind":"uds","path":"ecus/e.json"},{"kind":"KWP"}]})");
    dir.write("ecus/e.json", R"({"kind":"uds","name":"Engine","uds":{"vin":"ABC"}})");
    const json entries = catalog(dir.path());
    // Vehicles come before ECUs, and the group column is the entry's directory relative to the
    // root, "." for the root itself; the ECU takes its VIN from its uds section.
    EXPECT_EQ(labels(entries), (std::vector<std::string>{"[vehicle] .  Demo [kwp+uds V1 2 ECUs] demo.json",
                                                         "[ecu] ecus  Engine [uds ABC 1 ECUs] ecus/e.json"}));
    const json& e = entries[1];
    // Every entry carries exactly 11 fields, and path is absolute: the root joined with the
    // relative display path.
    EXPECT_EQ(e.size(), 11u);
    EXPECT_EQ(e["path"], (dir.path() / "ecus/e.json").string());
    EXPECT_EQ(e["loadable"], true);
    EXPECT_EQ(e["loader"], "apply_bundle");
    EXPECT_EQ(e["source_root"], dir.path().string());
    // The count is stored as an unsigned number, not as a signed one or as text.
    EXPECT_TRUE(e["ecu_count"].is_number_unsigned());
}

TEST(Catalog, WhatIsScannedAndHowItSorts) {
    TempDir dir;
    // An upper-case extension is not picked up, so only a lower-case .json suffix counts, and
    // x.json.bak is skipped as well.
    dir.write("X.JSON", R"({"kind":"uds"})");
    dir.write("x.json.bak", R"({"kind":"uds"})");
    // Hidden directories are scanned, and a numeric name is shown as its text, 7.
    dir.write(".cache/hidden.json", R"({"kind":"obd2","name":7})");
    dir.write("legacy/a.json", R"({"kind":"kwp","name":"A"})");
    dir.write("ecus/b.json", R"({"kind":"uds","name":"B"})");
    dir.write("ecus/c.json", R"({"kind":"KWP","name":"C"})");
    // The kind is case-folded, an empty uds VIN gives way to the kwp VIN K9, and a missing name
    // falls back to the file stem, caps.
    dir.write("ecus/caps.json", R"({"kind":"UDS","uds":{"vin":""},"kwp":{"vin":"K9"}})");
    // A kind other than uds or kwp, an ecus object, trailing text, a top-level array and the
    // upper-case file all stay out of the expected list.
    dir.write("other/can.json", R"({"kind":"can"})");
    dir.write("other/obj.json", R"({"ecus":{"a":1}})");
    dir.write("other/bad.json", R"({"kind":"uds"} trailing)");
    dir.write("other/arr.json", R"([1])");
    // A file whose ecus array holds only paths is listed as a vehicle with a blank protocol and
    // VIN, named after its stem, with 2 ECUs.
    dir.write("files.json", R"({"ecus":[{"path":"a.json"},{"path":"b.json"}]})");
    // An empty name stays empty rather than falling back to the stem, which leaves three spaces
    // after a/b in the label.
    dir.write("a/b/c.json", R"({"kind":"uds","name":""})");
    // A named pipe with a .json name is absent from the expected list.
    mkfifo((dir.path() / "fifo.json").c_str(), 0600);
    const json entries = catalog(dir.path());
    // Within the ecus group the kwp entry C comes ahead of the uds entries B and caps.
    EXPECT_EQ(labels(entries), (std::vector<std::string>{
                                   "[vehicle] .  files [  2 ECUs] files.json",
                                   "[ecu] .cache  7 [obd2  1 ECUs] .cache/hidden.json",
                                   "[ecu] a/b   [uds  1 ECUs] a/b/c.json",
                                   "[ecu] ecus  C [kwp  1 ECUs] ecus/c.json",
                                   "[ecu] ecus  B [uds  1 ECUs] ecus/b.json",
                                   "[ecu] ecus  caps [uds K9 1 ECUs] ecus/caps.json",
                                   "[ecu] legacy  A [kwp  1 ECUs] legacy/a.json",
                               }));
}

TEST(Catalog, RootErrorsAndTilde) {
    TempDir dir;
    // An existing but empty directory gives an empty array, not an error, while a regular file as
    // root is refused with its path.
    EXPECT_EQ(catalog(dir.path()), json::array());
    const fs::path file = dir.write("f", "x");
    EXPECT_EQ(failureOf([&] { catalog(file); }), "Vehicle directory does not exist: " + file.string());
    // HOME is pointed at the temp dir so "~/v" expands into it, then restored right after the
    // call, before any ASSERT can return early.
    const char* old = std::getenv("HOME");
    const std::string saved = old ? old : "";
    setenv("HOME", dir.path().c_str(), 1);
    dir.write("v/e.json", R"({"kind":"uds"})");
    const json entries = catalog("~/v");
    setenv("HOME", saved.c_str(), 1);
    ASSERT_EQ(entries.size(), 1u);
    // Both source_root and path report the expanded directory, not the tilde form.
    EXPECT_EQ(entries[0]["source_root"], (dir.path() / "v").string());
    EXPECT_EQ(entries[0]["path"], (dir.path() / "v/e.json").string());
}

// All query terms must match, case-insensitively and in any order; "ABC-123" finds ABC123 and "x9"
// finds X-9, so hyphens are ignored between letters and digits.
TEST(Catalog, Filters) {
    const json entries = json::parse(R"([
      {"name":"Golf","vin":"ABC123","display_path":"golf.json","kind":"vehicle","protocol":"uds","group":"."},
      {"name":"Golf","vin":"","display_path":"golf-kwp.json","kind":"vehicle","protocol":"kwp","group":"."},
      {"name":"Polo","vin":"X-9","display_path":"p/polo.json","kind":"ecu","protocol":"uds","group":"p"}])");
    auto names = [&](const std::string& q) {
        std::vector<std::string> out;
        for (const json& e : filter_catalog(entries, q)) out.push_back(e["display_path"]);
        return out;
    };
    EXPECT_EQ(names("golf uds"), (std::vector<std::string>{"golf.json"}));
    EXPECT_EQ(names("UDS GOLF"), (std::vector<std::string>{"golf.json"}));
    EXPECT_EQ(names("ABC-123"), (std::vector<std::string>{"golf.json"}));
    // A blank query keeps every entry in its original order.
    EXPECT_EQ(names("   "), (std::vector<std::string>{"golf.json", "golf-kwp.json", "p/polo.json"}));
    // A lone "-" matches literally, so only entries containing a hyphen (golf-kwp.json, VIN X-9)
    // are returned.
    EXPECT_EQ(names("-"), (std::vector<std::string>{"golf-kwp.json", "p/polo.json"}));
    EXPECT_EQ(names("x9"), (std::vector<std::string>{"p/polo.json"}));
    EXPECT_EQ(names("nothing"), (std::vector<std::string>{}));
}

// Runs python3 through popen with the given Python expression as hashlib.sha256's argument and
// returns the first 12 hex digits, an independent reference for the digest. The expression sits
// inside double quotes in the shell command, so callers quote paths with single quotes. If the
// pipe cannot be opened, the result is empty and the comparison fails.
std::string pythonSha(const std::string& pythonBytes) {
    std::string out;
    const std::string command = "/usr/bin/python3 -c \"import hashlib,sys; sys.stdout.write(hashlib.sha256(" +
                                pythonBytes + ").hexdigest()[:12])\"";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[128];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) pclose(pipe);
    return out;
}

TEST(ConfigSummary, FixedTextsAndTheLine) {
    // Null, an array and an empty object all count as no configuration.
    EXPECT_EQ(config_summary(json()), "No configuration");
    EXPECT_EQ(config_summary(json::array()), "No configuration");
    EXPECT_EQ(config_summary(json::object()), "No configuration");
    // A non-object config with a preset reports only the preset.
    EXPECT_EQ(config_summary(json{{"activePreset", "drive"}, {"config", 5}}), "preset drive");
    EXPECT_EQ(config_summary(json{{"activePreset", ""}, {"config", {{"bundle", nullptr}}}}), "No vehicle bundle");
    // A null preset with no bundle, or a bundle whose vehicle_json is empty, gives the "loaded"
    // wording.
    EXPECT_EQ(config_summary(json{{"activePreset", nullptr}, {"config", json::object()}}), "No vehicle bundle loaded");
    EXPECT_EQ(config_summary(json{{"config", {{"bundle", {{"vehicle_json", ""}}}}}}), "No vehicle bundle loaded");

    const std::string vehicle = R"({"name":"Golf","vin":"V","ecus":[{"kind":"uds"},{"kind":"kwp"}]})";
    const json files = json::parse(R"([{"name":"b.json","contents":"BB"},{"name":"a.json","contents":"AA"}])");
    json result = {{"rev", 7},
                   {"config",
                    {{"bundle",
                      {{"vehicle_json", vehicle},
                       {"ecu_files", files},
                       {"metadata", {{"source", {{"display_path", ""}, {"path", "golf.json"}}}}}}}}}};
    // The fingerprint covers vehicle_json and then, for each ECU file sorted by name (a.json
    // before b.json, though the list has b first), a NUL, the name, a NUL and the contents. The
    // explicit length of 20 keeps the embedded NULs that a plain C-string constructor would cut
    // off.
    std::string input = vehicle;
    input += std::string("\0a.json\0AA\0b.json\0BB", 20);
    TempDir dir;
    const fs::path file = dir.write("input", input);
    // The reference digest is taken over the file read in binary mode, byte for byte the same as
    // the input.
    const std::string digest = pythonSha("open('" + file.string() + "','rb').read()");
    EXPECT_EQ(config_summary(result), "Golf V kwp+uds  golf.json sha256:" + digest + " rev=7");
    // File order does not matter; the string rev reads the same.
    std::swap(result["config"]["bundle"]["ecu_files"][0], result["config"]["bundle"]["ecu_files"][1]);
    // A string rev is printed just like the numeric 7.
    result["rev"] = "7";
    EXPECT_EQ(config_summary(result), "Golf V kwp+uds  golf.json sha256:" + digest + " rev=7");
    // Moving text between name and contents changes the fingerprint.
    result["config"]["bundle"]["ecu_files"][0] = {{"name", "a.jsonA"}, {"contents", "A"}};
    EXPECT_NE(config_summary(result), "Golf V kwp+uds  golf.json sha256:" + digest + " rev=7");

    // Text that is not JSON still gets a digest of its raw bytes, with the generic label "vehicle
    // bundle", and a missing rev is printed as "?".
    json bare = {{"config", {{"bundle", {{"vehicle_json", "not json"}}}}}};
    const fs::path plain = dir.write("plain", "not json");
    EXPECT_EQ(config_summary(bare), "vehicle bundle sha256:" + pythonSha("open('" + plain.string() + "','rb').read()") +
                                        " rev=?");
    bare["config"]["bundle"]["vehicle_json"] = R"({"vin":"Q"})";
    bare["config"]["bundle"]["metadata"] = {{"source", {{"name", "n"}}}};
    // With a VIN but no name, the line starts "vehicle Q" followed by blank fields; only the first
    // 12 characters are compared because the digest varies.
    EXPECT_EQ(config_summary(bare).substr(0, 12), "vehicle Q   ");
}

}  // namespace
}  // namespace karv::client
