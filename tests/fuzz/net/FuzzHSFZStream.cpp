// Fuzz target: the HSFZ server's TCP stream handling, fed the input as a
// byte stream cut into reads of fuzzed sizes, in front of a vehicle whose
// ECUs one-byte HSFZ addresses reach.
//
// What the server wrote must be well-formed HSFZ and carry exactly the
// acknowledgements the reference reader predicts for the whole stream (ECU
// responses aside), whatever the read sizes were. The receive buffer must
// stay bounded, and after every input a fresh connection must still read
// the VIN.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "DirectServerRig.h"
#include "StreamModels.h"

namespace {

using namespace karv::fuzznet;
namespace hsfz = karv::hsfz;

DirectServerRig<HSFZServer>& rig() {
    static auto* instance = new DirectServerRig<HSFZServer>(hsfzVehicle(), {{0x612, 0x12}, {0x618, 0x18}});
    return *instance;
}

// A fresh connection still gets the DME's answer to a VIN read.
void checkStillServing() {
    auto& r = rig();
    r.beginConnection();
    Bytes buffer = hsfzFrame(hsfz::controlDiagnosticMessage, 0xF4, 0x12, {0x22, 0xF1, 0x90});
    if (!r.server.processReceived(r.serverEnd, buffer) || !buffer.empty()) fail("valid request not taken whole");
    r.pump();
    const auto answers = splitHSFZ(r.drain());
    if (answers.size() != 2 || answers[0] != hsfzFrame(hsfz::controlAcknowledge, 0xF4, 0x12, {0x22, 0xF1, 0x90})) {
        fail("a fresh connection was not acknowledged");
    }
    // An earlier input may have written another VIN, or left the ECU
    // refusing: any answer of the ECU relayed back shows the server works.
    const Bytes& answer = answers[1];
    if (answer.size() < 8 + 3 || answer[6] != 0x12 || answer[7] != 0xF4 || (answer[8] != 0x62 && answer[8] != 0x7F)) {
        fail("the ECU's answer did not come back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& r = rig();
    FuzzedDataProvider in(data, size);
    r.beginConnection();

    const auto run = r.feedStream(in, hsfz::headerSize + HSFZServer::maxMessagePayload);

    const HSFZPrediction prediction = predictHSFZ(run.stream);
    if (prediction.closes == run.open) fail("connection kept or closed against the prediction");
    checkHSFZ(prediction, splitHSFZ(run.written));
    checkStillServing();
    return 0;
}
