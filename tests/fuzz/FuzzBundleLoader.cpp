// Fuzzes the vehicle loader and the single-document readers with arbitrary
// vehicle texts and bundle files. A refusal (any std::exception) is fine;
// crashes, sanitizer reports, hangs and huge allocations are not. A vehicle
// that loads is put on a bus and talked to, so that odd but accepted settings
// reach the ECU engines.
//
// Input: NUL-separated parts: the vehicle text, then pairs of bundle file name
// and file content (at most four files). An unpaired last part is the
// tester's traffic (FuzzTraffic.h); without one, a few common requests are
// asked.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzTraffic.h"
#include "spec/BundleFile.h"
#include "spec/DocumentValues.h"
#include "spec/InlineEcuDocuments.h"
#include "spec/KWPDocument.h"
#include "spec/OBD2Document.h"
#include "spec/PresetLoader.h"
#include "spec/SharedRecords.h"
#include "spec/UDSDocument.h"

namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

template <class Step>
void refusable(Step step) {
    try {
        step();
    } catch (const std::exception&) {
    }
}

// Each reader on its own, on every part that is a JSON document.
void readDocument(std::string_view text, const json& vehicle) {
    json document;
    try {
        document = karv::parseDocumentText(text);
    } catch (const std::exception&) {
        return;
    }
    std::istringstream stream{std::string(text)};
    refusable([&] { (void)karv::parseDocumentStream(stream); });
    refusable([&] { (void)karv::parseUDSSession(document); });
    refusable([&] { (void)karv::parseKWPSession(document); });
    refusable([&] { (void)karv::parseOBD2Session(document); });
    refusable([&] { (void)karv::parseTP20Endpoint(document, vehicle); });
    refusable([&] { (void)karv::vehicleFromMaybeSingleEcuSpec(document, "Fuzz"); });
    refusable([&] { (void)karv::parseUDSSession(karv::inlineUDSSpec(document)); });
    refusable([&] { (void)karv::parseKWPSession(karv::inlineKWPSpec(document)); });
    refusable([&] { (void)karv::parseOBD2Session(karv::inlineOBD2Spec(document, "WVWZZZ1KZ6W000001")); });
    refusable([&] { (void)karv::parseTransportProfile(document); });
    refusable([&] { (void)karv::parseMinimumConsecutiveFrameSpacing(document); });
    refusable([&] { (void)karv::parseSessionRules(document); });
    refusable([&] { (void)karv::parseResponseReplay(document); });
    refusable([&] { (void)karv::parseIdentifierSequence(document); });
    refusable([&] { (void)karv::parseDtcs(document); });
    refusable([&] { (void)karv::parsePidArray(document); });
    refusable([&] { (void)karv::parseKWPByteIdentifiers(document); });
    refusable([&] { (void)karv::parseUDSAction(document); });
    refusable([&] { (void)karv::parseKWPAction(document); });
    refusable([&] { (void)karv::parseBytes(document); });
    refusable([&] { (void)karv::parseUnsigned(document); });
    refusable([&] { (void)karv::parseInt(document); });
}

// A few requests every kind of ECU may meet, as single frames (classic CAN).
const std::vector<Bytes> kProbes = {
    {0x02, 0x10, 0x03}, {0x02, 0x3E, 0x00}, {0x03, 0x22, 0xF1, 0x90}, {0x03, 0x19, 0x02, 0xFF},
    {0x02, 0x27, 0x01}, {0x04, 0x31, 0x01, 0x02, 0x03}, {0x02, 0x01, 0x00}, {0x02, 0x09, 0x02},
    {0x01, 0x03}, {0x02, 0x21, 0x01}, {0x02, 0x1A, 0x90}, {0x04, 0x18, 0x00, 0xFF, 0x00},
    {0x07, 0x23, 0x44, 0x00, 0x00, 0x10, 0x00, 0x00}, {0x02, 0x11, 0x01}, {0x01, 0x14},
    {0x02, 0x01, 0x0C}, {0x02, 0x01, 0x04}, {0x02, 0x01, 0x05}, {0x02, 0x01, 0x0D}, {0x02, 0x01, 0x11},
    {0x03, 0x02, 0x02, 0x00}, {0x02, 0x09, 0x04}, {0x01, 0x07}, {0x01, 0x0A}, {0x03, 0x22, 0xF4, 0x0C},
    {0x06, 0x27, 0x02, 0x00, 0x00, 0x00, 0x00}, {0x04, 0x2E, 0xF1, 0x98, 0x01}, {0x03, 0x19, 0x01, 0xFF},
    {0x02, 0x1A, 0x80}, {0x02, 0x21, 0x02}, {0x02, 0x85, 0x02}, {0x03, 0x14, 0xFF, 0xFF},
};

void probe(karv::fuzz::VehicleRig& rig) {
    std::set<uint32_t> ids{0x7DF};
    for (const auto& participant : rig.runtime.participants) {
        for (uint32_t id : participant->arbitrationIds()) {
            if (ids.size() < 8 && id < (1u << 29)) ids.insert(id);
        }
    }
    for (uint32_t id : ids) {
        for (Bytes request : kProbes) {
            request.resize(8, 0x00);  // single frames are always padded to the full frame
            rig.send(karv::CANFrame::classic(id, request));
            rig.advance(0.01);
        }
        rig.advance(6.0);
    }
    rig.drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> parts;
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (parts.size() < 10) {
        const size_t end = whole.find('\0', start);
        parts.push_back(whole.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::optional<std::string_view> traffic;
    if (parts.size() % 2 == 0) {
        traffic = parts.back();
        parts.pop_back();
    }
    std::vector<karv::BundleFile> files;
    for (size_t i = 1; i + 1 < parts.size(); i += 2) {
        files.push_back({std::string(parts[i]), std::string(parts[i + 1])});
        refusable([&] { (void)karv::normalizeBundleFileName(parts[i]); });
    }

    json vehicle;
    refusable([&] { vehicle = karv::parseDocumentText(parts[0]); });
    for (size_t i = 0; i < parts.size(); i += 2) {
        readDocument(parts[i], vehicle);
    }

    karv::TestClock clock(1.0);
    karv::g_swallow_rng_state = karv::swallowRandomSeed;
    try {
        karv::fuzz::VehicleRig rig(clock, karv::PresetLoader::loadVehicleBundle(parts[0], files, clock));
        if (traffic) {
            karv::fuzz::ByteReader input(reinterpret_cast<const uint8_t*>(traffic->data()), traffic->size());
            karv::fuzz::playTraffic(rig, input, karv::parseTransportProfile(vehicle) == karv::TransportProfile::isotpFd);
        } else {
            probe(rig);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
