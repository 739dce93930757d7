// Test-only program: starts a DoIP or HSFZ server on 127.0.0.1 (free ports)
// in front of two emulated UDS ECUs, prints "tcp <port> udp <port>" and
// serves until its standard input closes (or a safety limit passes).
//
//   net_test_server doip|hsfz

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "net/NetTestSupport.h"
#include "net/DoIPServer.h"
#include "net/HSFZServer.h"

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
    server.start(rig.bus, "127.0.0.1", 0, 0);
    rig.bus.attach(server);
    std::cout << "tcp " << server.tcpPort() << " udp " << server.udpPort() << std::endl;
    waitForStdinToClose(std::chrono::seconds(300));
    server.stop();
    rig.bus.detach(server);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string protocol = argc > 1 ? argv[1] : "";
    try {
        if (protocol == "doip") {
            BusRig rig({{"Engine", 0x7E0, 0x7E8, {0xE400}, "WBA0TEST000000001"},
                        {"Gearbox", 0x7E1, 0x7E9, {0xE400}, "WBA0TEST000000002"}});
            karv::desktop::DoIPServer server;
            server.setVehicleAnnouncement("WBA0TEST000000001");
            server.setDiagnosticTargets({0x7E0, 0x7E1});
            server.setReplyRoutes({{0x7E8, 0x7E0}, {0x7E9, 0x7E1}});
            return serve(rig, server);
        }
        if (protocol == "hsfz") {
            BusRig rig({{"DME", 0x12, 0x612, {0xDF}, "WBA0TEST000000012"},
                        {"EGS", 0x18, 0x618, {0xDF}, "WBA0TEST000000018"}});
            karv::desktop::HSFZServer server;
            server.setVehicleAnnouncement("WBA0TEST000000012", "10", "001A37BCDEF0");
            server.setReplyRoutes({{0x612, 0x12}, {0x618, 0x18}});
            return serve(rig, server);
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: net_test_server doip|hsfz" << std::endl;
    return 2;
}
