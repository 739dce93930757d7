// Stream options, stream event lines and sends to a client that does not read.
#include <gtest/gtest.h>

#include <poll.h>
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
    // Where params.stream is an object with a boolean connection_log_delta, that value decides
    // (false beats a top-level true). Otherwise, such as a non-boolean value like "yes" or a
    // stream that is not an object, only a top-level connection_log_delta of exactly true turns
    // deltas on; 1 does not, and a request that is not an object gives false.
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
    // The dumped request names the failing case, since the table has no labels.
    for (auto const& c : cases) EXPECT_EQ(karv::app::streamDeltaOption(c.request), c.delta) << c.request.dump();
}

// A missing id leaves the "id" key out, and a given id is echoed; both lines carry the same
// stream_event name with the payload unchanged.
TEST(ControlStream, EventLines) {
    json const payload{{"active", false}, {"historyCount", 0}, {"session", nullptr}};
    EXPECT_EQ(karv::app::streamEventResponse(std::nullopt, payload).dump(),
              R"({"ok":true,"result":{"payload":{"active":false,"historyCount":0,"session":null},"stream_event":"connection_log_active_delta"}})");
    EXPECT_EQ(karv::app::streamEventResponse(json(7), json::object()).dump(),
              R"({"id":7,"ok":true,"result":{"payload":{},"stream_event":"connection_log_active_delta"}})");
}

// Nobody reads pair[1], so once the socket buffers fill the send can only end through the stop
// flag, which is set after 300 ms; the 250 ms floor allows for timer slack.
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
    // False reports that the text was not fully written.
    EXPECT_FALSE(karv::app::sendControlText(pair[0], big, shared));
    auto const elapsed = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(5));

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
    // pair[0] may still hold part of the 16 MiB text, so the reader can receive that first; only
    // the tail is compared with the 1 MiB text.
    std::string const small(1 << 20, 'y');
    // What the first send left in the buffers arrives first.
    EXPECT_TRUE(karv::app::sendControlText(pair[0], small, shared));
    ::shutdown(pair[0], SHUT_WR);
    // received normally stays below big.size(), so the reader ends when the write shutdown makes
    // recv return 0.
    reader.join();
    EXPECT_GE(received.size(), small.size());
    EXPECT_EQ(received.substr(received.size() - small.size()), small);
    ::close(pair[0]);
    ::close(pair[1]);
}

namespace {

// Reads lines from the client end of a socket pair.
struct LineReader {
    // Client end of the pair; the test closes it, not the reader.
    int fd;
    // Bytes received but not yet returned, including a partial line kept between calls.
    std::string buffer;

    // Returns an empty string on timeout, on error or when the peer closes, so an empty result
    // means no line arrived.
    std::string next(int timeoutMs = 5000) {
        auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (auto newline = buffer.find('\n'); newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                return line;
            }
            // The deadline is fixed before the loop, so repeated polls share one budget of
            // timeoutMs.
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd pfd{fd, POLLIN, 0};
            // A poll timeout or interruption loops back to the deadline check.
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t const n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return {};
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // The next connection-log line, skipping status lines.
    json nextEvent() {
        // At most 20 lines, so a stream of only status lines cannot keep the test waiting
        // indefinitely.
        for (int i = 0; i < 20; ++i) {
            std::string const line = next();
            if (line.empty()) return nullptr;
            json const parsed = json::parse(line);
            // Lines without stream_event are skipped; a line that is not JSON makes parse throw.
            if (parsed["result"].contains("stream_event")) return parsed["result"]["payload"];
        }
        return nullptr;
    }
};

}  // namespace

TEST(ControlStream, DeltaLinesCarryNewEventsAndReplaceTheViewOnANewSession) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    karv::app::ControlRuntime runtime("");
    std::atomic<bool> stop{false};
    karv::app::ControlServerShared shared{runtime, std::chrono::steady_clock::now(), std::nullopt, &stop};
    // Holds runtimeMutex around each Locked call, because the stream thread reads the same
    // connection log.
    auto append = [&](std::string const& service, int count) {
        std::lock_guard lock(runtime.runtimeMutex);
        for (int i = 0; i < count; ++i) {
            runtime.appendConnectionLogEventLocked(service, "inbound", {"peer", service}, "e", nullptr, std::nullopt);
        }
    };
    append("DoIP", 2);  // seq 1..3
    // Shutting pair[0] down after the stream returns gives the reader end-of-file instead of a
    // wait.
    std::thread stream([&] {
        karv::app::runControlStream(pair[0], true, {json(9), true}, "{}", shared);
        ::shutdown(pair[0], SHUT_RDWR);
    });
    LineReader reader{pair[1], {}};
    json first = reader.nextEvent();
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["active"], true);
    EXPECT_EQ(first["session"]["events"].size(), 3u);
    EXPECT_FALSE(first.contains("cursor"));  // the priming line is the plain payload

    append("DoIP", 2);  // seq 4, 5
    json delta = reader.nextEvent();
    ASSERT_TRUE(delta.is_object());
    ASSERT_EQ(delta["session"]["events"].size(), 2u);
    EXPECT_EQ(delta["session"]["events"][0]["seq"], 4);
    // Events from the same session continue the view, so reset is false.
    EXPECT_EQ(delta["reset"], false);

    // A new session is displayed: its whole list, marked as a reset, although
    // its numbers (1..6) overlap the old cursor (5).
    {
        std::lock_guard lock(runtime.runtimeMutex);
        // Ends the DoIP session; the HSFZ events that follow fall into a new one.
        runtime.endConnectionLogSessionLocked("DoIP", "", std::nullopt);
    }
    append("HSFZ", 5);
    json replaced;
    // Lines for the ended session are inactive and are skipped, up to five of them.
    for (int i = 0; i < 5 && !replaced.is_object(); ++i) {
        json const event = reader.nextEvent();
        ASSERT_TRUE(event.is_object());
        if (event["active"] == true) replaced = event;
    }
    ASSERT_TRUE(replaced.is_object());
    EXPECT_EQ(replaced["session"]["service"], "HSFZ");
    EXPECT_EQ(replaced["reset"], true);
    // As with the first session, one more event than was appended.
    EXPECT_EQ(replaced["session"]["events"].size(), 6u);

    // Input from the client ends the stream without an answer.
    ASSERT_EQ(::send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
    // Returns only because the byte from the client ended runControlStream.
    stream.join();
    ::close(pair[0]);
    ::close(pair[1]);
}
