#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/CANFrame.h"
#include "model/Clock.h"
#include "model/DiagnosticResponder.h"
#include "model/TimedResponse.h"
#include "model/kwp/KWPSession.h"
#include "model/kwp/TP20EndpointConfig.h"
#include "model/uds/ISOTPResponderTransport.h"

namespace karv {

class VirtualBus;

// The emulated KWP2000 control unit on the virtual bus. It answers over ISO-TP
// (classic CAN or CAN FD, with the reception steps of the UDS ECU) or, with the saeTp20 transport
// profile and a configured endpoint, over VW TP2.0 channels. The ECU must be
// detached from its bus before it is destroyed.
class KWPECU : public DiagnosticResponder {
public:
    // Sends one answer payload on the transport the request came over.
    using SendFunction = std::function<void(VirtualBus&, std::vector<uint8_t> const&)>;

    // Largest TP2.0 message the length byte can describe: prefix, length and 255 payload bytes.
    static constexpr size_t maxTP20MessageLength = 2 + 255;
    // Most bytes the frames of such a message can carry: a tester may fill its
    // last frame, and the filler is not part of the message.
    static constexpr size_t maxTP20ReceivedLength = (maxTP20MessageLength + 6) / 7 * 7;

    KWPECU(std::string name, KWPSession session, Clock const* clock = nullptr,
           uint32_t minimumConsecutiveFrameSpacingUs = 0, std::vector<uint8_t> spacingServiceIds = {});
    ~KWPECU() override = default;
    KWPECU(KWPECU const&) = delete;
    KWPECU& operator=(KWPECU const&) = delete;

    std::vector<uint32_t> arbitrationIds() const override;
    bool hasActiveTransfer() const override;
    void feed(CANFrame const& frame, VirtualBus& bus) override;
    std::optional<std::vector<TimedResponse>> handleDiagnosticRequest(CANFrame const& frame,
                                                                      std::vector<uint8_t> const& payload,
                                                                      VirtualBus& bus) override;
    void emitDiagnosticResponses(CANFrame const& frame, std::vector<TimedResponse> const& responses,
                                 VirtualBus& bus) override;

    // The CAN frame carrying one ISO-TP frame of an answer.
    CANFrame responseFrame(ISOTPFrame const& data) const;
    // Sends each answer at once (delay below 1 ms) or schedules it on the bus.
    void emitTimed(VirtualBus& bus, std::vector<TimedResponse> const& responses, SendFunction send);

    // VW TP2.0.
    void feedTP20(CANFrame const& frame, VirtualBus& bus);
    TP20TimingProfile activeTP20Profile() const;
    void sendNextTP20Block(VirtualBus& bus);
    void sendTP20Frame(VirtualBus& bus, uint32_t id, std::vector<uint8_t> const& data);
    static std::optional<std::vector<uint8_t>> unwrapTP20Payload(std::vector<uint8_t> const& message);

    std::string name;
    KWPSession session;
    // ISO-TP senders and receivers (classic CAN and CAN FD) of the ISO-TP profiles.
    ISOTPResponderTransport transport;
    SystemClock ownClock;
    Clock const* clock = nullptr;
    double busyUntil = -1.0;

    uint32_t tp20TxId = 0;  // 0: no channel
    bool tp20Connected = false;
    std::vector<uint8_t> tp20Received;
    uint8_t tp20RxSequence = 0;
    uint8_t tp20TxSequence = 0;
    uint8_t tp20BlockSize = 0x0F;
    TP20TimingProfile tp20Profile;
    uint64_t tp20ProfileIndex = 0;
    std::vector<TP20PendingBlock> tp20Pending;
    uint64_t tp20NextBlock = 0;
    // The message being received grew past maxTP20ReceivedLength: its remaining
    // frames are acknowledged and dropped until its last frame.
    bool tp20DiscardingMessage = false;

private:
    // The session's arbitration, read afresh for every frame and answer.
    ISOTPAddressing addressing() const;
    void sendResponse(VirtualBus& bus, uint32_t requestId, std::vector<uint8_t> const& payload);
    void sendTP20Response(VirtualBus& bus, uint32_t requestId, std::vector<uint8_t> const& payload);
    void answerTP20Request(CANFrame const& frame, std::vector<uint8_t> const& payload, VirtualBus& bus);
    void openTP20Channel(CANFrame const& frame, VirtualBus& bus);
    void handleTP20ChannelFrame(CANFrame const& frame, VirtualBus& bus);
    void sendTP20Parameters(VirtualBus& bus);
    void dropTP20Message();

    uint64_t tp20SendGeneration = 0; // bumped whenever the outgoing TP2.0 message state changes
};

}  // namespace karv
