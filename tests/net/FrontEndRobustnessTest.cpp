// What the DoIP/HSFZ front ends must withstand from outside: arbitrary bus
// traffic while a lane waits for its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/CANFrame.h"
#include "net/GatewayLanes.h"

#if defined(__SANITIZE_ADDRESS__)
#define KARV_HEAP_FROM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KARV_HEAP_FROM_ASAN 1
#endif
#endif

#ifdef KARV_HEAP_FROM_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

using karv::CANFrame;
using karv::desktop::GatewayLanes;
using namespace std::chrono_literals;

size_t heapInUse() {
#ifdef KARV_HEAP_FROM_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// A lane kept alive by response-pending answers while frames from ever new
// identifiers arrive (each the start of a message that never finishes, or a
// complete single frame) must not keep state for every identifier it saw.
TEST(GatewayLanesBusTraffic, FramesFromEverNewIdentifiersDoNotGrowMemory) {
    for (const bool firstFrames : {true, false}) {
        SCOPED_TRACE(firstFrames ? "first frames" : "single frames");
        size_t flowControls = 0;
        GatewayLanes lanes(
            0xDF, [&](uint32_t, const GatewayLanes::Frames& frames) { flowControls += frames.size(); }, [] {});
        auto now = GatewayLanes::TimePoint{} + 1000s;
        lanes.submit(0xF4, 0xDF, {0x31, 0x01, 0xFF, 0x00}, now);

        const size_t before = heapInUse();
        const std::vector<uint8_t> start = firstFrames ? std::vector<uint8_t>{0x10, 0x20, 0x71, 0x01, 0xFF, 0, 0, 0}
                                                       : std::vector<uint8_t>{0x03, 0x7F, 0x31, 0x11, 0, 0, 0, 0};
        for (uint32_t i = 0; i < 100000; ++i) {
            lanes.feed(CANFrame::classic(0x10000 + i, start));
            if (i % 1000 == 0) {
                // The ECU still works on it: the functional lane stays.
                lanes.feed(CANFrame::classic(0x612, {0x03, 0x7F, 0x31, 0x78, 0, 0, 0, 0}));
                now += 1s;
                lanes.collect(now);
            }
        }
        const size_t grown = heapInUse() - std::min(heapInUse(), before);
        EXPECT_LT(grown, size_t(4) << 20) << "bytes kept after 100000 identifiers";
        ASSERT_TRUE(lanes.earliestDeadline().has_value()) << "the lane was meant to stay alive";

        // A responder that starts within the bound is still flow-controlled
        // and reassembled.
        lanes.clear();
        lanes.submit(0xF4, 0xDF, {0x22, 0xF1, 0x90}, now);
        flowControls = 0;
        lanes.feed(CANFrame::classic(0x612, {0x10, 0x09, 0x62, 0xF1, 0x90, 'A', 'B', 'C'}));
        EXPECT_EQ(flowControls, 1u);
        lanes.feed(CANFrame::classic(0x612, {0x21, 'D', 'E', 'F', 0, 0, 0, 0}));
        const auto responses = lanes.collect(now);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].payload, (std::vector<uint8_t>{0x62, 0xF1, 0x90, 'A', 'B', 'C', 'D', 'E', 'F'}));
    }
}

}  // namespace
