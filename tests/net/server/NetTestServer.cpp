// Test-only program: loads a vehicle file, starts a DoIP or HSFZ server on
// 127.0.0.1 (free ports) in front of its ECUs, prints "tcp <port> udp <port>"
// and serves until its standard input closes (or a safety limit passes).
// In "enet" mode it runs an ENET broker client on the vehicle's bus instead
// and prints one line per client event ("event <kind> <peer> <detail>") and
// per new error text ("error <text>").
//
//   net_test_server doip|hsfz <vehicle.json>
//   net_test_server enet <vehicle.json> <broker-url> <vin> <mode>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

#include "net/DoIPServer.h"
#include "net/HSFZServer.h"
#include "net/enet/ENETBrokerClient.h"
#include "net/NetTestSupport.h"

namespace {

using namespace karv::nettest;

// Returns when standard input reaches its end, or after the limit.
void waitForStdinToClose(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[256];
    while (std::chrono::steady_clock::now() < end) {
        pollfd waitFor{STDIN_FILENO, POLLIN, 0};
        if (::poll(&waitFor, 1, 200) > 0 && ::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) {
            return;
        }
    }
}

template <typename Server>
int serve(BusRig& rig, Server& server) {
    server.setReplyRoutes(rig.replyRoutes());
    server.start(rig.bus, "127.0.0.1", 0, 0);
    rig.bus.attach(server);
    std::cout << "tcp " << server.tcpPort() << " udp " << server.udpPort() << std::endl;
    waitForStdinToClose(std::chrono::seconds(300));
    server.stop();
    rig.bus.detach(server);
    return 0;
}

int serveBroker(BusRig& rig, const std::string& url, const std::string& vin, const std::string& mode) {
    std::mutex outputMutex;
    karv::desktop::ENETBrokerClient client;
    client.setEventSink([&](const karv::ServiceEvent& event) {
        std::lock_guard<std::mutex> lock(outputMutex);
        std::cout << "event " << event.kind << " " << event.peer << " " << event.detail << std::endl;
    });
    try {
        client.start(rig.bus, vin, url, mode);
    } catch (const std::exception& error) {
        std::cout << error.what() << std::endl;
        return 1;
    }
    rig.bus.attach(client);
    std::string reported;
    char buffer[256];
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < limit) {
        const std::string error = client.lastError();
        if (!error.empty() && error != reported) {
            std::lock_guard<std::mutex> lock(outputMutex);
            std::cout << "error " << error << std::endl;
        }
        reported = error;
        pollfd waitFor{STDIN_FILENO, POLLIN, 0};
        if (::poll(&waitFor, 1, 5) > 0 && ::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) break;
    }
    client.stop();
    rig.bus.detach(client);
    client.setEventSink({});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string protocol = argc > 1 ? argv[1] : "";
    if (protocol == "enet" ? argc != 6 : argc != 3) {
        std::cerr << "usage: net_test_server doip|hsfz <vehicle.json>\n"
                     "       net_test_server enet <vehicle.json> <broker-url> <vin> <mode>"
                  << std::endl;
        return 2;
    }
    try {
        BusRig rig{std::filesystem::path(argv[2])};
        if (protocol == "doip") {
            karv::desktop::DoIPServer server;
            server.setVehicleAnnouncement("WBA0TEST000000001");
            server.setDiagnosticTargets(rig.requestIdentifiers());
            return serve(rig, server);
        }
        if (protocol == "enet") return serveBroker(rig, argv[3], argv[4], argv[5]);
        if (protocol == "hsfz") {
            karv::desktop::HSFZServer server;
            server.setVehicleAnnouncement("WBA0TEST000000012", "10", "00:1a:37:bc:de:f0");
            return serve(rig, server);
        }
        std::cerr << "unknown protocol: " << protocol << std::endl;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
