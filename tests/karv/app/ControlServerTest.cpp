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
                                [&bound](uint16_t port) { bound.set_value(port); });
        });
        port_ = boundFuture.get();
    }
    void TearDown() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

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
