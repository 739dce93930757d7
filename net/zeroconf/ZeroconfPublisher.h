#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace karv::desktop {

// One DNS-SD record to register.
struct ZeroconfService {
    std::string instanceName;
    std::string serviceType;  // such as "_karvelo-control._tcp"
    uint16_t port = 0;
    std::vector<std::string> txtRecords;  // each "key=value"
};

// Keeps one service visible by DNS-SD while it runs, by keeping a
// registration program running as a child: `dns-sd -R` when it is on PATH,
// else avahi's `avahi-publish-service`. A child that keeps running counts as
// published. Not thread-safe: one owner calls start and stop.
class ZeroconfPublisher {
public:
    ZeroconfPublisher() = default;
    ~ZeroconfPublisher();
    ZeroconfPublisher(const ZeroconfPublisher&) = delete;
    ZeroconfPublisher& operator=(const ZeroconfPublisher&) = delete;

    // True when the registration program is running for `service`; false
    // with the reason in lastError() otherwise. Ends an earlier child first.
    bool start(const ZeroconfService& service);
    // Ends the child, if any (SIGTERM, SIGKILL after about 500 ms).
    void stop();

    const std::string& lastError() const { return error; }
    // How long start watches a new child for an early exit (100 ms); a child
    // still running then counts as published.
    void setStartWatch(std::chrono::milliseconds watch) { startWatch = watch; }
    int childPid() const { return pid; }

    // The argument vector start runs for `service` (first item the program).
    static std::vector<std::string> commandFor(const ZeroconfService& service);

private:
    int pid = -1;
    std::string error;
    std::chrono::milliseconds startWatch{100};
};

}  // namespace karv::desktop
