// Fuzzes a loaded vehicle end to end: the demo vehicle (classic CAN and CAN
// FD, with and without address bytes) and the fixture vehicle (ISO-TP and VW
// TP2.0) on a virtual bus with a test clock, fed arbitrary frame sequences by
// a tester while the clock moves and timed answers run.
//
// Input: one byte picks the vehicle, then the tester's operations (FuzzTraffic.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzTraffic.h"
#include "spec/PresetLoader.h"

namespace {

using nlohmann::json;

struct Variant {
    std::string vehicle;
    std::vector<karv::BundleFile> files;
    bool fd = false;
};

std::vector<Variant> g_variants;

std::string source(const std::string& relative) {
    return karv::fuzz::readTextFile(std::string(KARV_SOURCE_DIR) + "/" + relative);
}

// Puts an address byte in front of every request and answer of an ECU document.
std::string withAddressBytes(const std::string& text, const char* protocol, const char* block, int request) {
    json document = json::parse(text);
    json& arbitration = document[protocol][block];
    arbitration["extendedRequest"] = request;
    arbitration["extendedReply"] = 0xF1;
    return document.dump();
}

std::string withProfile(const std::string& text, const char* profile) {
    json vehicle = json::parse(text);
    vehicle["bus"]["transportProfile"] = profile;
    return vehicle.dump();
}

void buildVariants() {
    const std::string demo = source("examples/demo-vehicle/vehicle.json");
    const std::string uds = source("examples/demo-vehicle/ecus/engine-uds.json");
    const std::string obd2 = source("examples/demo-vehicle/ecus/engine-obd2.json");
    const std::string kwp = source("examples/demo-vehicle/ecus/transmission-kwp.json");
    auto demoFiles = [&](bool addressBytes) {
        if (!addressBytes) {
            return std::vector<karv::BundleFile>{
                {"ecus/engine-uds.json", uds}, {"ecus/engine-obd2.json", obd2}, {"ecus/transmission-kwp.json", kwp}};
        }
        return std::vector<karv::BundleFile>{
            {"ecus/engine-uds.json", withAddressBytes(uds, "uds", "arbitration", 0x10)},
            {"ecus/engine-obd2.json", withAddressBytes(obd2, "obd2", "arbitrationInfo", 0x10)},
            {"ecus/transmission-kwp.json", withAddressBytes(kwp, "kwp", "arbitration", 0x18)}};
    };
    g_variants.push_back({demo, demoFiles(false), false});
    g_variants.push_back({withProfile(demo, "isotp_fd"), demoFiles(false), true});
    g_variants.push_back({demo, demoFiles(true), false});
    g_variants.push_back({withProfile(demo, "isotp_fd"), demoFiles(true), true});

    const std::string fixture = source("tests/spec/fixtures/vehicle.json");
    const std::vector<karv::BundleFile> fixtureFiles{
        {"ecus/gateway_uds.json", source("tests/spec/fixtures/ecus/gateway_uds.json")},
        {"ecus/engine_obd2.json", source("tests/spec/fixtures/ecus/engine_obd2.json")},
        {"ecus/gearbox_kwp.json", source("tests/spec/fixtures/ecus/gearbox_kwp.json")}};
    g_variants.push_back({withProfile(fixture, "sae_tp20"), fixtureFiles, false});
    g_variants.push_back({fixture, fixtureFiles, false});
    g_variants.push_back({withProfile(fixture, "isotp_fd"), fixtureFiles, true});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    buildVariants();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    karv::fuzz::ByteReader input(data, size);
    const Variant& variant = g_variants[input.byte() % g_variants.size()];
    karv::g_swallow_rng_state = karv::swallowRandomSeed;
    karv::TestClock clock(1.0);
    karv::fuzz::VehicleRig rig(clock, karv::PresetLoader::loadVehicleBundle(variant.vehicle, variant.files, clock));

    karv::fuzz::playTraffic(rig, input, variant.fd);
    return 0;
}
