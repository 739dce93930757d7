#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "net/GatewayServer.h"

namespace karv::desktop {

// HSFZ gateway in front of the emulated ECUs: vehicle identification over
// UDP, one TCP tester at a time, every diagnostic message acknowledged and
// routed through the gateway lanes, the ECUs' answers sent back as HSFZ
// diagnostic messages.
class HSFZServer : public GatewayServer {
public:
    static constexpr uint16_t functionalAddress = 0xDF;
    static constexpr const char* defaultVin = "VOZ45678901234567";
    static constexpr const char* defaultDiagnosticAddress = "10";
    static constexpr const char* defaultMac = "112233445566";
    // Bytes of the request's user data echoed in an acknowledgement.
    static constexpr size_t acknowledgeEchoSize = 5;
    // HSFZ has no activation step: only the general inactivity timer applies.
    static constexpr std::chrono::milliseconds generalInactivityTimeout{300000};

    HSFZServer();
    ~HSFZServer() override;

    void setVehicleAnnouncement(std::string_view vin, std::string_view diagnosticAddress, std::string_view mac);

protected:
    bool processReceived(int clientFd, std::vector<uint8_t>& buffer) override;
    std::vector<uint8_t> responseMessage(const GatewayLanes::Response& response) const override;
    bool isIdentificationRequest(const uint8_t* data, size_t size) const override;
};

}  // namespace karv::desktop
