#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "net/GatewayServer.h"

namespace karv::desktop {

// DoIP entity in front of the emulated ECUs: vehicle identification over
// UDP, one TCP tester at a time, routing activation, acknowledged diagnostic
// messages routed through the gateway lanes, and the ECUs' answers sent back
// from the address the tester sent to (for functional requests, each ECU's
// request identifier).
class DoIPServer : public GatewayServer {
public:
    static constexpr uint16_t functionalAddress = 0xE400;
    static constexpr uint16_t entityAddress = 0x3828;
    static constexpr uint8_t activationSuccess = 0x10;
    static constexpr uint8_t activationRefused = 0x00;
    static constexpr const char* defaultVin = "VOZ45678901234567";
    // T_TCP_Initial_Inactivity (no routing activation yet) and
    // T_TCP_General_Inactivity (no message at all) of ISO 13400-2.
    static constexpr std::chrono::milliseconds initialInactivityTimeout{2000};
    static constexpr std::chrono::milliseconds generalInactivityTimeout{300000};

    DoIPServer();
    ~DoIPServer() override;

    void setVehicleAnnouncement(std::string_view vin);
    // The only tester address routing activation accepts; none accepts any.
    void setTesterAddress(std::optional<uint16_t> address);
    // Accepted targets besides the functional address; empty accepts any,
    // unless exact targets were asked for.
    void setDiagnosticTargets(std::set<uint16_t> targets);
    // With exact targets an empty set accepts only the functional address: a
    // gateway without ECUs must not acknowledge what no ECU can answer.
    void setExactDiagnosticTargets(bool exact);

protected:
    bool processReceived(int clientFd, std::vector<uint8_t>& buffer) override;
    std::vector<uint8_t> responseMessage(const GatewayLanes::Response& response) const override;
    bool isIdentificationRequest(const uint8_t* data, size_t size) const override;
    void beginConnection() override;
    bool awaitingActivation() const override;

private:
    void handleMessage(int clientFd, uint16_t payloadType, const uint8_t* payload, size_t size);
    void handleDiagnosticMessage(int clientFd, const uint8_t* payload, size_t size);
    void handleRoutingActivation(int clientFd, const uint8_t* payload, size_t size);

    std::optional<uint16_t> testerAddress;   // guarded by stateMutex
    std::set<uint16_t> diagnosticTargets;    // guarded by stateMutex
    bool exactTargets = false;               // guarded by stateMutex
    // Source addresses activated on the current connection (TCP thread only).
    std::set<uint16_t> activatedSources;
};

}  // namespace karv::desktop
