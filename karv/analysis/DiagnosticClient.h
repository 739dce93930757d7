#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/ServiceTelemetry.h"

namespace karv::desktop {

// The tester side of one DoIP or HSFZ connection to a vehicle's gateway. No
// thread and no waiting: the owner calls poll once per loop turn, which
// connects (trying the resolved addresses in turn), activates routing (DoIP),
// answers alive checks, writes pending output and hands every received frame
// to the callbacks. Every failure is a std::runtime_error whose message begins
// "Diagnostic connection: ".
class DiagnosticClient : public ServiceTelemetry {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Bytes = std::vector<uint8_t>;
    using DiagnosticCallback = std::function<void(uint16_t source, uint16_t target, const Bytes& payload)>;
    using RejectedCallback = std::function<void(std::optional<uint16_t> source, bool unreachable)>;
    using AcknowledgedCallback = std::function<void(uint16_t source)>;

    enum class State : int32_t { Idle = 0, Connecting = 1, RoutingActivation = 2, Ready = 3 };

    struct Address {
        std::array<uint8_t, 128> storage{};
        uint32_t length = 0;
        int32_t family = 0;
        int32_t protocol = 0;
    };

    static constexpr size_t kMaxAddresses = 8;
    static constexpr size_t kMaxPendingOutput = 131072;
    static constexpr uint32_t kMaxFrameLength = 0x10003;
    static constexpr size_t kReadSize = 2048;
    static constexpr int kReadsPerPoll = 32;
    static constexpr std::chrono::seconds kDeadline{5};

    DiagnosticClient() = default;
    ~DiagnosticClient() override;
    DiagnosticClient(const DiagnosticClient&) = delete;
    DiagnosticClient& operator=(const DiagnosticClient&) = delete;

    void start(const std::string& transport, const std::string& host, uint16_t port, uint16_t testerAddress,
               uint8_t activationType, const std::string& localAddress, uint32_t interfaceIndex);
    void send(uint16_t target, const Bytes& payload);
    void poll(const DiagnosticCallback& onDiagnostic, const RejectedCallback& onRejected,
              const AcknowledgedCallback& onAcknowledged);
    State state() const { return currentState; }

    // Time source of the deadlines; tests may hand in a faster one.
    void setClock(std::function<TimePoint()> source) { clock = std::move(source); }
    // Pending output, for tests and status.
    size_t pendingOutput() const { return sendBuffer.size() - sendOffset; }

private:
    void connectNext();
    void connected();
    void queue(Bytes message);
    void flush();
    void closeSocket();
    void cutFrames(const DiagnosticCallback& onDiagnostic, const RejectedCallback& onRejected,
                   const AcknowledgedCallback& onAcknowledged);
    void dispatchDoip(const Bytes& frame, const DiagnosticCallback& onDiagnostic, const RejectedCallback& onRejected,
                      const AcknowledgedCallback& onAcknowledged);
    void dispatchHsfz(const Bytes& frame, const DiagnosticCallback& onDiagnostic, const RejectedCallback& onRejected,
                      const AcknowledgedCallback& onAcknowledged);
    TimePoint now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

    int socketFd = -1;
    State currentState = State::Idle;
    std::vector<Address> addresses;
    size_t nextAddress = 0;
    bool doip = false;
    std::string localAddress;
    uint32_t interfaceIndex = 0;
    uint16_t testerAddress = 0;
    uint8_t activationType = 0;
    Bytes receiveBuffer;
    Bytes sendBuffer;
    size_t sendOffset = 0;
    TimePoint connectDeadline{};
    TimePoint sendDeadline{};
    std::function<TimePoint()> clock;
};

// The system's text for the calling thread's current error number.
std::string lastSocketErrorMessage();
// The system's text for an error number.
std::string socketErrorMessage(int error);

}  // namespace karv::desktop
