/*
 * Publishes one DNS-SD record by keeping a registration program running as a child process. start
 * builds the argument vector with commandFor, spawns it and watches it for startWatch. A child
 * that outlives that window counts as published, and its pid is kept until stop or the destructor
 * ends it.
 */
#include "net/zeroconf/ZeroconfPublisher.h"

#include <chrono>
#include <thread>

#include "net/zeroconf/ChildProcess.h"

namespace karv::desktop {

ZeroconfPublisher::~ZeroconfPublisher() { stop(); }

std::vector<std::string> ZeroconfPublisher::commandFor(const ZeroconfService& service) {
    std::vector<std::string> argv;
    // Example with dns-sd on PATH: instance "Bench", type "_x._tcp", port 5000 and TXT "a=1" give
    // dns-sd -R Bench _x._tcp local 5000 a=1.
    if (!findOnPath("dns-sd").empty()) {
        argv = {"dns-sd", "-R", service.instanceName, service.serviceType, "local",
                std::to_string(service.port)};
    } else {
        // Linux hosts have no dns-sd; avahi's tool takes the same record
        // without the domain (always "local").
        argv = {"avahi-publish-service", service.instanceName, service.serviceType,
                std::to_string(service.port)};
    }
    argv.insert(argv.end(), service.txtRecords.begin(), service.txtRecords.end());
    return argv;
}

bool ZeroconfPublisher::start(const ZeroconfService& service) {
    stop();
    error.clear();
    if (service.instanceName.empty() || service.serviceType.empty() || service.port == 0) {
        error = "invalid zeroconf service description";
        return false;
    }
    const std::vector<std::string> argv = commandFor(service);
    const std::string& program = argv.front();
    const pid_t child = spawnChild(argv, -1, -1);
    if (child < 0) {
        error = "fork failed while starting " + program;
        return false;
    }
    pid = child;
    const auto end = std::chrono::steady_clock::now() + startWatch;
    // Polls every 10 ms, so the default 100 ms watch checks about ten times; a zero watch still
    // checks once before returning true.
    while (true) {
        if (childHasEnded(pid)) {
            pid = -1;
            error = program + " exited while starting";
            return false;
        }
        if (std::chrono::steady_clock::now() >= end) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ZeroconfPublisher::stop() {
    // Only a recorded child pid reaches endChild; a second stop finds pid -1 and does nothing.
    if (pid >= 1) endChild(pid);
    pid = -1;
}

}  // namespace karv::desktop
