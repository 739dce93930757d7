#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/CANFrame.h"
#include "model/Clock.h"
#include "model/DiagnosticResponder.h"
#include "model/TimedResponse.h"
#include "model/uds/ISOTPResponderTransport.h"
#include "model/uds/UDSSession.h"

namespace karv {

class VirtualBus;

// State of the generator that decides whether a custom service swallows its
// answer. One value for the whole process, shared by every UDS ECU on every
// bus; it advances atomically, so ECUs serviced on different threads never
// lose an update.
extern std::atomic<uint32_t> g_swallow_rng_state;
inline constexpr uint32_t swallowRandomSeed = 0x9E3779B9u;

// The emulated UDS control unit on the virtual bus: ISO-TP reassembly and
// segmentation around one UDS service engine, with custom services, service
// extensions, busy answers, response-pending schedules and the restore of its
// configuration after a hard reset.
class UDSECU : public DiagnosticResponder {
public:
    UDSECU(std::string name, UDSSession session, Clock const* clock = nullptr,
           uint32_t minimumConsecutiveFrameSpacingUs = 0,
           std::vector<uint8_t> const& spacingServiceIds = {});
    ~UDSECU() override = default;
    UDSECU(UDSECU const&) = delete;
    UDSECU& operator=(UDSECU const&) = delete;

    std::vector<uint32_t> arbitrationIds() const override;
    bool hasActiveTransfer() const override;
    void feed(CANFrame const& frame, VirtualBus& bus) override;

    std::optional<std::vector<TimedResponse>> handleDiagnosticRequest(CANFrame const& frame,
                                                                      std::vector<uint8_t> const& payload,
                                                                      VirtualBus& bus) override;
    void emitDiagnosticResponses(CANFrame const& frame, std::vector<TimedResponse> const& responses,
                                 VirtualBus& bus) override;
    void finishDiagnosticRequest() override;

    // The CAN frame for one ISO-TP frame of a response.
    CANFrame responseFrame(ISOTPFrame const& data) const;
    // The addressing in force now, read from the session.
    ISOTPAddressing addressing() const;

    std::string name;
    UDSSession session;
    ISOTPResponderTransport transport;
    SystemClock ownClock;
    Clock const* clock;
    double busyUntil = -1.0;  // due time of the latest scheduled answer

private:
    std::vector<TimedResponse> answerCustomService(UDSCustomService& service, std::vector<uint8_t> const& payload);
    void sendResponse(VirtualBus& bus, uint32_t requestId, std::vector<uint8_t> const& payload);
};

}  // namespace karv
