// Fuzz target: real DoIP and HSFZ servers on 127.0.0.1 (free ports), each in
// front of a vehicle on a virtual bus whose timers run on a thread. Every
// input becomes one tester connection (the first byte picks the server and
// its set-up): the rest is written in fuzzed pieces, the tester half-closes,
// and everything up to the server's close is read, with every wait bounded.
// The same bytes go out as a UDP datagram.
//
// Checked: the server closes the connection in time once the tester is done
// (no hang); what it wrote is well-formed and carries exactly the predicted
// answers; a datagram is answered exactly when it is an identification
// request; and every so often a fresh tester still reads the VIN and an idle
// server does not burn the processor.

#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "StreamModels.h"
#include "net/NetTestSupport.h"

namespace {

using namespace karv::fuzznet;
using karv::nettest::BusRig;
using karv::nettest::TcpClient;
namespace doip = karv::doip;
namespace hsfz = karv::hsfz;
using namespace std::chrono_literals;

constexpr uint16_t configuredTester = 0x0E80;
const std::set<uint16_t> demoTargets = {0x7E0, 0x7E1};

std::filesystem::path source(const char* relative) { return std::filesystem::path(KARV_SOURCE_DIR) / relative; }

// Thread ids of this process with their CPU time in clock ticks.
std::map<int, long> threadTimes() {
    std::map<int, long> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        out[std::stoi(entry.path().filename().string())] = utime + stime;
    }
    return out;
}

// Names the threads that appeared while `make` ran.
template <typename Make>
void labelNewThreads(std::map<int, std::string>& names, const std::string& label, Make make) {
    const auto before = threadTimes();
    make();
    for (const auto& [id, ticks] : threadTimes()) {
        if (before.count(id) == 0) names[id] = label;
    }
}

struct Servers {
    std::map<int, std::string> threadNames;
    std::unique_ptr<BusRig> doipRig;
    std::unique_ptr<BusRig> hsfzRig;
    DoIPServer doip;
    HSFZServer hsfz;

    Servers() {
        labelNewThreads(threadNames, "DoIP bus timers", [&] {
            doipRig = std::make_unique<BusRig>(source("examples/demo-vehicle/vehicle.json"));
        });
        labelNewThreads(threadNames, "HSFZ bus timers", [&] {
            hsfzRig = std::make_unique<BusRig>(source("tests/net/fixtures/hsfz/vehicle.json"));
        });
        doip.setReplyRoutes({{0x7E8, 0x7E0}, {0x7E9, 0x7E1}});
        labelNewThreads(threadNames, "DoIP server", [&] { doip.start(doipRig->bus, "127.0.0.1", 0, 0); });
        doipRig->bus.attach(doip);
        hsfz.setReplyRoutes({{0x612, 0x12}, {0x618, 0x18}});
        labelNewThreads(threadNames, "HSFZ server", [&] { hsfz.start(hsfzRig->bus, "127.0.0.1", 0, 0); });
        hsfzRig->bus.attach(hsfz);
    }
};

Servers& servers() {
    static auto* instance = new Servers();
    return *instance;
}

// A tester connection that leaves no TIME_WAIT behind when it closes (so
// hundreds of connections a second do not use up the local ports). Aborts
// with the reason when the server cannot be reached.
std::unique_ptr<TcpClient> connectTester(uint16_t port) {
    for (int attempt = 0;; ++attempt) {
        errno = 0;
        auto client = std::make_unique<TcpClient>(port);
        if (client->connected) {
            const linger abortive{1, 0};
            ::setsockopt(client->fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
            return client;
        }
        int error = errno;
        if (error == EINTR) {
            // A signal (the fuzzer's timer) cut the wait for a full backlog
            // short; the connection goes on being made in the background.
            pollfd waitFor{client->fd, POLLOUT, 0};
            socklen_t length = sizeof(error);
            if (::poll(&waitFor, 1, 5000) > 0 &&
                ::getsockopt(client->fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                client->connected = true;
                const linger abortive{1, 0};
                ::setsockopt(client->fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
                return client;
            }
        }
        if (error == EADDRNOTAVAIL && attempt < 100) {  // local ports still held: the harness's limit
            std::this_thread::sleep_for(10ms);
            continue;
        }
        std::fprintf(stderr, "connect to port %u: %s\n", unsigned(port), std::strerror(error));
        fail("server refused a connection");
    }
}

// Writes the pieces while reading whatever comes back, half-closes, then
// reads until the server closes. Returns false when the server did not
// close within the bound.
bool converse(TcpClient& client, const std::vector<Bytes>& pieces, Bytes& received, bool& cut) {
    const auto readSome = [&](int timeoutMs) -> int {
        pollfd waitFor{client.fd, POLLIN, 0};
        if (::poll(&waitFor, 1, timeoutMs) <= 0) return 0;
        uint8_t chunk[65536];
        const ssize_t got = ::recv(client.fd, chunk, sizeof(chunk), 0);
        if (got < 0) { cut = true; return -1; }
        if (got == 0) return -1;
        received.insert(received.end(), chunk, chunk + got);
        return 1;
    };
    for (const Bytes& piece : pieces) {
        size_t offset = 0;
        while (offset < piece.size()) {
            pollfd waitFor{client.fd, POLLOUT, 0};
            if (::poll(&waitFor, 1, 0) > 0) {
                const ssize_t sent = ::send(client.fd, piece.data() + offset, piece.size() - offset,
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && errno != EAGAIN && errno != EINTR) { cut = true; return true; }  // server closed
                if (sent > 0) offset += static_cast<size_t>(sent);
            }
            if (readSome(offset < piece.size() ? 1 : 0) < 0) return true;
        }
    }
    ::shutdown(client.fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (readSome(50) < 0) return true;
    }
    return false;
}

Bytes doipActivation(uint16_t tester) {
    Bytes message = doip::buildHeader(doip::routingActivationRequestType, 7);
    message.insert(message.end(), {uint8_t(tester >> 8), uint8_t(tester), 0, 0, 0, 0, 0});
    return message;
}

void dump(const char* what, const std::optional<Bytes>& message) {
    std::fprintf(stderr, "%s:", what);
    if (!message) std::fprintf(stderr, " nothing");
    for (size_t i = 0; message && i < message->size() && i < 40; ++i) std::fprintf(stderr, " %02X", (*message)[i]);
    std::fprintf(stderr, "\n");
}

bool doipServed(bool report) {
    auto& s = servers();
    s.doip.setTesterAddress(std::nullopt);
    s.doip.setDiagnosticTargets({});
    auto connection = connectTester(s.doip.tcpPort());
    TcpClient& client = *connection;
    client.send(doipActivation(configuredTester));
    client.send(doip::diagnosticMessage(configuredTester, 0x7E0, {0x22, 0xF1, 0x90}));
    const auto activation = client.readDoIP(3000ms);
    const auto acknowledgement = client.readDoIP(3000ms);
    const auto response = client.readDoIP(3000ms);
    const bool served = activation && *activation == doip::routingActivationResponse(configuredTester, 0x3828, 0x10) &&
                        acknowledgement && *acknowledgement == doip::diagnosticAck(0x7E0, configuredTester) &&
                        response && response->size() > 12 && readU16(response->data() + 8) == 0x7E0 &&
                        ((*response)[12] == 0x62 || (*response)[12] == 0x7F);
    if (!served && report) {
        dump("activation answer", activation);
        dump("acknowledgement", acknowledgement);
        dump("response", response);
    }
    return served;
}

bool hsfzServed(bool report) {
    auto& s = servers();
    auto connection = connectTester(s.hsfz.tcpPort());
    TcpClient& client = *connection;
    client.send(hsfzFrame(hsfz::controlDiagnosticMessage, 0xF4, 0x12, {0x22, 0xF1, 0x90}));
    const auto acknowledgement = client.readHSFZ(3000ms);
    const auto response = client.readHSFZ(3000ms);
    const bool served = acknowledgement && response && response->size() > 8 && (*response)[6] == 0x12 &&
                        ((*response)[8] == 0x62 || (*response)[8] == 0x7F);
    if (!served && report) {
        dump("acknowledgement", acknowledgement);
        dump("response", response);
    }
    return served;
}

// A fresh tester still activates and gets an ECU's answer to a VIN read over
// each server. The ECUs keep what earlier inputs did to them (a tester that
// vanished in the middle of a long answer leaves the ECU waiting for flow
// control for a while), so a miss is retried before it counts.
void checkStillServing() {
    for (int attempt = 0; !doipServed(attempt == 2); ++attempt) {
        if (attempt == 2) fail("a fresh DoIP tester was not served");
        std::this_thread::sleep_for(1s);
    }
    for (int attempt = 0; !hsfzServed(attempt == 2); ++attempt) {
        if (attempt == 2) fail("a fresh HSFZ tester was not served");
        std::this_thread::sleep_for(1s);
    }
}

// Processor time the servers' threads use over a window without testers,
// with every thread's share printed when `report`.
double serverBusySeconds(std::chrono::milliseconds window, bool report) {
    auto& s = servers();
    const auto before = threadTimes();
    std::this_thread::sleep_for(window);
    const auto after = threadTimes();
    const double tick = 1.0 / double(::sysconf(_SC_CLK_TCK));
    double busy = 0;
    for (const auto& [id, ticks] : after) {
        const long start = before.count(id) != 0 ? before.at(id) : 0;
        const auto name = s.threadNames.find(id);
        const bool server = name != s.threadNames.end() && name->second.find("server") != std::string::npos;
        if (server) busy += double(ticks - start) * tick;
        if (report) {
            std::fprintf(stderr, "thread %d (%s): %.3f s\n", id,
                         name == s.threadNames.end() ? "other" : name->second.c_str(), double(ticks - start) * tick);
        }
    }
    return busy;
}

// With no tester, the servers' threads wait. A short busy spell right after
// a connection (or on a loaded machine) is allowed; a server still busy over
// a whole second afterwards is spinning.
void checkIdle() {
    std::this_thread::sleep_for(50ms);  // let the last connection end
    if (serverBusySeconds(200ms, false) <= 0.1) return;
    if (serverBusySeconds(1000ms, true) > 0.3) fail("idle servers keep the processor busy");
    std::fprintf(stderr, "idle servers were busy for a moment only\n");
}

bool doipIdentification(const Bytes& datagram) {
    const size_t size = std::min(datagram.size(), DoIPServer::udpReadSize);
    if (size < 8 || (datagram[0] != 0x02 && datagram[0] != 0xFF) || datagram[1] != (datagram[0] ^ 0xFF)) return false;
    const uint16_t type = readU16(datagram.data() + 2);
    return type >= 1 && type <= 3;
}

bool hsfzIdentification(const Bytes& datagram) {
    return datagram == Bytes{0, 0, 0, 0, 0x00, 0x11};
}

int udpSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = karv::nettest::loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    return fd;
}

// The fuzzed datagram from one socket, a valid request from another: once
// the valid one is answered, the fuzzed one has been handled too.
void checkDatagram(uint16_t port, const Bytes& datagram, const Bytes& validRequest, bool expectAnswer,
                   const Bytes& announcement) {
    const int fuzzed = udpSocket();
    const int valid = udpSocket();
    const sockaddr_in server = karv::nettest::loopback(port);
    ::sendto(fuzzed, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof(server));
    ::sendto(valid, validRequest.data(), validRequest.size(), 0, reinterpret_cast<const sockaddr*>(&server),
             sizeof(server));
    uint8_t buffer[1024];
    pollfd waitFor{valid, POLLIN, 0};
    if (::poll(&waitFor, 1, 3000) <= 0) fail("identification request not answered");
    const ssize_t got = ::recv(valid, buffer, sizeof(buffer), 0);
    if (got < 0 || Bytes(buffer, buffer + got) != announcement) fail("identification answer is not the announcement");
    const ssize_t other = ::recv(fuzzed, buffer, sizeof(buffer), MSG_DONTWAIT);
    if ((other > 0) != expectAnswer) fail("datagram answered against the prediction");
    ::close(fuzzed);
    ::close(valid);
}

uint64_t inputs = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& s = servers();
    FuzzedDataProvider in(data, size);
    const uint8_t config = in.ConsumeIntegral<uint8_t>();
    const bool useDoIP = (config & 1) == 0;
    DoIPSetup setup;
    if ((config & 2) != 0) setup.tester = configuredTester;
    if ((config & 4) != 0) setup.targets = demoTargets;
    s.doip.setTesterAddress(setup.tester);
    s.doip.setDiagnosticTargets(setup.targets);

    std::vector<Bytes> pieces;
    Bytes stream;
    while (in.remaining_bytes() > 0) {
        const size_t pieceSize = in.ConsumeIntegralInRange<size_t>(1, 4096);
        pieces.push_back(in.ConsumeBytes<uint8_t>(pieceSize));
        stream.insert(stream.end(), pieces.back().begin(), pieces.back().end());
    }

    {
        auto connection = connectTester(useDoIP ? s.doip.tcpPort() : s.hsfz.tcpPort());
        TcpClient& client = *connection;
        Bytes received;
        bool cut = false;
        if (!converse(client, pieces, received, cut)) fail("server did not close after the tester was done");
        if (useDoIP) {
            const DoIPPrediction prediction = predictDoIP(stream, setup);
            // Closing early on a too-large message may cut what was still
            // unread; only then can the answers stop short.
            const auto written = splitDoIP(received, prediction.closes || cut);
            if (!prediction.closes && !cut) checkDoIP(prediction, written);
        } else {
            const HSFZPrediction prediction = predictHSFZ(stream);
            const auto written = splitHSFZ(received, prediction.closes || cut);
            if (!prediction.closes && !cut) checkHSFZ(prediction, written);
        }
    }

    const Bytes datagram(stream.begin(), stream.begin() + std::min<size_t>(stream.size(), 600));
    if (useDoIP) {
        checkDatagram(s.doip.udpPort(), datagram, {0x02, 0xFD, 0x00, 0x01, 0, 0, 0, 0}, doipIdentification(datagram),
                      doip::vehicleAnnouncement(karv::desktop::DoIPServer::defaultVin));
    } else {
        checkDatagram(s.hsfz.udpPort(), datagram, {0, 0, 0, 0, 0x00, 0x11}, hsfzIdentification(datagram),
                      hsfz::vehicleAnnouncement(HSFZServer::defaultVin, HSFZServer::defaultDiagnosticAddress,
                                                HSFZServer::defaultMac));
    }

    if (++inputs % 64 == 0) checkStillServing();
    if (inputs % 1024 == 0) checkIdle();
    return 0;
}
