/*
 * Helpers for the KWP ECU tests. `hex` and `toHex` convert between spaced hex text and bytes, and
 * `identifier` and `memoryBlock` fill in ECU configuration entries. Two bus participants act as
 * testers: `ISOTPTester` sends segmented requests on one identifier and reassembles the replies,
 * while `FrameTester` puts raw frames on the bus and records every frame it receives. `IsoTpRig`
 * owns the clock, the bus, the ECU and an `ISOTPTester`. It attaches the ECU and tester on
 * construction and detaches them on destruction, and its `exchange` steps the clock so that timed
 * bus work runs.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "model/ISOTP.h"
#include "model/Participant.h"
#include "model/VirtualBus.h"
#include "model/kwp/KWPECU.h"
#include "support/TestClock.h"

namespace karv::kwptest {

using Bytes = std::vector<uint8_t>;

// "7F 22 31" -> {0x7F, 0x22, 0x31}
inline Bytes hex(std::string const& text) {
    Bytes out;
    std::istringstream in(text);
    std::string token;
    // Tokens are split on whitespace and each one is read in base 16. A token that is not hex
    // makes `std::stoul` throw, and empty text gives an empty vector.
    while (in >> token) {
        out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return out;
}

inline std::string toHex(Bytes const& bytes) {
    std::string out;
    char buffer[4];
    for (uint8_t b : bytes) {
        // The 4-byte buffer holds two hex digits and the terminator, so the output looks like "7F
        // 22 31" with single blanks between bytes.
        std::snprintf(buffer, sizeof buffer, "%02X", b);
        if (!out.empty()) out += ' ';
        out += buffer;
    }
    return out;
}

inline KWPIdentifier identifier(uint32_t id, Bytes bytes, uint32_t delayMs = 0) {
    KWPIdentifier entry;
    entry.id = id;
    entry.bytes = std::move(bytes);
    entry.delayMs = delayMs;
    return entry;
}

inline KWPMemoryBlock memoryBlock(uint32_t id, uint64_t address, uint64_t size, uint16_t mtu, bool skipErase) {
    KWPMemoryBlock block;
    block.id = id;
    block.address = address;
    block.size = size;
    block.mtu = mtu;
    block.skipEraseCheck = skipErase;
    return block;
}

// A tester on the bus: sends requests with ISO-TP on `requestId`, answers the
// ECU's first frames with flow control and collects every reassembled answer.
class ISOTPTester : public Participant {
public:
    // The tester sends on `requestId` and listens only on `replyId`; for `IsoTpRig` these come
    // from the ECU's session.
    ISOTPTester(uint32_t requestId, uint32_t replyId) : requestId(requestId), replyId(replyId) {
        receiver.blockSize = 0;
    }

    std::vector<uint32_t> arbitrationIds() const override { return {requestId}; }

    // Every frame on `replyId` is kept in `frames` before any filtering. So `frames` also holds
    // frames that carry the wrong address byte or that the receiver rejects.
    void feed(CANFrame const& frame, VirtualBus& bus) override {
        if (frame.id != replyId) return;
        frames.push_back(frame);
        Bytes data = frame.payload();
        // With an address byte configured, a frame that does not start with that byte is dropped.
        // Otherwise the byte is removed before the ISO-TP layers see the frame.
        if (addressByte) {
            if (data.empty() || data[0] != *addressByte) return;
            data.erase(data.begin());
        }
        // A frame with high nibble 3 is treated as flow control only while the sender is waiting
        // for one. At any other time it goes to the receiver like any other frame.
        if (!data.empty() && (data[0] >> 4) == 3 && sender.state == ISOTPSender::State::WaitingForFlowControl) {
            for (auto const& f : sender.handleFlowControl(data)) put(bus, f);
            return;
        }
        // The receiver may produce frames, such as flow control for a first frame, which go
        // straight back on the bus. A finished payload is appended to `answers`.
        ISOTPReceiveResult result = receiver.handleFrame(data);
        for (auto const& f : result.frames) put(bus, f);
        if (result.payload) answers.push_back(*result.payload);
    }

    void send(VirtualBus& bus, Bytes const& request) {
        for (auto const& f : sender.start(request)) put(bus, f);
    }

    void put(VirtualBus& bus, std::span<uint8_t const> data) {
        Bytes out;
        // The address byte is put in front of each frame, so it is carried on every outgoing
        // frame, not only the first.
        if (addressByte) out.push_back(*addressByte);
        out.insert(out.end(), data.begin(), data.end());
        bus.receiveFrom(*this, CANFrame::classic(requestId, out));
    }

    uint32_t requestId;
    uint32_t replyId;
    std::optional<uint8_t> addressByte;
    ISOTPSender sender;
    ISOTPReceiver receiver;
    std::vector<CANFrame> frames;
    std::vector<Bytes> answers;
};

// A tester that hands raw frames to the bus and records what comes back.
class FrameTester : public Participant {
public:
    // An empty identifier list: frames reach this tester through `feed`, and it sends only what
    // `put` hands it.
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(CANFrame const& frame, VirtualBus& bus) override {
        received.push_back(frame);
        // `onFeed` runs inside the bus delivery, so a test can answer a frame before the sender
        // moves on.
        if (onFeed) onFeed(frame, bus);
    }
    void put(VirtualBus& bus, uint32_t id, Bytes const& data) { bus.receiveFrom(*this, CANFrame::classic(id, data)); }
    // The received frames as "ID: bytes" lines, then forgets them.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        for (CANFrame const& frame : received) {
            char id[16];
            // For example, identifier 0x300 gives the prefix "300: ", and the payload follows as
            // spaced hex.
            std::snprintf(id, sizeof id, "%X: ", frame.id);
            out.push_back(id + toHex(frame.payload()));
        }
        // Clearing makes each call return only the frames that arrived since the previous `take`.
        received.clear();
        return out;
    }

    std::vector<CANFrame> received;
    std::function<void(CANFrame const&, VirtualBus&)> onFeed;
};

// An ECU on a bus with a hand-moved clock and an ISO-TP tester.
struct IsoTpRig {
    // The clock is declared before `ecu`, so it already exists when its address is handed to the
    // ECU. The tester is built from the ECU's own session identifiers after the ECU exists.
    explicit IsoTpRig(KWPSession session, std::string name = "Engine")
        : ecu(std::make_unique<KWPECU>(std::move(name), std::move(session), &clock)),
          tester(ecu->session.requestId, ecu->session.replyId) {
        bus.attach(tester);
        bus.attach(*ecu);
    }
    // The participants are detached before the members are destroyed, so the bus is not left
    // holding dead participants.
    ~IsoTpRig() {
        bus.detach(*ecu);
        bus.detach(tester);
    }

    // Sends one request and returns every answer collected with the clock
    // moved on by `waitSeconds` in 1 ms steps.
    std::vector<Bytes> exchange(Bytes const& request, double waitSeconds = 0.0) {
        // Earlier answers are cleared, so the result holds only answers to this request.
        tester.answers.clear();
        tester.send(bus, request);
        // A first pass at the current time runs anything due at once, even when `waitSeconds` is 0
        // and the loop does not run.
        bus.serviceDue(clock.seconds());
        double const start = clock.seconds();
        // The last step is set to the exact end time so that rounding cannot miss it. For example,
        // 0.0025 s gives `lround(2.5)` = 3 steps: start+1 ms, start+2 ms, then start+0.0025.
        long const steps = std::lround(waitSeconds * 1000.0);
        for (long i = 1; i <= steps; ++i) {
            clock.set(i == steps ? start + waitSeconds : start + static_cast<double>(i) * 0.001);
            bus.serviceDue(clock.seconds());
        }
        return tester.answers;
    }

    // The one answer to a request sent at once, as hex text ("" when none).
    std::string ask(std::string const& request) {
        std::vector<Bytes> answers = exchange(hex(request));
        if (answers.empty()) return "";
        // More than one answer is reported as a fixed text rather than as bytes, so a test
        // comparing against one answer fails.
        if (answers.size() > 1) return "several answers";
        return toHex(answers.front());
    }

    // Member order matters here: the clock and bus are built before `ecu`, and the ECU is built
    // before `tester`, which reads `ecu->session`.
    TestClock clock;
    VirtualBus bus;
    std::unique_ptr<KWPECU> ecu;
    ISOTPTester tester;
};

}  // namespace karv::kwptest
