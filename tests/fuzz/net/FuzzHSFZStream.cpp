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

    Bytes stream;
    Bytes buffer;
    Bytes written;
    bool open = true;
    while (open && in.remaining_bytes() > 0) {
        const size_t readSize = in.ConsumeIntegralInRange<size_t>(1, HSFZServer::tcpReadSize);
        const bool pumpAfter = in.ConsumeBool();
        const Bytes chunk = in.ConsumeBytes<uint8_t>(readSize);
        stream.insert(stream.end(), chunk.begin(), chunk.end());
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        open = r.server.processReceived(r.serverEnd, buffer);
        if (open && buffer.size() >= hsfz::headerSize + HSFZServer::maxMessagePayload) {
            fail("receive buffer holds more than one incomplete message");
        }
        if (pumpAfter) r.pump(0.2);
        const Bytes more = r.drain();
        written.insert(written.end(), more.begin(), more.end());
    }
    r.pump();
    const Bytes more = r.drain();
    written.insert(written.end(), more.begin(), more.end());

    const HSFZPrediction prediction = predictHSFZ(stream);
    if (prediction.closes == open) fail("connection kept or closed against the prediction");
    checkHSFZ(prediction, splitHSFZ(written));
    checkStillServing();
    return 0;
}
