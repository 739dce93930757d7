#pragma once
// Pieces the network benchmarks share: an engine that answers the VIN read on
// a bus whose timers run on their own thread (as the control loop runs them),
// and latency percentiles.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "model/Clock.h"
#include "model/VirtualBus.h"
#include "model/uds/UDSECU.h"
#include "model/uds/UDSSession.h"

namespace karv::bench {

// A UDS engine on 0x7E0/0x7E8 that answers 22 F1 90 with a fixed VIN.
class VinEngineBus {
public:
    VinEngineBus() : ecu_("Engine", session(), &clock_) {
        bus.attach(ecu_);
        timers_ = std::thread([this] {
            while (!done_) {
                bus.serviceDue(clock_.seconds());
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    ~VinEngineBus() {
        done_ = true;
        timers_.join();
        bus.detach(ecu_);
    }
    VinEngineBus(const VinEngineBus&) = delete;
    VinEngineBus& operator=(const VinEngineBus&) = delete;

    VirtualBus bus;

private:
    static UDSSession session() {
        UDSSession s;
        s.request = 0x7E0;
        s.reply = 0x7E8;
        UDSIdentifier vin;
        vin.id = 0xF190;
        vin.bytes = {'W', 'B', 'A', '0', 'B', 'E', 'N', 'C', 'H', '0', '0', '0', '0', '0', '0', '0', '1'};
        s.identifiers[vin.id] = vin;
        return s;
    }

    SystemClock clock_;
    UDSECU ecu_;
    std::atomic<bool> done_{false};
    std::thread timers_;
};

// A socket of `type` bound to 127.0.0.1 on a port the kernel picks (in `port`).
inline int bindLoopback(int type, uint16_t& port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

struct Percentiles {
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

inline Percentiles percentilesOf(std::vector<double> micros) {
    Percentiles out;
    if (micros.empty()) return out;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
    out.p50 = at(0.50);
    out.p90 = at(0.90);
    out.p99 = at(0.99);
    out.max = micros.back();
    return out;
}

}  // namespace karv::bench
