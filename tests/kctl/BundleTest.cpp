/*
 * Covers kctl's client file helpers (text, expand_user, read_file, protocol, vin, sha256_hex) and
 * build_bundle. build_bundle reads a vehicle JSON file and the ECU files it references through
 * "path" members. It returns an object with format, version, vehicle_json text, ecu_files and
 * metadata. Each test builds a tree in a TempDir, calls the function, and compares either the
 * resulting JSON or the failure message captured by failureOf. Digests are checked against the
 * sha256sum command.
 */
#include "kctl/client/Bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "kctl/client/Files.h"
#include "tests/kctl/Support.h"

namespace karv::client {
namespace {

namespace fs = std::filesystem;
using karv::testing::failureOf;
using karv::testing::TempDir;
using nlohmann::json;

// Runs a command through popen and returns its stdout, or an empty string if popen fails. It
// serves as an independent reference for digests.
std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) pclose(pipe);
    return out;
}

const std::string kEngine = R"({"kind":"uds","name":"Engine"})";

TEST(Files, TextExpandUserAndReadFile) {
    // Strings come back unquoted, null yields the fallback, objects dump compactly with sorted
    // keys, and numbers dump as text.
    EXPECT_EQ(text(json("abc")), "abc");
    EXPECT_EQ(text(json(), "fb"), "fb");
    EXPECT_EQ(text(json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
    EXPECT_EQ(text(json(7)), "7");

    const char* oldHome = std::getenv("HOME");
    const std::string saved = oldHome ? oldHome : "";
    setenv("HOME", "/home/tester", 1);
    // "~" alone expands to the home directory with a trailing slash, while "~bob" forms are left
    // untouched.
    EXPECT_EQ(expand_user("~").string(), "/home/tester/");
    EXPECT_EQ(expand_user("~/v/x.json").string(), "/home/tester/v/x.json");
    EXPECT_EQ(expand_user("~bob/x").string(), "~bob/x");
    unsetenv("HOME");
    const char* oldProfile = std::getenv("USERPROFILE");
    // The missing-home failure is asserted only when USERPROFILE is unset as well.
    if (!oldProfile) {
        EXPECT_EQ(failureOf([] { expand_user("~/x"); }), "Cannot expand ~: home directory is unavailable");
    }
    setenv("HOME", saved.c_str(), 1);

    TempDir dir;
    // NUL, CR and LF bytes must survive read_file unchanged.
    const std::string binary("a\0b\r\n", 5);
    EXPECT_EQ(read_file(dir.write("f.bin", binary)), binary);
    EXPECT_EQ(failureOf([&] { read_file(dir.path() / "missing"); }), "Cannot read " + (dir.path() / "missing").string());
    EXPECT_EQ(failureOf([&] { read_file(dir.path()); }), "Cannot read " + dir.path().string());
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO is rejected with the same message as a missing file or a directory, instead of being
    // read.
    EXPECT_EQ(failureOf([&] { read_file(fifo); }), "Cannot read " + fifo.string());
}

TEST(Files, ProtocolVinAndSha256) {
    // A non-empty kind wins and is lowercased. An empty kind string is returned as is, a null kind
    // falls back to protocol, and a non-object gives "".
    EXPECT_EQ(protocol(json{{"kind", "UDS"}, {"protocol", "kwp"}}), "uds");
    EXPECT_EQ(protocol(json{{"kind", ""}, {"protocol", "kwp"}}), "");
    EXPECT_EQ(protocol(json{{"kind", nullptr}, {"protocol", "KWP"}}), "kwp");
    EXPECT_EQ(protocol(json::array()), "");
    // The first non-empty string vin among the sections is taken. Here an empty or numeric uds vin
    // is skipped in favour of kwp or obd2.
    EXPECT_EQ(vin(json{{"uds", {{"vin", ""}}}, {"kwp", {{"vin", "K1"}}}}), "K1");
    EXPECT_EQ(vin(json{{"uds", {{"vin", 5}}}, {"obd2", {{"vin", "O"}}}}), "O");
    EXPECT_EQ(vin(json{{"uds", "x"}}), "");
    // Lengths 55, 56 and 64 sit on either side of SHA-256 padding boundaries, and 1000 high bytes
    // test non-ASCII input.
    for (const std::string& input : {std::string(), std::string("abc"), std::string(55, 'q'), std::string(56, 'q'),
                                     std::string(64, 'z'), std::string(1000, '\x80')}) {
        TempDir dir;
        const fs::path file = dir.write("in", input);
        EXPECT_EQ(sha256_hex(input), shell("sha256sum " + file.string()).substr(0, 64)) << input.size();
    }
}

// When every reference is already in normal form, vehicle_json is the file text unchanged,
// whitespace included. A file referenced twice is bundled once.
TEST(Bundle, CleanReferencesKeepTheTextByteForByte) {
    TempDir dir;
    const std::string vehicle = "{\"name\": \"Car\",\n \"ecus\": [{\"path\": \"ecus/engine.json\"}, {\"path\": \"ecus/engine.json\"}]}\n";
    dir.write("ecus/engine.json", kEngine);
    const json bundle = build_bundle(dir.write("car.json", vehicle));
    EXPECT_EQ(bundle["format"], "karvelo.vehicle_bundle");
    EXPECT_EQ(bundle["version"], 1);
    EXPECT_EQ(bundle["vehicle_json"], vehicle);
    EXPECT_EQ(bundle["ecu_files"], json::parse(R"([{"name":"ecus/engine.json","contents":)" + json(kEngine).dump() + "}]"));
    EXPECT_EQ(bundle["metadata"]["source"], json({{"kind", "file"}, {"path", (dir.path() / "car.json").string()}}));
}

TEST(Bundle, RewrittenReferencesAreRedumpedWithTwoSpaces) {
    TempDir dir;
    dir.write("ecus/a.json", kEngine);
    dir.write("shared/kline.json", R"({"kind":"kwp"})");
    // "./ecus//a.json" and " ecus\\a.json\t" normalize to ecus/a.json. A path member outside ecus,
    // such as kline, is bundled too, while a non-string path like 5 is ignored.
    const std::string vehicle = R"({"ecus":[{"path":"ecus/a.json"},{"path":"./ecus//a.json"},{"path":" ecus\\a.json\t"}],"kline":{"path":"shared/kline.json","x":{"path":5}}})";
    const json bundle = build_bundle(dir.write("v.json", vehicle));
    json expected = json::parse(vehicle);
    for (json& e : expected["ecus"]) e["path"] = "ecus/a.json";
    // Because references were rewritten, the vehicle is re-dumped with two-space indent. ecu_files
    // follow first-seen order.
    EXPECT_EQ(bundle["vehicle_json"], expected.dump(2));
    ASSERT_EQ(bundle["ecu_files"].size(), 2u);
    EXPECT_EQ(bundle["ecu_files"][0]["name"], "ecus/a.json");
    EXPECT_EQ(bundle["ecu_files"][1]["name"], "shared/kline.json");
}

TEST(Bundle, ClimbingReferencesAreNamedUnderResolved) {
    TempDir dir;
    dir.write("shared/engine.json", kEngine);
    const fs::path file = dir.write("cars/v.json", R"({"ecus":[{"path":"../shared/engine.json"},{"path":"../shared/engine.json"}]})");
    const json bundle = build_bundle(file);
    const fs::path textFile = dir.write("reftext", "../shared/engine.json");
    // The name is "resolved/" plus the first 16 hex digits of the SHA-256 of the raw reference
    // text (no newline), plus the file name. Both references are rewritten to it.
    const std::string digest = shell("sha256sum " + textFile.string()).substr(0, 16);
    const std::string name = "resolved/" + digest + "/engine.json";
    ASSERT_EQ(bundle["ecu_files"].size(), 1u);
    EXPECT_EQ(bundle["ecu_files"][0]["name"], name);
    EXPECT_EQ(bundle["ecu_files"][0]["contents"], kEngine);
    EXPECT_EQ(json::parse(bundle["vehicle_json"].get<std::string>())["ecus"][1]["path"], name);
}

// A reference whose target resolves outside car/ is accepted only when the target is an ECU file
// like kEngine. Otherwise it fails with "leaves the vehicle directory". Symlinks, whether to files
// or to directories, are judged by their target, and a FIFO inside the directory fails as
// unreadable.
TEST(Bundle, ReferencesLeavingTheDirectoryMustNameAnEcuFile) {
    TempDir dir;
    dir.write("secret/id_key", "-----BEGIN KEY-----\n");
    dir.write("secret/other.json", R"({"token":"x"})");
    dir.write("secret/engine.json", kEngine);
    fs::create_directories(dir.path() / "car");
    fs::create_symlink(dir.path() / "secret/id_key", dir.path() / "car/key.json");
    fs::create_symlink(dir.path() / "secret/engine.json", dir.path() / "car/linked.json");
    fs::create_symlink(dir.path() / "secret", dir.path() / "car/outside");
    mkfifo((dir.path() / "car/pipe.json").c_str(), 0600);
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"../secret/id_key", "ECU path leaves the vehicle directory: ../secret/id_key"},
        {"../secret/other.json", "ECU path leaves the vehicle directory: ../secret/other.json"},
        {"key.json", "ECU path leaves the vehicle directory: key.json"},
        {"outside/other.json", "ECU path leaves the vehicle directory: outside/other.json"},
        {"../secret/engine.json", "(no failure)"},
        {"linked.json", "(no failure)"},
        {"outside/engine.json", "(no failure)"},
        {"pipe.json", "Cannot read " + (dir.path() / "car/pipe.json").string()},
    };
    for (const Case& c : cases) {
        const fs::path file = dir.write("car/v.json", json{{"ecus", {{{"path", c.path}}}}}.dump());
        EXPECT_EQ(failureOf([&] { build_bundle(file); }), c.message) << c.path;
    }
    const json linked = build_bundle(dir.write("car/v.json", R"({"ecus":[{"path":"linked.json"}]})"));
    EXPECT_EQ(linked["ecu_files"][0]["contents"], kEngine);
}

TEST(Bundle, BadReferencesAndCollisions) {
    TempDir dir;
    dir.write("a.json", kEngine);
    dir.write("sub/a.json", kEngine);
    struct Case {
        std::string path;
        std::string message;
    };
    // Absolute paths, drive-letter paths with either slash, blank paths and empty paths count as
    // not relative. Paths ending in ".." or "." are invalid.
    const std::vector<Case> cases = {
        {"/abs/engine.json", "ECU path must be relative: /abs/engine.json"},
        {"C:/x.json", "ECU path must be relative: C:/x.json"},
        {"C:\\x.json", "ECU path must be relative: C:\\x.json"},
        {"  ", "ECU path must be relative:   "},
        {"", "ECU path must be relative: "},
        {"a/..", "Invalid ECU file path: a/.."},
        {"a/.", "Invalid ECU file path: a/."},
    };
    for (const Case& c : cases) {
        const fs::path file = dir.write("v.json", json{{"ecus", {{{"path", c.path}}}}}.dump());
        EXPECT_EQ(failureOf([&] { build_bundle(file); }), c.message) << c.path;
    }
    // Two different files that end up under one name.
    dir.write("d/sub/a.json", kEngine);
    dir.write("d/sub/b", "");
    fs::create_directories(dir.path() / "d/sub2");
    // sub2/../sub/a.json resolves to the same file as sub/a.json, and build_bundle accepts the
    // pair.
    const fs::path clash = dir.write("d/v.json", R"({"ecus":[{"path":"sub/a.json"},{"path":"sub2/../sub/a.json"}]})");
    EXPECT_NO_THROW(build_bundle(clash));
    // A non-object top level is rejected, while malformed JSON propagates the parser's
    // parse_error.
    EXPECT_EQ(failureOf([&] { build_bundle(dir.write("v.json", "[1]")); }), "Vehicle must be a JSON object");
    EXPECT_THROW(build_bundle(dir.write("v.json", "{")), json::parse_error);
}

TEST(Bundle, NameCollisionBetweenDifferentSources) {
    TempDir dir;
    dir.write("shared/engine.json", kEngine);
    // A file inside car/ is given exactly the resolved name that the climbing reference maps to,
    // but different contents, which triggers the collision error.
    const std::string name = "resolved/" + sha256_hex("../shared/engine.json").substr(0, 16) + "/engine.json";
    dir.write("car/" + name, R"({"kind":"kwp"})");
    const fs::path file =
        dir.write("car/v.json", json{{"ecus", {{{"path", "../shared/engine.json"}}, {{"path", name}}}}}.dump());
    EXPECT_EQ(failureOf([&] { build_bundle(file); }), "ECU bundle name collision: " + name);
}

TEST(Bundle, SingleEcuFilesAreWrappedIntoAVehicle) {
    TempDir dir;
    // A file without an ecus array is wrapped as a one-ECU vehicle. The name comes from the file
    // stem, bus becomes {}, vin uses the same rule as vin(), and protocol uses protocol(). No
    // ecu_files are added.
    const json bundle = build_bundle(dir.write("engine.json", R"({"kind":"UDS","uds":{"vin":""},"kwp":{"vin":"WVW1"}})"));
    const json vehicle = json::parse(bundle["vehicle_json"].get<std::string>());
    EXPECT_EQ(vehicle["name"], "engine");
    EXPECT_EQ(vehicle["bus"], json::object());
    EXPECT_EQ(vehicle["vin"], "WVW1");
    EXPECT_EQ(vehicle["ecus"][0]["name"], "engine");
    EXPECT_EQ(vehicle["ecus"][0]["protocol"], "uds");
    EXPECT_EQ(bundle["ecu_files"], json::array());
    EXPECT_EQ(bundle["vehicle_json"], vehicle.dump(2));

    // A "name" member overrides the stem, a non-object bus is replaced by {}, and vin is omitted
    // when none is found.
    const json named = build_bundle(dir.write("e2.json", R"({"kind":"kwp","name":"Gear","bus":[1]})"));
    const json v2 = json::parse(named["vehicle_json"].get<std::string>());
    EXPECT_EQ(v2["name"], "Gear");
    EXPECT_EQ(v2["bus"], json::object());
    EXPECT_FALSE(v2.contains("vin"));
    // "kind" uds with an "ecus" array is a vehicle.
    dir.write("z.json", kEngine);
    // An ecus array makes the file a vehicle even when its kind is uds.
    const json asVehicle = build_bundle(dir.write("v.json", R"({"kind":"uds","ecus":[{"path":"z.json"}]})"));
    EXPECT_EQ(asVehicle["ecu_files"].size(), 1u);
}

TEST(Bundle, UploaderMembersWithAndWithoutUser) {
    TempDir dir;
    const fs::path file = dir.write("e.json", kEngine);
    const char* old = std::getenv("USER");
    const std::string saved = old ? old : "";
    unsetenv("USER");
    // Without USER the uploader has four members. session_id is 32 lowercase hex digits, and
    // uploaded_at is 20 characters with 'T' at index 10 and a trailing 'Z'.
    json uploader = build_bundle(file)["metadata"]["uploader"];
    EXPECT_EQ(uploader.size(), 4u);
    EXPECT_EQ(uploader["client"], "kctl");
    EXPECT_EQ(uploader["client_version"], "1.0");
    const std::string session = uploader["session_id"];
    EXPECT_EQ(session.size(), 32u);
    EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string at = uploader["uploaded_at"];
    EXPECT_EQ(at.size(), 20u);
    EXPECT_EQ(at[10], 'T');
    EXPECT_EQ(at.back(), 'Z');
    // A USER variable that is set, even to an empty value, adds a fifth member, "user".
    setenv("USER", "", 1);
    uploader = build_bundle(file)["metadata"]["uploader"];
    EXPECT_EQ(uploader.size(), 5u);
    EXPECT_EQ(uploader["user"], "");
    if (old) setenv("USER", saved.c_str(), 1);
    else unsetenv("USER");
}

}  // namespace
}  // namespace karv::client
