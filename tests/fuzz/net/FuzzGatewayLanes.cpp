// Fuzz target: a script of gateway lane operations (submit, bus frames,
// collect at moving times, clear, reply routes) with an echoing bus that may
// answer a first frame with flow control from inside the send callback.
//
// Checked on every input: frames handed to the bus are 1..8 bytes; a
// request is refused exactly when wouldRefuse said so (or it is too large
// for classic ISO-TP), and a refused request changes nothing; responses go
// to a tester that submitted something; clear leaves no lane; and once the
// bus falls silent every lane and queued request runs out within a bounded
// number of collects.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "model/CANFrame.h"
#include "net/GatewayLanes.h"

namespace {

using karv::CANFrame;
using karv::desktop::GatewayLanes;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Identifiers the script picks from, so lanes, routes and frames meet often.
constexpr uint16_t functional = 0xDF;
constexpr uint32_t targets[] = {0x7E0, 0x7E1, 0x7E2, functional};
constexpr uint32_t replies[] = {0x7E8, 0x7E9, 0x7EA, 0x7E0, 0x7E1, 0x600};

struct Harness {
    GatewayLanes* lanes = nullptr;
    int echoBudget = 0;
    bool echoFlowControl = false;
    uint8_t echoBlockSize = 0;
    size_t framesSent = 0;
    size_t wakes = 0;

    void onSend(uint32_t canId, const GatewayLanes::Frames& frames) {
        for (const auto& frame : frames) {
            if (frame.empty() || frame.size() > 8) fail("bus frame outside 1..8 bytes");
            ++framesSent;
        }
        // A bus that answers a first frame at once, re-entering the lanes as
        // the virtual bus does when it delivers synchronously.
        if (echoFlowControl && echoBudget > 0 && !frames.empty() && (frames.front()[0] >> 4) == 0x1) {
            --echoBudget;
            lanes->feed(CANFrame::classic(canId + 8, {0x30, echoBlockSize, 0x00, 0, 0, 0, 0, 0}));
        }
    }
};

uint32_t pick(FuzzedDataProvider& in, const uint32_t* table, size_t count) {
    const uint8_t choice = in.ConsumeIntegral<uint8_t>();
    if (choice < 0xF0) return table[choice % count];
    return in.ConsumeIntegral<uint16_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Harness harness;
    GatewayLanes lanes(
        functional, [&harness](uint32_t id, const GatewayLanes::Frames& frames) { harness.onSend(id, frames); },
        [&harness] { ++harness.wakes; });
    harness.lanes = &lanes;
    harness.echoFlowControl = in.ConsumeBool();
    harness.echoBlockSize = in.ConsumeIntegral<uint8_t>();
    harness.echoBudget = 64;

    auto now = Clock::now();
    std::set<uint16_t> testers;
    size_t steps = 0;
    while (in.remaining_bytes() > 0 && ++steps < 2000) {
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: {  // submit
                const uint16_t source = static_cast<uint16_t>(in.ConsumeIntegralInRange<int>(0xF0, 0xF3));
                const uint16_t target = static_cast<uint16_t>(pick(in, targets, std::size(targets)));
                size_t length = in.ConsumeIntegralInRange<size_t>(0, 40);
                if (in.ConsumeProbability<float>() < 0.05f) length = in.ConsumeIntegralInRange<size_t>(0, 5000);
                std::vector<uint8_t> payload(length, in.ConsumeIntegral<uint8_t>());
                const bool refuse = lanes.wouldRefuse(target) || length > GatewayLanes::maxPayload;
                const auto deadlineBefore = lanes.earliestDeadline();
                const size_t sentBefore = harness.framesSent;
                bool threw = false;
                try {
                    lanes.submit(source, target, std::move(payload), now);
                } catch (const std::runtime_error&) {
                    threw = true;
                }
                if (threw != refuse) fail("submit refused other than wouldRefuse predicted");
                if (threw && (lanes.earliestDeadline() != deadlineBefore || harness.framesSent != sentBefore)) {
                    fail("a refused request changed the lanes");
                }
                if (!threw) testers.insert(source);
                break;
            }
            case 1: {  // a frame from the bus
                const uint32_t id = pick(in, replies, std::size(replies));
                CANFrame frame;
                frame.id = id & 0x1FFFFFFF;
                frame.length = in.ConsumeIntegral<uint8_t>() % 70;  // may claim more than the array holds
                const auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 8));
                std::copy(bytes.begin(), bytes.end(), frame.data.begin());
                if (in.ConsumeBool()) frame.length = static_cast<uint8_t>(bytes.size());
                lanes.feed(frame);
                break;
            }
            case 2: {  // collect, time moves on by up to 7 s
                now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 7000));
                for (const auto& response : lanes.collect(now)) {
                    if (testers.count(response.target) == 0) fail("response for a tester that sent nothing");
                    if (response.payload.empty() || response.payload.size() > GatewayLanes::maxPayload) {
                        fail("response payload outside 1..4095 bytes");
                    }
                }
                break;
            }
            case 3:
                lanes.clear();
                if (lanes.earliestDeadline()) fail("a lane survived clear");
                break;
            case 4: {
                std::map<uint32_t, uint32_t> routes;
                const int count = in.ConsumeIntegralInRange<int>(0, 4);
                for (int i = 0; i < count; ++i) {
                    routes[pick(in, replies, std::size(replies))] = pick(in, targets, std::size(targets));
                }
                lanes.setReplyRoutes(std::move(routes));
                break;
            }
            case 5:
                if (const auto deadline = lanes.earliestDeadline();
                    deadline && *deadline > now + GatewayLanes::pendingTimeout + GatewayLanes::requestTimeout) {
                    fail("a deadline lies further ahead than any timeout allows");
                }
                break;
            case 6:
                harness.echoFlowControl = !harness.echoFlowControl;
                break;
        }
    }

    // The bus falls silent: every lane ends at its deadline and each queued
    // request gets its turn, so this drains in a bounded number of collects.
    harness.echoFlowControl = false;
    for (size_t round = 0; round < GatewayLanes::maxQueued + 4 && lanes.earliestDeadline(); ++round) {
        now += GatewayLanes::pendingTimeout + std::chrono::seconds(1);
        lanes.collect(now);
    }
    if (lanes.earliestDeadline()) fail("lanes never ran out after the bus fell silent");
    return 0;
}
