// Stream options, stream event lines and sends to a client that does not read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "karv/app/ControlStream.h"
#include "karv/app/ControlTCPServer.h"

using nlohmann::json;

TEST(ControlStream, DeltaOptionTable) {
    struct Case {
        json request;
        bool delta;
    };
    std::vector<Case> const cases{
        {json{{"method", "subscribe"}}, false},
        {json{{"params", {{"connection_log_delta", true}}}}, true},
        {json{{"params", {{"stream", {{"connection_log_delta", true}}}}}}, true},
        {json{{"params", {{"stream", {{"connection_log_delta", false}}}, {"connection_log_delta", true}}}}, false},
        {json{{"params", {{"stream", {{"connection_log_delta", "yes"}}}, {"connection_log_delta", true}}}}, true},
        {json{{"params", {{"connection_log_delta", 1}}}}, false},
        {json{{"params", {{"stream", true}, {"connection_log_delta", true}}}}, true},
        {json::array(), false},
    };
    for (auto const& c : cases) EXPECT_EQ(karv::app::streamDeltaOption(c.request), c.delta) << c.request.dump();
}

TEST(ControlStream, EventLines) {
    json const payload{{"active", false}, {"historyCount", 0}, {"session", nullptr}};
    EXPECT_EQ(karv::app::streamEventResponse(std::nullopt, payload).dump(),
              R"({"ok":true,"result":{"payload":{"active":false,"historyCount":0,"session":null},"stream_event":"connection_log_active_delta"}})");
    EXPECT_EQ(karv::app::streamEventResponse(json(7), json::object()).dump(),
              R"({"id":7,"ok":true,"result":{"payload":{},"stream_event":"connection_log_active_delta"}})");
}

TEST(ControlStream, BlockedSendGivesUpOnTheStopFlag) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    karv::app::ControlRuntime runtime("");
    std::atomic<bool> stop{false};
    karv::app::ControlServerShared shared{runtime, std::chrono::steady_clock::now(), std::nullopt, &stop};
    std::string const big(16 << 20, 'x');  // far more than the socket buffers hold
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(karv::app::sendControlText(pair[0], big, shared));
    auto const elapsed = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(3));

    // A reader that takes everything lets the whole text through.
    stop = false;
    std::string received;
    std::thread reader([&] {
        char chunk[65536];
        while (received.size() < big.size()) {
            ssize_t const n = ::recv(pair[1], chunk, sizeof chunk, 0);
            if (n <= 0) break;
            received.append(chunk, static_cast<size_t>(n));
        }
    });
    std::string const small(1 << 20, 'y');
    // What the first send left in the buffers arrives first.
    EXPECT_TRUE(karv::app::sendControlText(pair[0], small, shared));
    ::shutdown(pair[0], SHUT_WR);
    reader.join();
    EXPECT_GE(received.size(), small.size());
    EXPECT_EQ(received.substr(received.size() - small.size()), small);
    ::close(pair[0]);
    ::close(pair[1]);
}
