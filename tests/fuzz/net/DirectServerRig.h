#pragma once

// What the direct DoIP and HSFZ fuzz targets share: the demo vehicle on a
// virtual bus whose timers run on a hand-moved clock, a server started on
// 127.0.0.1 (free ports) in front of it, and a socket pair standing in for
// the tester connection. The fuzz target calls the server's stream handling
// itself on its own thread; no client ever connects to the listener, so the
// server's TCP thread stays out of the way.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "model/VirtualBus.h"
#include "spec/LoadedRuntime.h"
#include "spec/PresetLoader.h"
#include "StreamModels.h"
#include "support/TestClock.h"

namespace karv::fuzznet {

inline std::filesystem::path demoVehicle() {
    return std::filesystem::path(KARV_SOURCE_DIR) / "examples" / "demo-vehicle" / "vehicle.json";
}

// The demo vehicle's ECUs sit on 11-bit identifiers above 0xFF, which the
// one-byte HSFZ addresses cannot reach; HSFZ uses the test vehicle whose
// ECUs listen on 0x12 and 0x18 (and the functional 0xDF).
inline std::filesystem::path hsfzVehicle() {
    return std::filesystem::path(KARV_SOURCE_DIR) / "tests" / "net" / "fixtures" / "hsfz" / "vehicle.json";
}

// Exposes the stream handling a derived server implements, unchanged.
template <typename Server>
class Exposed : public Server {
public:
    using Server::beginConnection;
    using Server::processReceived;
    using Server::responseMessage;
    using Server::sendFrame;
};

template <typename Server>
class DirectServerRig {
public:
    DirectServerRig(const std::filesystem::path& vehicleFile, std::map<uint32_t, uint32_t> replyRoutes)
        : vehicle(PresetLoader::loadVehicle(vehicleFile, clock)) {
        for (auto& participant : vehicle.participants) bus.attach(*participant);
        server.setReplyRoutes(std::move(replyRoutes));
        server.start(bus, "127.0.0.1", 0, 0);
        bus.attach(server);
        int pair[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
        serverEnd = pair[0];
        testerEnd = pair[1];
        // Room for everything one input can make the server say before the
        // tester end is drained.
        int size = 4 << 20;
        ::setsockopt(serverEnd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        ::setsockopt(testerEnd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    ~DirectServerRig() {
        server.stop();
        bus.detach(server);
        for (auto& participant : vehicle.participants) bus.detach(*participant);
        ::close(serverEnd);
        ::close(testerEnd);
    }

    // A fresh tester connection: nothing buffered, no lanes, no activation,
    // and the ECUs long idle (their sessions have timed out).
    void beginConnection() {
        drain();
        server.lanes().clear();
        server.beginConnection();
        clock.advance(60.0);
        bus.serviceDue(clock.seconds());
    }

    // Runs the bus's timed work for up to `horizon` seconds of its clock,
    // then hands every finished response to the tester end as the server's
    // TCP thread would.
    void pump(double horizon = 0.5) {
        const double end = clock.seconds() + horizon;
        for (int step = 0; step < 2000; ++step) {
            const std::optional<double> due = bus.nextDueTime();
            if (!due || *due > end) break;
            if (*due > clock.seconds()) clock.set(*due);
            bus.serviceDue(clock.seconds());
        }
        for (const auto& response : server.lanes().collect(std::chrono::steady_clock::now())) {
            server.sendFrame(serverEnd, server.responseMessage(response));
        }
    }

    // Everything the server has written to the tester so far.
    Bytes drain() {
        Bytes out;
        uint8_t chunk[65536];
        for (;;) {
            const ssize_t got = ::recv(testerEnd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (got <= 0) break;
            out.insert(out.end(), chunk, chunk + got);
        }
        return out;
    }

    // What one fuzzed connection did: the bytes the tester sent, the bytes the
    // server wrote back, and whether the server kept the connection open.
    struct StreamRun {
        Bytes stream;
        Bytes written;
        bool open = true;
    };

    // Hands the fuzzed bytes to the server in reads of fuzzed sizes, running the
    // bus timers between reads when the input asks for it, and checks that the
    // receive buffer never holds more than one incomplete message.
    template <typename Provider>
    StreamRun feedStream(Provider& in, size_t bufferLimit) {
        StreamRun run;
        Bytes buffer;
        while (run.open && in.remaining_bytes() > 0) {
            const size_t readSize = in.template ConsumeIntegralInRange<size_t>(1, Server::tcpReadSize);
            const bool pumpAfter = in.ConsumeBool();
            const Bytes chunk = in.template ConsumeBytes<uint8_t>(readSize);
            run.stream.insert(run.stream.end(), chunk.begin(), chunk.end());
            buffer.insert(buffer.end(), chunk.begin(), chunk.end());
            run.open = server.processReceived(serverEnd, buffer);
            if (run.open && buffer.size() >= bufferLimit) {
                fail("receive buffer holds more than one incomplete message");
            }
            if (pumpAfter) pump(0.2);
            const Bytes more = drain();
            run.written.insert(run.written.end(), more.begin(), more.end());
        }
        pump();
        const Bytes more = drain();
        run.written.insert(run.written.end(), more.begin(), more.end());
        return run;
    }

    TestClock clock;
    VirtualBus bus;
    LoadedRuntime vehicle;
    Exposed<Server> server;
    int serverEnd = -1;
    int testerEnd = -1;
};

}  // namespace karv::fuzznet
