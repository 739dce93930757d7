// Presets stored as files in the preset directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "karv/app/ControlTestSupport.h"
#include "karv/app/PresetStore.h"

namespace karv::app {
namespace {

namespace fs = std::filesystem;
using karv::testing::call;
using karv::testing::demoBundle;
using karv::testing::TempDir;
using nlohmann::json;

// Sets the preset environment for one test and restores it afterwards.
class PresetEnvironment {
public:
    // All four variables are unset first, so each test starts from the same environment; only the
    // given pairs are then set.
    PresetEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const char* name : {"KARV_PRESET_DIR", "XDG_DATA_HOME", "HOME", "TMPDIR"}) {
            const char* old = std::getenv(name);
            // nullopt records "was unset", which stays distinct from "was set to an empty string"
            // when restoring.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) ::setenv(name, value, 1);
    }
    // Each variable is put back to its saved value, or unset again if it had none.
    ~PresetEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Builds a minimal preset document. update() replaces top-level keys, so extra can override
// "version" or add "updated_at". The vehicle_json text {"a":1} is 7 characters long, which is
// where the vehicle_bytes of 7 checked below comes from.
std::string presetText(const std::string& name, const json& extra = json::object()) {
    json document = {{"format", "karvelo.preset"}, {"version", 1}, {"name", name},
                     {"config", {{"bundle", {{"vehicle_json", "{\"a\":1}"}, {"ecu_files", json::array()}}}}}};
    document.update(extra);
    return document.dump();
}

TEST(PresetDirectory, NamesAndDirectoryRules) {
    // Valid names may start with a dot or a dash and may contain "..", as long as the whole name
    // is not "." or "..".
    for (const char* name : {"a", ".hidden", "...", "a..b", "-x"}) EXPECT_TRUE(isValidPresetName(name)) << name;
    EXPECT_TRUE(isValidPresetName(std::string(64, 'n')));
    // Rejected: an empty name, "." and "..", 65 characters (64 is the limit), a space, a slash,
    // and non-ASCII bytes.
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string(65, 'n'),
                                    std::string("my preset"), std::string("a/b"), std::string("\xC3\xA4")}) {
        EXPECT_FALSE(isValidPresetName(name)) << name;
    }
    {
        PresetEnvironment env({{"KARV_PRESET_DIR", "/tmp/p"}});
        EXPECT_EQ(presetPathForName("x"), fs::path("/tmp/p/x.json"));
    }
    {
        // An empty KARV_PRESET_DIR counts as unset, so XDG_DATA_HOME/karvelo++/presets is used.
        PresetEnvironment env({{"KARV_PRESET_DIR", ""}, {"XDG_DATA_HOME", "/d"}});
        EXPECT_EQ(presetPathForName("x"), fs::path("/d/karvelo++/presets/x.json"));
    }
    {
        // With only HOME set, the fallback is HOME/.local/share/karvelo++/presets.
        PresetEnvironment env({{"HOME", "/h"}});
        EXPECT_EQ(presetPathForName("x"), fs::path("/h/.local/share/karvelo++/presets/x.json"));
    }
}

TEST(PresetDirectory, SaveListLoadDelete) {
    TempDir dir;
    // The "deep/presets" directories do not exist yet; saving a preset creates them.
    const fs::path presets = dir.path() / "deep" / "presets";
    PresetEnvironment env({{"KARV_PRESET_DIR", presets.c_str()}});
    ControlRuntime runtime("");
    EXPECT_EQ(call(runtime, {{"method", "list_presets"}})["result"],
              json::parse(R"({"active":null,"available":true,"presets":[]})"));
    json reply = call(runtime, {{"method", "save_preset"}, {"params", {{"name", "demo"}, {"config", {{"bundle", demoBundle()}}}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    const std::string text = karv::testing::readText(presets / "demo.json");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Parsing and dumping again reproduces the file only if it was written compact with sorted
    // keys, as a single line ending in a newline.
    EXPECT_EQ(json::parse(text).dump() + "\n", text) << "one compact sorted line";
    EXPECT_EQ(json::parse(text), reply["result"]["preset"]);

    // Hand-written files that exercise the listing filter: only b.json, demo.json and t.json
    // should be listed. The others are skipped: the ".tmp" file, the upper-case ".JSON" extension,
    // the ".txt" file, x.json (whose inner name is "y"), the unparsable file and the directory
    // named d.json.
    write(presets / "b.json", presetText("b"));
    write(presets / "a.json.tmp", presetText("a"));
    write(presets / "c.JSON", presetText("c"));
    write(presets / "notes.txt", "x");
    write(presets / "x.json", presetText("y"));
    write(presets / "broken.json", "not json");
    write(presets / "t.json", presetText("t", {{"updated_at", "yesterday"}}));
    fs::create_directory(presets / "d.json");
    reply = call(runtime, {{"method", "list_presets"}});
    std::vector<std::string> names;
    for (const json& entry : reply["result"]["presets"]) names.push_back(entry["name"]);
    // The names come back sorted.
    EXPECT_EQ(names, std::vector<std::string>({"b", "demo", "t"}));
    // b was written without an updated_at field, so it is listed as 0.
    EXPECT_EQ(reply["result"]["presets"][0]["updated_at"], 0.0);
    EXPECT_EQ(reply["result"]["presets"][0]["vehicle_bytes"], 7);
    EXPECT_EQ(reply["result"]["presets"][2]["updated_at"], 0.0) << "a stored time that is no number lists as 0";

    std::string error;
    EXPECT_FALSE(runtime.loadPresetDocument("x", error));
    EXPECT_EQ(error, "preset name does not match file name");
    EXPECT_FALSE(runtime.loadPresetDocument("nothing", error));
    EXPECT_EQ(error, "preset not found: nothing");
    EXPECT_FALSE(runtime.loadPresetDocument("..", error));
    EXPECT_EQ(error, "preset name is invalid");

    // A hand-edited file nested far too deep is refused like broken JSON.
    std::string deep = presetText("deep");
    // Inserts a key x just before the final '}', holding 100000 nested arrays; loading stops at
    // 256 levels of nesting and reports that error.
    deep.insert(deep.size() - 1, R"(,"x":)" + std::string(100000, '[') + std::string(100000, ']'));
    write(presets / "deep.json", deep);
    EXPECT_FALSE(runtime.loadPresetDocument("deep", error));
    EXPECT_EQ(error, "JSON document nesting exceeds 256 levels");
    // The over-deep file is also left out of the listing, so it still counts three presets.
    EXPECT_EQ(call(runtime, {{"method", "list_presets"}})["result"]["presets"].size(), 3u);

    write(presets / "v2.json", presetText("v2", {{"version", 2}}));
    EXPECT_FALSE(runtime.loadPresetDocument("v2", error));
    EXPECT_EQ(error, "preset version unsupported");
    // A version written as 1.0 is accepted as version 1; 2 is refused.
    write(presets / "v1.json", presetText("v1", {{"version", 1.0}}));
    EXPECT_TRUE(runtime.loadPresetDocument("v1", error));

    reply = call(runtime, {{"method", "activate_preset"}, {"params", {{"name", "demo"}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    // Deleting the active preset also clears activePresetName.
    reply = call(runtime, {{"method", "delete_preset"}, {"params", {{"name", "demo"}}}});
    EXPECT_EQ(reply["result"], json::parse(R"({"deleted":true,"name":"demo"})"));
    EXPECT_FALSE(fs::exists(presets / "demo.json"));
    EXPECT_EQ(runtime.activePresetName, std::nullopt);
    // Deleting a name that has no file still answers ok.
    reply = call(runtime, {{"method", "delete_preset"}, {"params", {{"name", "never"}}}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_TRUE(fs::exists(presets / "a.json.tmp")) << "deleting leaves temporary files alone";
}

TEST(PresetDirectory, SavingNeverFollowsALinkAtTheTemporaryName) {
    TempDir dir;
    PresetEnvironment env({{"KARV_PRESET_DIR", dir.path().c_str()}});
    const fs::path victim = dir.path() / "victim.txt";
    write(victim, "keep me");
    // The temporary name p.json.tmp is a symlink to another file; saving must fail rather than
    // write through the link.
    fs::create_symlink(victim, dir.path() / "p.json.tmp");
    ControlRuntime runtime("");
    // No config param is passed; the save still gets as far as opening the temporary file.
    const json reply = call(runtime, {{"method", "save_preset"}, {"params", {{"name", "p"}}}});
    EXPECT_EQ(reply["error"]["code"], "E_APPLY_FAILED");
    EXPECT_EQ(reply["error"]["message"], "failed to open preset for writing: " + (dir.path() / "p.json.tmp").string());
    EXPECT_EQ(karv::testing::readText(victim), "keep me");
}

// The environment helper unsets KARV_PRESET_DIR, XDG_DATA_HOME and HOME, so TMPDIR is the only
// place left to derive the preset directory from.
TEST(PresetDirectory, SharedTemporaryDirectoryOnlyWhenPrivate) {
    TempDir tmp;
    {
        PresetEnvironment env({{"TMPDIR", tmp.path().c_str()}});
        ControlRuntime runtime("");
        ASSERT_EQ(call(runtime, {{"method", "save_preset"}, {"params", {{"name", "p"}}}})["ok"], true);
        struct stat info {};
        ASSERT_EQ(::stat((tmp.path() / "karvelo++").c_str(), &info), 0);
        // The karvelo++ directory the runtime creates under TMPDIR has mode 0700.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(call(runtime, {{"method", "list_presets"}})["result"]["presets"].size(), 1u);
    }
    TempDir open;
    fs::create_directories(open.path() / "karvelo++" / "presets");
    ::chmod((open.path() / "karvelo++").c_str(), 0777);
    write(open.path() / "karvelo++" / "presets" / "planted.json", presetText("planted"));
    {
        PresetEnvironment env({{"TMPDIR", open.path().c_str()}});
        ControlRuntime runtime("");
        const json reply = call(runtime, {{"method", "save_preset"}, {"params", {{"name", "p"}}}});
        EXPECT_EQ(reply["error"]["code"], "E_APPLY_FAILED");
        EXPECT_NE(reply["error"]["message"].get<std::string>().find((open.path() / "karvelo++" / "presets").string()),
                  std::string::npos)
            << reply;
        // While the location is refused, the planted preset is neither listed nor activatable.
        EXPECT_EQ(call(runtime, {{"method", "list_presets"}})["result"]["presets"], json::array());
        EXPECT_EQ(call(runtime, {{"method", "activate_preset"}, {"params", {{"name", "planted"}}}})["error"]["code"],
                  "E_OP_TARGET_NOT_FOUND");
    }
}

}  // namespace
}  // namespace karv::app
