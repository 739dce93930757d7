// Fuzz target: the DoIP server's TCP stream handling, fed the input as a
// byte stream cut into reads of fuzzed sizes, in front of the demo vehicle.
//
// What the server wrote must be well-formed DoIP and carry exactly the
// answers the reference reader predicts for the whole stream (ECU responses
// aside), whatever the read sizes were. The receive buffer must stay
// bounded, and after every input a fresh connection must still read the VIN.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <set>

#include "DirectServerRig.h"
#include "StreamModels.h"

namespace {

using namespace karv::fuzznet;
namespace doip = karv::doip;

constexpr uint16_t configuredTester = 0x0E80;
const std::set<uint16_t> demoTargets = {0x7E0, 0x7E1};

DirectServerRig<DoIPServer>& rig() {
    static auto* instance = new DirectServerRig<DoIPServer>(demoVehicle(), {{0x7E8, 0x7E0}, {0x7E9, 0x7E1}});
    return *instance;
}

Bytes activation(uint16_t tester) {
    Bytes message = doip::buildHeader(doip::routingActivationRequestType, 7);
    message.insert(message.end(), {uint8_t(tester >> 8), uint8_t(tester), 0, 0, 0, 0, 0});
    return message;
}

// A fresh connection still activates and gets the engine ECU's answer to a
// VIN read.
void checkStillServing() {
    auto& r = rig();
    r.beginConnection();
    Bytes buffer = activation(configuredTester);
    const Bytes request = doip::diagnosticMessage(configuredTester, 0x7E0, {0x22, 0xF1, 0x90});
    buffer.insert(buffer.end(), request.begin(), request.end());
    if (!r.server.processReceived(r.serverEnd, buffer) || !buffer.empty()) fail("valid requests not taken whole");
    r.pump();
    const auto answers = splitDoIP(r.drain());
    if (answers.size() != 3 || answers[0] != doip::routingActivationResponse(configuredTester, 0x3828, 0x10) ||
        answers[1] != doip::diagnosticAck(0x7E0, configuredTester)) {
        fail("a fresh connection was not served");
    }
    // An earlier input may have written another VIN, or left the ECU
    // refusing: any answer of the ECU relayed back shows the server works.
    // The answer comes from the address the request went to.
    const Bytes& answer = answers[2];
    if (answer.size() < 12 + 3 || readU16(answer.data() + 8) != 0x7E0 || (answer[12] != 0x62 && answer[12] != 0x7F)) {
        fail("the ECU's answer did not come back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& r = rig();
    FuzzedDataProvider in(data, size);
    const uint8_t config = in.ConsumeIntegral<uint8_t>();
    DoIPSetup setup;
    if ((config & 1) != 0) setup.tester = configuredTester;
    if ((config & 2) != 0) setup.targets = demoTargets;
    r.server.setTesterAddress(setup.tester);
    r.server.setDiagnosticTargets(setup.targets);
    r.beginConnection();

    const auto run = r.feedStream(in, doip::headerSize + DoIPServer::maxMessagePayload);

    const DoIPPrediction prediction = predictDoIP(run.stream, setup);
    if (prediction.closes == run.open) fail("connection kept or closed against the prediction");
    checkDoIP(prediction, splitDoIP(run.written));
    checkStillServing();
    return 0;
}
