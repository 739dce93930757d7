/*
 * Table-driven checks of the vehicle-bundle helpers: the writer makeBundleJson,
 * validateBundleEnvelope, parseBundleFiles, normalizedBundleMetadata and bundleFingerprint. Each
 * case pairs a JSON input with the expected result and, for failures, the exact error text, so a
 * reworded message breaks the test. The helpers are called as free functions, and no state is
 * shared between tests.
 */
#include <gtest/gtest.h>

#include "karv/app/BundleEnvelope.h"
#include "karv/app/ControlRuntime.h"

namespace karv::app {
namespace {

using nlohmann::json;

TEST(BundleEnvelope, WriterShape) {
    // Keys come out sorted because nlohmann::json objects are ordered maps, which keeps the dumped
    // string stable; format and version always appear.
    EXPECT_EQ(makeBundleJson("", {}, nullptr).dump(),
              R"({"ecu_files":[],"format":"karvelo.vehicle_bundle","vehicle_json":"","version":1})");
    // null, an empty object and an array all leave the metadata key out.
    for (const json& metadata : {json(nullptr), json::object(), json::array({1})}) {
        EXPECT_FALSE(makeBundleJson("{}", {}, metadata).contains("metadata")) << metadata;
    }
    EXPECT_EQ(makeBundleJson("{}", {}, {{"source", {{"kind", "file"}}}})["metadata"]["source"]["kind"], "file");
}

TEST(BundleEnvelope, EnvelopeChecks) {
    const struct {
        const char* bundle;
        const char* error;
    } cases[] = {
        {"{}", ""},
        {R"({"format":"karvelo.vehicle_bundle"})", ""},
        {R"({"version":1})", ""},
        {"[1]", ""},
        {R"({"format":1})", "bundle.format must be a string"},
        {R"({"format":"Karvelo.vehicle_bundle"})", "bundle.format unsupported"},
        {R"({"version":1.0})", "bundle.version must be an integer"},
        {R"({"version":"1"})", "bundle.version must be an integer"},
        {R"({"version":2})", "bundle.version unsupported"},
        {R"({"version":0})", "bundle.version unsupported"},
        {R"({"format":5,"version":2})", "bundle.format must be a string"},
    };
    // A missing format or version, and a non-object bundle such as [1], pass. Format is checked
    // before version, as the last case with both wrong shows. 1.0 fails because it parses as a
    // floating-point number, not an integer.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(validateBundleEnvelope(json::parse(c.bundle), error), std::string(c.error).empty()) << c.bundle;
        EXPECT_EQ(error, c.error) << c.bundle;
    }
}

TEST(BundleEnvelope, FileListChecks) {
    const struct {
        const char* bundle;
        const char* error;
        std::vector<std::string> names;
    } cases[] = {
        {"{}", "", {}},
        {R"({"ecu_files":null})", "", {}},
        {R"({"ecu_files":{}})", "bundle.ecu_files must be an array", {}},
        {R"({"ecu_files":["x"]})", "bundle.ecu_files[0] must be an object", {}},
        {R"({"ecu_files":[{"name":"a"}]})", "bundle.ecu_files[0].contents must be a string", {}},
        {R"({"ecu_files":[{"contents":"a"}]})", "bundle.ecu_files[0].name must be a string", {}},
        {R"({"ecu_files":[{"name":"  ecus/a.json ","contents":""}]})", "", {"ecus/a.json"}},
        {R"({"ecu_files":[{"name":"ecus\\a.json","contents":""}]})", "", {"ecus/a.json"}},
        {R"({"ecu_files":[{"name":"  ","contents":""}]})",
         "bundle.ecu_files[0].name invalid: bundle file name is required", {}},
        {R"({"ecu_files":[{"name":"/etc/a.json","contents":""}]})",
         "bundle.ecu_files[0].name invalid: bundle file name must be relative", {}},
        {R"({"ecu_files":[{"name":"ok.json","contents":""},{"name":"../a.json","contents":""}]})",
         "bundle.ecu_files[1].name invalid: bundle file name must not traverse directories", {}},
        {R"({"ecu_files":[{"name":"ecus//a.json","contents":""}]})", "", {"ecus//a.json"}},
        {R"({"ecu_files":[{"name":"ecus/a.json","contents":""},{"name":"ecus\\a.json","contents":""}]})",
         "bundle.ecu_files contains duplicate name 'ecus/a.json'", {}},
        {R"({"ecu_files":[{"name":"A.json","contents":""},{"name":"a.json","contents":""}]})", "",
         {"A.json", "a.json"}},
    };
    // A null ecu_files counts as absent. Names are trimmed and backslashes become slashes before
    // the checks, so "ecus\\a.json" duplicates "ecus/a.json". Doubled slashes are kept and case
    // matters, so A.json and a.json coexist. Each error names the index of the failing entry.
    for (const auto& c : cases) {
        std::string error;
        std::vector<BundleFile> files;
        EXPECT_EQ(parseBundleFiles(json::parse(c.bundle), files, error), std::string(c.error).empty()) << c.bundle;
        EXPECT_EQ(error, c.error) << c.bundle;
        // The resulting names are compared only for accepted inputs, where files holds the
        // normalised names in input order.
        if (error.empty()) {
            std::vector<std::string> names;
            for (const auto& f : files) names.push_back(f.name);
            EXPECT_EQ(names, c.names) << c.bundle;
        }
    }
}

TEST(BundleEnvelope, MetadataIsAlwaysAnObject) {
    // Anything but an object, including a missing key, becomes an empty object.
    for (const char* bundle : {"{}", R"({"metadata":null})", R"({"metadata":[]})", R"({"metadata":"x"})"}) {
        EXPECT_EQ(normalizedBundleMetadata(json::parse(bundle)), json::object()) << bundle;
    }
    EXPECT_EQ(normalizedBundleMetadata(json::parse(R"({"metadata":{"a":1}})")), json::parse(R"({"a":1})"));
}

TEST(BundleEnvelope, FingerprintIgnoresFileOrder) {
    // The fixed expected value pins the hash of the empty input, so any change to the hashing or
    // to its tag shows up here.
    EXPECT_EQ(bundleFingerprint("{}", {}), "bundle-fnv1a64-v1:eec5454d1f3bb3c5");
    const std::vector<BundleFile> ab = {{"a", "1"}, {"b", "2"}};
    const std::vector<BundleFile> ba = {{"b", "2"}, {"a", "1"}};
    // Files are combined regardless of their order, but adding any file changes the result.
    EXPECT_EQ(bundleFingerprint("{}", ab), bundleFingerprint("{}", ba));
    EXPECT_NE(bundleFingerprint("{}", ab), bundleFingerprint("{}", {}));
}

}  // namespace
}  // namespace karv::app
