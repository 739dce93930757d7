// The JSON-lines control server in process: framing, limits and its end.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "karv/app/ControlTCPServer.h"
#include "karv/app/ControlTestSupport.h"

namespace karv::app {
namespace {

using karv::testing::ControlClient;
using nlohmann::json;

// A server on 127.0.0.1:0 on a thread of its own, stopped by the flag.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::promise<uint16_t> bound;
        auto boundFuture = bound.get_future();
        thread_ = std::thread([this, &bound] {
            runControlTCPServer(runtime_, 0, "127.0.0.1", std::nullopt, &stop_,
                                [&bound](uint16_t port) { bound.set_value(port); }, idleLimit());
        });
        port_ = boundFuture.get();
    }
    void TearDown() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    virtual std::chrono::milliseconds idleLimit() const { return kIdleConnectionLimit; }

    ControlRuntime runtime_{""};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    uint16_t port_ = 0;
};

TEST_F(ServerFixture, TwoRequestsInOneSegmentCrlfAndEmptyLines) {
    ControlClient client(port_);
    client.send("{\"id\":1,\"method\":\"stop\"}\n{\"id\":2,\"method\":\"stop\"}\r\n\r\n\n\r\r\n");
    EXPECT_EQ(client.readLine(), R"({"id":1,"ok":true,"result":{"rev":1,"stopped":true}})");
    EXPECT_EQ(client.readLine(), R"({"id":2,"ok":true,"result":{"rev":2,"stopped":true}})");
    EXPECT_EQ(client.readLine(0.3), "") << "empty lines get no reply";
    // A request split over several segments is answered once its line ends.
    client.send("{\"id\":3,\"met");
    EXPECT_EQ(client.readLine(0.2), "");
    client.send("hod\":\"nope\"}\n");
    EXPECT_EQ(client.readLine(), R"({"error":{"code":"E_METHOD_UNKNOWN","message":"unknown method"},"id":3,"ok":false})");
    client.send("   \n");
    EXPECT_EQ(json::parse(client.readLine())["error"]["code"], "E_PARSE_JSON");
}

TEST_F(ServerFixture, JunkDoesNotDisturbOtherConnections) {
    ControlClient junk(port_);
    ControlClient good(port_);
    junk.send(std::string("\x00\xff\xfe{]]\n", 7) + "{\"method\":\"hello\",\"id\":\"\xC3\x28\"}\n");
    EXPECT_EQ(json::parse(junk.readLine())["error"]["code"], "E_PARSE_JSON");
    // An id that is not UTF-8 cannot be echoed: the reply cannot be written.
    EXPECT_EQ(json::parse(junk.readLine())["error"]["code"], "E_INTERNAL");
    EXPECT_EQ(good.request({{"id", 1}, {"method", "hello"}})["ok"], true);
}

TEST_F(ServerFixture, OverlongPendingLineClosesOnlyThatConnection) {
    ControlClient flood(port_);
    ControlClient other(port_);
    const std::string chunk(1 << 20, 'x');
    bool closed = false;
    try {
        for (int i = 0; i < 40 && !closed; ++i) flood.send(chunk);
    } catch (const std::exception&) {
        closed = true;  // the server closed while we were still sending
    }
    if (!closed) {
        // The refusal comes first, then the close.
        const std::string refusal = flood.readLine(20);
        if (!refusal.empty()) {
            EXPECT_EQ(refusal,
                      R"({"error":{"code":"E_REQUEST_SHAPE","message":"request line exceeds 33554432 bytes"},"ok":false})");
        }
        EXPECT_TRUE(flood.closedByPeer(20));
    }
    EXPECT_EQ(other.request({{"method", "hello"}})["ok"], true);
}

TEST_F(ServerFixture, AtMostSixtyFourConnections) {
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (size_t i = 0; i < kMaxControlConnections; ++i) {
        clients.push_back(std::make_unique<ControlClient>(port_));
        ASSERT_EQ(clients.back()->request({{"method", "stop"}})["ok"], true) << i;
    }
    ControlClient extra(port_);
    EXPECT_EQ(extra.readLine(), R"({"error":{"code":"E_CONSTRAINT","message":"too many control connections"},"ok":false})");
    EXPECT_TRUE(extra.closedByPeer(20));
    clients.pop_back();
    // The finished thread is joined on a later turn; then there is room again.
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        ControlClient again(port_);
        try {
            served = again.request({{"method", "hello"}})["ok"] == true;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(served);
}

// The same server with idle connections displaced after a short time.
class ShortIdleLimit : public ServerFixture {
protected:
    std::chrono::milliseconds idleLimit() const override { return std::chrono::milliseconds(300); }
};

class IdleLimitOfThreeSeconds : public ServerFixture {
protected:
    std::chrono::milliseconds idleLimit() const override { return std::chrono::seconds(3); }
};

// Connects again and again, calling `between` before each attempt, until the
// server serves the client; a refused one reads the refusal where the reply
// to "health" would be, or finds the connection gone.
template <typename Between>
std::unique_ptr<ControlClient> connectWhenServed(uint16_t port, Between between) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        between();
        auto client = std::make_unique<ControlClient>(port);
        try {
            if (client->request({{"method", "health"}})["ok"] == true) return client;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

TEST_F(ShortIdleLimit, SilentClientsMakeRoomOldestFirstButStreamsStay) {
    ControlClient subscriber(port_);
    subscriber.send(R"({"method":"subscribe"})" "\n");
    ASSERT_EQ(json::parse(subscriber.readLine())["ok"], true);
    // The first never sends a byte; the others ask once (which also paces
    // the connects to the server's accepts) and then fall silent.
    std::vector<std::unique_ptr<ControlClient>> silent;
    silent.push_back(std::make_unique<ControlClient>(port_));
    while (silent.size() + 1 < kMaxControlConnections) {
        silent.push_back(std::make_unique<ControlClient>(port_));
        ASSERT_EQ(silent.back()->request({{"method", "health"}})["ok"], true);
    }

    ::testing::internal::CaptureStdout();
    std::unique_ptr<ControlClient> newcomer = connectWhenServed(port_, [] {});
    std::string const console = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(newcomer, nullptr);
    EXPECT_TRUE(silent.front()->closedByPeer(20)) << "the client idle longest goes";
    EXPECT_NE(console.find("All 64 control connections taken; closing the one idle longest ("), std::string::npos)
        << console;
    EXPECT_NE(console.find(" s without a request) to serve a new client"), std::string::npos) << console;
    // Only that one: the stream and every other client stay.
    EXPECT_FALSE(subscriber.closedByPeer(0));
    for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->closedByPeer(0)) << i;
    EXPECT_EQ(silent.back()->request({{"method", "hello"}})["ok"], true);
    EXPECT_EQ(newcomer->request({{"method", "hello"}})["ok"], true);
}

TEST_F(IdleLimitOfThreeSeconds, OnlyConnectionsIdlePastTheLimitMakeRoom) {
    // The first client is oldest by connection but keeps asking.
    ControlClient active(port_);
    ASSERT_EQ(active.request({{"method", "health"}})["ok"], true);
    std::vector<std::unique_ptr<ControlClient>> quiet;
    while (quiet.size() + 1 < kMaxControlConnections) {
        quiet.push_back(std::make_unique<ControlClient>(port_));
        ASSERT_EQ(quiet.back()->request({{"method", "health"}})["ok"], true);
    }
    // Opening the connections one after another can take longer than the
    // limit on a slow machine, so every client asks once more just before
    // the next check: the first quiet one alone, so that it stays the one
    // that asked least recently, then all the others at once, their replies
    // read only after the last request went out. A round that took more than
    // a third of the limit is repeated, so the check meets clients that are
    // all well inside it.
    std::string const health = json{{"method", "health"}}.dump() + "\n";
    auto askAllAgain = [&] {
        auto const start = std::chrono::steady_clock::now();
        EXPECT_EQ(quiet.front()->request({{"method", "health"}})["ok"], true);
        active.send(health);
        for (size_t i = 1; i < quiet.size(); ++i) quiet[i]->send(health);
        EXPECT_EQ(json::parse(active.readLine())["ok"], true);
        for (size_t i = 1; i < quiet.size(); ++i) EXPECT_EQ(json::parse(quiet[i]->readLine())["ok"], true) << i;
        return std::chrono::steady_clock::now() - start;
    };
    for (int round = 1; askAllAgain() > idleLimit() / 3; ++round) {
        ASSERT_LT(round, 20) << "no round of requests took less than a third of the idle limit";
    }
    // Nobody has been idle for the limit yet: a new client is refused and nobody goes.
    ControlClient early(port_);
    EXPECT_EQ(early.readLine(), R"({"error":{"code":"E_CONSTRAINT","message":"too many control connections"},"ok":false})");
    EXPECT_TRUE(early.closedByPeer(20));
    EXPECT_FALSE(quiet.front()->closedByPeer(0));

    // The active client pauses well below the limit between requests; the
    // quiet ones reach it, and the one that asked least recently makes room.
    std::chrono::steady_clock::time_point lastAsked{};  // asks at once
    std::unique_ptr<ControlClient> newcomer = connectWhenServed(port_, [&] {
        if (std::chrono::steady_clock::now() - lastAsked < std::chrono::milliseconds(500)) return;
        EXPECT_EQ(active.request({{"method", "health"}})["ok"], true);
        lastAsked = std::chrono::steady_clock::now();
    });
    ASSERT_NE(newcomer, nullptr);
    EXPECT_TRUE(quiet.front()->closedByPeer(20));
    EXPECT_EQ(active.request({{"method", "hello"}})["ok"], true);
    EXPECT_EQ(quiet.back()->request({{"method", "hello"}})["ok"], true);
}

TEST_F(ServerFixture, StopFlagClosesIdleConnections) {
    ControlClient client(port_);
    EXPECT_EQ(client.request({{"method", "hello"}})["ok"], true);
    stop_ = true;
    EXPECT_TRUE(client.closedByPeer(10));
    thread_.join();
}

// An on-board K-Line adapter that throws something its pump cannot handle.
struct ThrowingKLine : KLineAdapter {
    std::atomic<bool> fail{false};
    bool busy() const override {
        if (fail.load()) throw 42;  // no std::exception: the pump lets it pass
        return false;
    }
    bool linkReady() const override { return true; }
    bool open(KLineEndpoint, const Clock&, std::string&) override { return true; }
    bool canKeepLink() const override { return false; }
    bool update(KLineEndpoint, std::string&) override { return true; }
    void close() override {}
    bool isOpen() const override { return true; }
    bool read(KLineMessage&) override { return false; }
    bool write(uint32_t, uint32_t, const std::vector<KLineResponse>&, std::string&) override { return true; }
};

TEST(ControlServer, AFailingTurnShutsTheServerDownInOrderAndThrows) {
    ControlRuntimeOptions options;
    auto adapter = std::make_unique<ThrowingKLine>();
    ThrowingKLine* fake = adapter.get();
    options.klineAdapter = std::move(adapter);
    ControlRuntime runtime(std::string(KARV_SOURCE_DIR) + "/tests/spec/fixtures/vehicle.json", std::move(options));
    ASSERT_NE(runtime.loadedRuntime, nullptr);
    ASSERT_NE(runtime.loadedRuntime->kline, nullptr);

    std::promise<uint16_t> bound;
    auto boundFuture = bound.get_future();
    std::promise<std::string> outcome;
    auto outcomeFuture = outcome.get_future();
    std::thread server([&] {
        try {
            runControlTCPServer(runtime, 0, "127.0.0.1", std::nullopt, nullptr,
                                [&bound](uint16_t port) { bound.set_value(port); });
            outcome.set_value("returned normally");
        } catch (const std::runtime_error& e) {
            outcome.set_value(std::string("runtime_error: ") + e.what());
        } catch (...) {
            outcome.set_value("other exception");
        }
    });
    const uint16_t port = boundFuture.get();
    ControlClient idle(port);
    ASSERT_EQ(idle.request({{"method", "hello"}})["ok"], true);
    ControlClient streaming(port);
    streaming.send(R"({"method":"subscribe"})" "\n");
    ASSERT_FALSE(streaming.readLine().empty());

    fake->fail = true;
    // No stop flag and no duration: the server ends by itself, closes its
    // connections and reports the failure to its caller.
    ASSERT_EQ(outcomeFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(outcomeFuture.get(), "runtime_error: unknown exception in the control loop");
    server.join();
    EXPECT_TRUE(idle.closedByPeer(1));
    // The stream's socket is closed: what it wrote before can still be read, then the end.
    for (int i = 0; i < 1000 && !streaming.readLine(1.0).empty(); ++i) {
    }
    EXPECT_TRUE(streaming.closedByPeer(1));
    // The listener is gone too.
    EXPECT_THROW(ControlClient again(port), std::runtime_error);
}

TEST(ControlServer, DurationEndsTheServerAndBadHostsThrow) {
    ControlRuntime runtime("");
    const auto start = std::chrono::steady_clock::now();
    uint16_t port = 0;
    runControlTCPServer(runtime, 0, "127.0.0.1", 200, nullptr, [&](uint16_t bound) { port = bound; });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(port, 0);
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    runControlTCPServer(runtime, 0, "127.0.0.1", 0, nullptr, nullptr);  // ends after its first turn
    for (const char* host : {"localhost", "", "1.2.3"}) {
        try {
            runControlTCPServer(runtime, 0, host, 0, nullptr, nullptr);
            ADD_FAILURE() << host;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("invalid --control-host IPv4 address: ") + host);
        }
    }
}

}  // namespace
}  // namespace karv::app
