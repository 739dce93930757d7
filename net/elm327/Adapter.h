#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/CANFrame.h"
#include "model/ISOTP.h"
#include "model/Participant.h"

namespace karv {
class VirtualBus;
}

namespace karv::elm327 {

// One hexadecimal request line (or an STPX request).
struct BusRequest {
    std::vector<uint8_t> data;
    std::optional<uint32_t> responseLimit;  // at most this many answer lines are printed
    std::optional<uint32_t> timeoutMs;      // replaces the adapter's response timeout
};

// The settings a request was started with; frames are collected against them.
struct RequestContext {
    uint32_t requestId = 0;
    std::optional<uint8_t> txExtAddress;
    std::optional<uint8_t> rxExtAddress;
    uint32_t filter = 0;
    uint32_t mask = 0;
    bool canAutoFormat = true;
    bool segmentedReceive = false;
};

// STCFCPA: the identifier to send flow control on when a first frame arrives
// on responseId.
struct FlowControlPair {
    uint32_t flowControlId = 0;
    uint32_t responseId = 0;
    std::optional<uint8_t> flowControlExtAddress;
    std::optional<uint8_t> responseExtAddress;
};

// STPPMA: a frame sent every periodMs while the owner polls.
struct PeriodicMessage {
    uint32_t id = 0;
    uint32_t periodMs = 0;
    uint32_t header = 0;
    std::vector<uint8_t> data;  // at most 7 bytes
    std::chrono::steady_clock::time_point nextDue;
};

// The whole text as an unsigned hexadecimal number of at most 32 bits (no
// prefix, sign or blanks). `ok` is false, and the result 0, for anything else.
uint32_t parseHexUInt(std::string_view text, bool& ok);
// Two upper-case hexadecimal digits.
std::string hexByte(uint8_t value);
bool startsWith(std::string_view text, std::string_view prefix);

// Runs the handler when the command is one of the texts.
template <typename Handler>
std::optional<std::string> dispatchExactCommand(const std::string& command,
                                                std::initializer_list<std::string_view> texts, Handler&& handler) {
    for (std::string_view text : texts) {
        if (command == text) return std::optional<std::string>(handler());
    }
    return std::nullopt;
}

// Runs the handler with the rest of the command when it starts with the prefix.
template <typename Handler>
std::optional<std::string> dispatchPrefixCommand(const std::string& command, std::string_view prefix,
                                                 Handler&& handler) {
    if (!startsWith(command, prefix)) return std::nullopt;
    return std::optional<std::string>(handler(command.substr(prefix.size())));
}

// An ELM327 v1.4b with the command extensions of an STN2200 in front of the
// virtual bus. The owner hands it one text line at a time and sends back the
// reply, which ends with the ">" prompt. Requests go onto the bus as if a CAN
// interface had received them from the tester; the ECUs' answers come back
// through feed. The adapter has no thread: handleLine and pollPeriodic run on
// the owner's thread. feed runs on whichever thread sends on the bus: the
// owner's (inside the bus calls handleLine makes, and from the wait hook), but
// also any other front end's that shares the bus (see the receive state below).
class Adapter : public Participant {
public:
    using WaitHook = std::function<void(std::chrono::milliseconds)>;
    using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr const char* versionText = "ELM327 v1.4b";
    // The longest line an owner keeps: a segmented request of 4095 bytes
    // typed with blanks between the bytes, or an STPX line carrying one,
    // fits. Owners drop what a line has beyond it and hand the line to
    // refuseOverlongLine.
    static constexpr size_t maxLineLength = 16384;

    Adapter();
    ~Adapter() override = default;
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    // Participant: the adapter takes every frame while a request collects.
    std::vector<uint32_t> arbitrationIds() const override { return {}; }
    void feed(const CANFrame& frame, VirtualBus& bus) override;
    // What it hands to the bus are a tester's requests and flow control.
    bool isTester() const override { return true; }

    // Back to the power-on settings (ATZ, ATWS, ATD). Sends nothing: an open
    // TP2.0 channel is forgotten without a disconnect frame.
    void reset();

    // The complete reply to one line typed by the tester (echo, answer, empty
    // line, prompt), or an empty text after ATMA with echo off. A failure of
    // the request the line asked for (an identifier or payload no frame can
    // carry) is answered "?" instead of leaving the adapter.
    std::string handleLine(std::string line);
    // The reply to a line that was longer than maxLineLength (`line` holds
    // what was kept of it): laid out like handleLine's, answered "?".
    std::string refuseOverlongLine(std::string line);
    // Each line with the line ending, one more ending when there was a line,
    // then ">".
    std::string finishLines(const std::vector<std::string>& lines) const;

    // Everything that is not a hexadecimal request: AT, ST and TP commands.
    // The command is upper case without blanks; "?" when unknown or refused.
    std::string handleAdapterCommand(const std::string& command);

    // Sends one request and lists the answers: "NO DATA", "?" or the lines
    // joined by the line ending.
    std::string handleBusCommand(const BusRequest& request);
    // Sends the periodic messages that are due.
    void pollPeriodic();
    // Acknowledges the TP2.0 data received so far.
    void sendTP20Ack();
    // The extended address (if any) and the bytes, padded with 0x00 or cut to
    // 8 bytes unless variableDlc is on.
    std::vector<uint8_t> frameBytesForTransmit(std::span<const uint8_t> bytes,
                                               std::optional<uint8_t> extAddress) const;
    // One listing line: the header (with headers on) and the bytes.
    std::string formatBusPayload(uint32_t id, const std::vector<uint8_t>& bytes) const;

    // Pairs of hex digits; an odd-length text gets a leading "0". Throws
    // std::runtime_error "invalid hex byte" for a pair that is not hex.
    std::vector<uint8_t> hexToBytes(const std::string& text) const;
    // 3 digits below 0x800, else 8.
    std::string formatHeader(uint32_t id) const;
    // 3, 6 or 8 hex digits ("000" in front of a 6-digit text is dropped).
    bool setHeader(const std::string& text, uint32_t& value) const;
    // ATSP/ATTP argument; false (nothing changed) for an unknown protocol.
    bool setProtocol(const std::string& text);

    // A request is collecting the frames feed is given.
    bool collectingAnswers() const;

    // The ATDP and ATDPN texts of the current protocol.
    std::string protocolDescription() const;
    std::string protocolNumberText() const;
    // The request identifier used when no header is set.
    uint32_t defaultRequestId() const;

    // --- owner's wiring (kept by reset) ---
    VirtualBus* bus = nullptr;
    WaitHook waitHook;
    // Time source of request deadlines and periodic messages (the steady
    // clock unless a test replaces it).
    SteadyNow steadyNow = [] { return std::chrono::steady_clock::now(); };

    // --- state (see reset for the power-on values) ---
    std::optional<BusRequest> lastRequest;
    bool monitoring = false;
    bool echo = true;
    bool linefeeds = false;
    bool spaces = true;
    bool canAutoFormat = true;
    bool variableDlc = false;
    bool headers = false;
    bool responses = true;
    bool segmentedReceive = false;
    bool segmentedTransmit = false;
    uint32_t header = 0;
    std::optional<uint8_t> txExtAddress;
    std::optional<uint8_t> rxExtAddress;
    uint32_t receiveFilter = 0;
    uint32_t receiveMask = 0;
    bool receiveFilterSet = false;
    std::optional<uint32_t> flowControlHeader;
    std::vector<uint8_t> flowControlData{0x30, 0x00, 0x00};
    uint8_t flowControlMode = 0;
    std::vector<FlowControlPair> flowControlPairs;
    uint8_t testerAddress = 0xF1;
    uint32_t responseTimeoutMs = 200;
    uint32_t nextPeriodicId = 1;
    std::vector<PeriodicMessage> periodicMessages;
    uint32_t protocol = 0;
    std::optional<uint32_t> autoFallbackProtocol;
    bool tp20Open = false;
    uint8_t tp20Target = 0x01;
    uint32_t tp20SetupId = 0x200;
    uint32_t tp20RxId = 0x300;
    uint32_t tp20TxId = 0;
    uint8_t tp20App = 0x01;
    uint8_t tp20BlockSizeRequested = 0x0F;
    uint8_t tp20BlockSize = 0x0F;
    std::array<uint8_t, 4> tp20Timing{0xC4, 0xFF, 0x01, 0xFF};
    uint8_t tp20TxSequence = 0;
    uint8_t tp20RxSequence = 0;

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    // --- receive state ---
    // feed fills it on the thread that sends on the bus. That is the owner's
    // thread inside the adapter's own bus calls, but any other front end on
    // the same bus (a DoIP or HSFZ connection, a Nodalink client and its paced
    // sender, the ENET client) sends from its own thread without the owner's
    // locks, and the ECUs' answers reach feed there. Only receiveMutex orders
    // those threads against the owner's, which starts, reads and ends a
    // collection. Lock order: the bus mutex, then receiveMutex (feed runs with
    // the bus mutex held). So receiveMutex is held only around touching these
    // four members, never while calling the bus or the wait hook, which may
    // re-enter feed on the same thread.
    mutable std::mutex receiveMutex;
    std::vector<CANFrame> received;             // frames collected for the active request
    std::optional<RequestContext> activeRequest;  // settings of the request collecting
    bool collecting = false;
    bool busActivitySeen = false;               // an answer came since the protocol was chosen

    std::string lineEnding() const { return linefeeds ? "\r\n" : "\r"; }
    std::string replyToLine(std::string line, bool overlong);
    std::string joinLines(const std::vector<std::string>& lines) const;
    std::string answerLine(const std::string& command, std::vector<std::string>& lines);
    void loadProtocolFilter(uint32_t number);

    // Receive state, each under receiveMutex.
    bool activitySeen() const;
    void setBusActivitySeen(bool seen);
    void beginCollecting(const RequestContext& context);
    // Stops collecting and hands over what was collected.
    std::vector<CANFrame> endCollecting();
    // A copy of the collected frame at `index`, none past the last. Frames are
    // only appended while a request collects, so an index stays valid.
    std::optional<CANFrame> collectedFrame(size_t index) const;
    size_t collectedCount() const;
    void forgetCollected();

    // Bus side.
    void transmit(uint32_t id, const std::vector<uint8_t>& bytes);
    void waitForAnswers(const BusRequest& request, const RequestContext& context, ISOTPSender& sender,
                        uint32_t requestId);
    void sendFlowControl(const CANFrame& firstFrame);
    std::vector<std::string> formatRawResponses(const std::vector<CANFrame>& frames, const RequestContext& context,
                                                std::optional<uint32_t> limit) const;
    std::vector<std::string> formatSegmentedResponses(const std::vector<CANFrame>& frames,
                                                      const RequestContext& context,
                                                      std::optional<uint32_t> limit) const;
    std::string handleTP20Request(const BusRequest& request);
    bool sendTP20Message(const std::vector<uint8_t>& message);

    // Commands.
    std::optional<std::string> fixedCommand(const std::string& command);
    std::optional<std::string> exactCommand(const std::string& command);
    std::optional<std::string> prefixCommand(const std::string& command);
    std::string helpText() const;
    std::string extAddressCommand(const std::string& argument, std::optional<uint8_t>& target);
    std::string commandSTCFCPA(const std::string& argument);
    std::string commandSTCAF(const std::string& argument);
    std::string commandSTPX(const std::string& argument);
    std::string commandSTPPMA(const std::string& argument);
    std::string commandSTPPMD(const std::string& argument);
    std::string commandTPOPEN(const std::string& argument);
    std::string commandTPCLOSE();
    std::string commandTPSTAT() const;
};

}  // namespace karv::elm327
