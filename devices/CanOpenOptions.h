#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace karv::desktop {

// How an adapter returns its own transmissions during a self-test.
enum class CanSelfTestMode : uint32_t {
    none = 0,                // normal session
    controllerLoopback = 1,  // the CAN controller loops its own frames back
    txEcho = 2,              // the adapter reports each frame it put on the bus
};

// Options of one adapter session. The defaults are those of a plain open.
struct CanOpenOptions {
    CanSelfTestMode selfTest = CanSelfTestMode::none;
    uint32_t bitrate = 500000;          // 0 stands for 500000
    bool fd = false;
    uint32_t dataBitrate = 2000000;     // 0 stands for 2000000
    bool listenOnly = false;
    std::optional<bool> termination;    // unset leaves the termination untouched
    bool receiveAll = false;            // bypass acceptance filtering
    std::vector<uint32_t> filterIds;    // identifiers the session should accept

    // The options of a plain open at `bitrate` (0 meaning 500000).
    static CanOpenOptions plain(unsigned bitrate) {
        CanOpenOptions o;
        o.bitrate = bitrate == 0 ? 500000 : bitrate;
        return o;
    }
};

// Round trip to an adapter reached over a network.
struct CanLinkRoundTrip {
    double medianMs = 0.0;
    double maxMs = 0.0;
    uint32_t pings = 0;
};

}  // namespace karv::desktop
