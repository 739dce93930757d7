// Fuzzes a loaded vehicle end to end: the demo vehicle (classic CAN and CAN
// FD, with and without address bytes) and the fixture vehicle (ISO-TP and VW
// TP2.0) on a virtual bus with a test clock, fed arbitrary frame sequences by
// a tester while the clock moves and timed answers run.
//
// Input: one byte picks the vehicle, then records of one operation byte
// (high three bits: the kind, low five bits: which listened identifier)
// followed by the operation's bytes:
//   0 classic frame: length byte (mod 9), data
//   1 CAN FD frame: length byte (index into the CAN FD lengths), data
//   2 ISO-TP request: length byte, message (segmented for the link)
//   3 long ISO-TP request: two length bytes (mod 4096), message
//   4 clock step: one byte, (b * b) / 8 ms (b = 255: ten minutes)
//   5 flow control from the tester: block size, STmin
//   6 classic frame on any identifier: two identifier bytes, length byte, data
//   7 short clock step: one byte of microseconds
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "model/ISOTP.h"
#include "model/ISOTPFD.h"
#include "spec/PresetLoader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

struct Variant {
    std::string vehicle;
    std::vector<karv::BundleFile> files;
    bool fd = false;
};

std::vector<Variant> g_variants;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool done() const { return offset >= size; }
    uint8_t byte() { return offset < size ? data[offset++] : 0; }
    Bytes bytes(size_t count) {
        Bytes out(count, 0);
        for (size_t i = 0; i < count && offset < size; ++i) out[i] = data[offset++];
        return out;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t offset = 0;
};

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

constexpr size_t kFDLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

karv::CANFrame frameFor(uint32_t id, const Bytes& data, bool fd) {
    if (!fd) return karv::CANFrame::classic(id, data);
    Bytes filled = data;
    filled.resize(karv::CANFrame::fdLengthFor(filled.size()), 0x00);
    return karv::CANFrame::fd(id, filled);
}

// Segments a request for the link and sends every frame at once; the ECU's
// flow control is not waited for.
void sendMessage(karv::fuzz::VehicleRig& rig, uint32_t id, bool fd, const Bytes& message) {
    const std::optional<uint8_t> address = rig.requestAddressByte(id);
    std::vector<Bytes> frames;
    if (fd) {
        karv::ISOTPFDSender sender;
        sender.extendedAddressing = address.has_value();
        sender.frameLength = address ? 63 : 64;
        frames = sender.start(message);
        for (Bytes& frame : sender.consecutiveFrames(0)) frames.push_back(std::move(frame));
    } else {
        karv::ISOTPSender sender;
        sender.frameLength = address ? 7 : 8;
        frames = sender.start(message);
        for (Bytes& frame : sender.consecutiveFrames(0)) frames.push_back(std::move(frame));
    }
    for (Bytes& frame : frames) {
        if (address) frame.insert(frame.begin(), *address);
        rig.send(frameFor(id, frame, fd));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    buildVariants();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader input(data, size);
    const Variant& variant = g_variants[input.byte() % g_variants.size()];
    karv::g_swallow_rng_state = karv::swallowRandomSeed;
    karv::TestClock clock(1.0);
    karv::fuzz::VehicleRig rig(clock, karv::PresetLoader::loadVehicleBundle(variant.vehicle, variant.files, clock));

    std::vector<uint32_t> ids{0x7DF};
    for (const auto& participant : rig.runtime.participants) {
        for (uint32_t id : participant->arbitrationIds()) ids.push_back(id);
    }

    size_t operations = 0;
    while (!input.done() && ++operations <= 4096) {
        const uint8_t op = input.byte();
        const uint32_t id = ids[(op & 0x1F) % ids.size()];
        switch (op >> 5) {
        case 0:
            rig.send(karv::CANFrame::classic(id, input.bytes(input.byte() % 9)));
            break;
        case 1:
            rig.send(karv::CANFrame::fd(id, input.bytes(kFDLengths[input.byte() % 16])));
            break;
        case 2:
            sendMessage(rig, id, variant.fd, input.bytes(input.byte()));
            break;
        case 3: {
            const size_t high = input.byte();
            const size_t length = ((high << 8) | input.byte()) % 4096;
            sendMessage(rig, id, variant.fd, input.bytes(length));
            break;
        }
        case 4: {
            const uint32_t step = input.byte();
            rig.advance(step == 255 ? 600.0 : static_cast<double>(step * step) / 8000.0);
            break;
        }
        case 5: {
            Bytes frame{0x30, input.byte(), input.byte()};
            if (const std::optional<uint8_t> address = rig.requestAddressByte(id)) {
                frame.insert(frame.begin(), *address);
            }
            rig.send(frameFor(id, frame, variant.fd));
            break;
        }
        case 6: {
            const uint32_t high = input.byte();
            const uint32_t anyId = ((high << 8) | input.byte()) & 0x7FF;
            rig.send(karv::CANFrame::classic(anyId, input.bytes(input.byte() % 9)));
            break;
        }
        default:
            rig.advance(static_cast<double>(input.byte()) / 1e6);
            break;
        }
    }
    rig.drain();
    return 0;
}
