#pragma once

// A scripted tester on the virtual bus and small helpers for the UDS tests.

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/CANFrame.h"
#include "model/ISOTP.h"
#include "model/Participant.h"
#include "model/VirtualBus.h"
#include "support/TestClock.h"

namespace karv::testing {

using Bytes = std::vector<uint8_t>;

// "62 F1 90" or "62F190" -> bytes; a token "FF*64" stands for 64 bytes 0xFF.
inline Bytes hex(std::string const& text) {
    Bytes out;
    std::istringstream tokens(text);
    std::string token;
    while (tokens >> token) {
        size_t count = 1;
        if (size_t const star = token.find('*'); star != std::string::npos) {
            count = std::stoul(token.substr(star + 1));
            token = token.substr(0, star);
        }
        Bytes part;
        for (size_t i = 0; i + 1 < token.size(); i += 2) {
            part.push_back(static_cast<uint8_t>(std::stoul(token.substr(i, 2), nullptr, 16)));
        }
        for (size_t n = 0; n < count; ++n) {
            out.insert(out.end(), part.begin(), part.end());
        }
    }
    return out;
}

inline std::string text(Bytes const& bytes) {
    std::ostringstream out;
    static char const digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            out << ' ';
        }
        out << digits[bytes[i] >> 4] << digits[bytes[i] & 0x0F];
    }
    return out.str();
}

inline Bytes repeat(uint8_t value, size_t count) {
    return Bytes(count, value);
}

inline Bytes operator+(Bytes a, Bytes const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A tester attached to the bus. Frames it receives on its reply identifier are
// recorded with the bus time; in automatic mode it also speaks ISO-TP: it
// segments requests, follows the ECU's flow control and reassembles responses,
// answering first frames with flow control (block size 0, STmin 0).
class ScriptedTester : public Participant {
public:
    struct Received {
        double at = 0.0;
        CANFrame frame;
    };
    struct Message {
        double at = 0.0;
        Bytes payload;
    };

    ScriptedTester(VirtualBus& bus, TestClock& clock, uint32_t requestId = 0x7E0, uint32_t replyId = 0x7E8)
        : bus(bus), clock(clock), requestId(requestId), replyId(replyId) {
        receiver.blockSize = 0;  // one flow control per response
        bus.attach(*this);
    }
    ~ScriptedTester() override { bus.detach(*this); }

    std::vector<uint32_t> arbitrationIds() const override { return {requestId}; }

    void feed(CANFrame const& frame, VirtualBus&) override {
        if (frame.id != replyId) {
            return;
        }
        frames.push_back(Received{clock.seconds(), frame});
        if (!automatic) {
            return;
        }
        Bytes data = frame.payload();
        if (replyAddressByte) {
            if (data.empty() || data[0] != *replyAddressByte) {
                return;
            }
            data.erase(data.begin());
        }
        if (!data.empty() && (data[0] >> 4) == 0x3 && sender.state == ISOTPSender::State::WaitingForFlowControl) {
            for (ISOTPFrame const& part : sender.handleFlowControl(data)) {
                sendRaw(Bytes(part.begin(), part.end()));
            }
            return;
        }
        ISOTPReceiveResult result = receiver.handleFrame(data);
        for (ISOTPFrame const& part : result.frames) {
            sendRaw(Bytes(part.begin(), part.end()));
        }
        if (result.payload) {
            messages.push_back(Message{clock.seconds(), *result.payload});
        }
    }

    // One frame on the request identifier, filled with 0x00 to 8 bytes (or
    // taken as it is when `fill` is false), after the address byte if any.
    void sendRaw(Bytes data, bool fill = true) {
        if (addressByte) {
            data.insert(data.begin(), *addressByte);
        }
        if (fill && data.size() < 8) {
            data.resize(8, 0x00);
        }
        bus.receiveFrom(*this, CANFrame::classic(requestId, data));
    }

    // One frame as it is (CAN FD frames, frames with a capture timestamp).
    void sendFrame(CANFrame const& frame) { bus.receiveFrom(*this, frame); }

    // Sends a request with ISO-TP (first frame only; the rest follows the
    // ECU's flow control).
    void sendRequest(Bytes const& payload) {
        sender.frameLength = addressByte ? 7 : 8;
        receiver.frameLength = replyAddressByte ? 7 : 8;
        for (ISOTPFrame const& part : sender.start(payload)) {
            sendRaw(Bytes(part.begin(), part.end()));
        }
    }

    // Runs every bus task due up to `seconds` from now, moving the clock from
    // one due time to the next.
    void runFor(double seconds) {
        double const end = clock.seconds() + seconds;
        runDueTasksUntil(end);
        clock.set(end);
        bus.serviceDue(clock.seconds());
    }

    // Sends a request and runs the bus until nothing is scheduled any more
    // (at most `limit` seconds). Returns every message received meanwhile.
    std::vector<Message> exchange(Bytes const& payload, double limit = 30.0) {
        size_t const before = messages.size();
        sendRequest(payload);
        runDueTasksUntil(clock.seconds() + limit);
        return std::vector<Message>(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end());
    }

    // The final answer to a request: the last message that is not a
    // response-pending answer; nothing when the ECU stayed silent.
    std::optional<Bytes> ask(Bytes const& payload, double limit = 30.0) {
        std::optional<Bytes> last;
        for (Message const& message : exchange(payload, limit)) {
            bool const pending = message.payload.size() == 3 && message.payload[0] == 0x7F && message.payload[2] == 0x78;
            if (!pending) {
                last = message.payload;
            }
        }
        return last;
    }

    // Runs the bus tasks due no later than `end`, moving the clock to each due
    // time in turn; the clock stays at the last one.
    void runDueTasksUntil(double end) {
        for (int guard = 0; guard < 1000000; ++guard) {
            std::optional<double> const due = bus.nextDueTime();
            if (!due || *due > end) {
                break;
            }
            if (*due > clock.seconds()) {
                clock.set(*due);
            }
            bus.serviceDue(clock.seconds());
        }
    }

    VirtualBus& bus;
    TestClock& clock;
    uint32_t requestId;
    uint32_t replyId;
    std::optional<uint8_t> addressByte;       // put before every request frame
    std::optional<uint8_t> replyAddressByte;  // expected before every response frame
    bool automatic = true;
    ISOTPSender sender;
    ISOTPReceiver receiver;
    std::vector<Received> frames;
    std::vector<Message> messages;
};

}  // namespace karv::testing
