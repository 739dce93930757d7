// Segmentation and reassembly of the largest ISO-TP message (4095 bytes),
// sender and receiver talking directly with flow control every 32 frames.

#include "model/ISOTP.h"
#include "model/ISOTPFD.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Byte i holds i mod 256, so byte 300 holds 44 and the 4095 bytes repeat the pattern 0 to 255.
std::vector<uint8_t> largestMessage() {
    std::vector<uint8_t> message(4095);
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<uint8_t>(i);
    }
    return message;
}

template <class Sender, class Receiver>
void roundTrip(benchmark::State& state, Sender sender, Receiver receiver) {
    const auto message = largestMessage();
    for (auto _ : state) {
        // Each pass of the inner loop hands the current frames to the receiver and gathers
        // whatever the sender produces for the receiver's flow controls; those gathered frames
        // become the next round.
        auto frames = sender.start(message);
        bool complete = false;
        // A round that produces no frames ends the loop without completion, which the check below
        // reports as an error.
        while (!frames.empty() && !complete) {
            karv::ISOTPFrames next;
            for (const auto& frame : frames) {
                auto result = receiver.handleFrame(frame);
                if (result.payload) {
                    // Only a payload of the full message length counts as complete; a shorter
                    // payload leaves the exchange running.
                    complete = result.payload->size() == message.size();
                    // This keeps the compiler from discarding the reassembled payload as unused.
                    benchmark::DoNotOptimize(result.payload->data());
                }
                for (const auto& fc : result.frames) {
                    auto block = sender.handleFlowControl(fc);
                    // One flow control per block: the block is taken over whole.
                    if (next.empty()) {
                        next = std::move(block);
                    } else {
                        next.insert(next.end(), block.begin(), block.end());
                    }
                }
            }
            // The sender's frames are available only after the whole round has been handed over,
            // so the next round starts from them.
            frames = std::move(next);
        }
        if (!complete) {
            state.SkipWithError("message was not reassembled");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

void BM_ISOTPClassicRoundTrip4095(benchmark::State& state) {
    roundTrip(state, karv::ISOTPSender{}, karv::ISOTPReceiver{});
}

void BM_ISOTPFDRoundTrip4095(benchmark::State& state) {
    roundTrip(state, karv::ISOTPFDSender{}, karv::ISOTPFDReceiver{});
}

}  // namespace

BENCHMARK(BM_ISOTPClassicRoundTrip4095);
BENCHMARK(BM_ISOTPFDRoundTrip4095);
