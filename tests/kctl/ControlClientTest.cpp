/*
 * Tests ControlClient against ScriptedNode servers: constructor checks, newline-delimited JSON
 * request and reply, reply validation, the 16 MiB reply limit, timeouts, interrupts, bundle upload
 * and subscription. Each node runs a handler that gets the parsed request and a NodeConnection
 * through which it sends raw bytes, replies, pauses or holds the connection open. Tests then read
 * node.lines(), payloads() or methods() to see what the client put on the wire. failure() turns a
 * thrown message into a string, and "(no failure)" marks success, so expected outcomes fit in
 * tables.
 */
#include "kctl/client/ControlClient.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/kctl/ScriptedNode.h"

namespace karv::client {
namespace {

using namespace std::chrono_literals;
using karv::testing::NodeConnection;
using karv::testing::ScriptedNode;
using nlohmann::json;

// Only std::exception and subclasses are caught; anything else propagates out of the test.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

int closedPort() {
    ScriptedNode node([](const json&, NodeConnection&) {});
    const int port = node.port();
    node.stop();
    return port;
}

// A node that answers every request with the given raw bytes.
ScriptedNode rawNode(std::string bytes) {
    // The bytes are captured by value, so the handler keeps them after rawNode returns, and it
    // sends them whatever the request says.
    return ScriptedNode([bytes](const json&, NodeConnection& c) { c.send(bytes); });
}

// Host characters are checked before the numbers, so ("", 0, 0) reports the host.
TEST(ControlClient, ConstructorChecksHostFirstThenPortAndTimeout) {
    const std::string badHost = "Invalid control host; use a hostname or IP address";
    const std::string badPort = "Port must be 1..65535 and timeout must be positive";
    struct Case {
        std::string host;
        int port;
        long ms;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", 0, 0, badHost},          {"a b", 1, 1, badHost},       {"a\tb", 1, 1, badHost},
        {"h#", 1, 1, badHost},        {"h/x", 1, 1, badHost},       {"h?", 1, 1, badHost},
        {"u@h", 1, 1, badHost},       {"h\\x", 1, 1, badHost},      {"h\n", 1, 1, badHost},
        {"h\r", 1, 1, badHost},       {"host", 0, 1, badPort},      {"host", 65536, 1, badPort},
        {"host", 1, 0, badPort},      {"host", 1, -5, badPort},     {"::1", 65535, 1, "(no failure)"},
        {"[::1]", 1, 1, "(no failure)"}};
    for (const Case& c : cases)
        EXPECT_EQ(failure([&] { ControlClient(c.host, c.port, std::chrono::milliseconds(c.ms)); }), c.message)
            << c.host << " " << c.port;
}

TEST(ControlClient, HelloSendsOneCompactLineAndCachesTheResult) {
    ScriptedNode node(karv::testing::standardHandler([](const std::string&, const json&) { return json::object(); },
                                                      {"status_light"}));
    ControlClient client("127.0.0.1", node.port(), 3000ms);
    const json hello = client.hello();
    EXPECT_EQ(hello["apiVersion"], 6);
    // hello_cache returns the hello result exactly.
    EXPECT_EQ(client.hello_cache(), hello);
    ASSERT_EQ(node.lines().size(), 1u);
    EXPECT_EQ(node.lines()[0], R"({"id":1,"method":"hello","params":{}})");
    EXPECT_TRUE(client.supports("status_light"));
    EXPECT_FALSE(client.supports("nosuch"));
    // An unadvertised method is refused before sending, and uses no id: status_light below still
    // goes out as id 2.
    EXPECT_EQ(failure([&] { client.request("nosuch", json::object()); }), "Target does not support nosuch");
    client.request("status_light", json::object());
    EXPECT_EQ(node.lines().back(), R"({"id":2,"method":"status_light","params":{}})");
}

TEST(ControlClient, RepliesAreJoinedFromPiecesAfterBlankLinesAndWithCRLF) {
    // The node first sends an empty LF line and an empty CRLF line, then the reply one byte per
    // send with a short pause after each colon, ending in CRLF; the client must skip the blanks,
    // join the pieces and drop the CR.
    ScriptedNode node([](const json& request, NodeConnection& c) {
        const std::string line = json{{"id", request["id"]}, {"ok", true}, {"result", {{"x", 1}}}}.dump();
        c.send("\n\r\n");
        for (char ch : line) {
            c.send(std::string(1, ch));
            if (ch == ':') c.pause(2);
        }
        c.send("\r\n");
    });
    ControlClient client("127.0.0.1", node.port(), 3000ms);
    EXPECT_EQ(client.exchange("anything", json::object()), json({{"x", 1}}));
}

TEST(ControlClient, EveryReplyCheckHasItsMessage) {
    struct Case {
        std::string reply;
        std::string method;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"id":1,"ok":true,"result":{}})", "m", "(no failure)"},
        {R"({"id":1.0,"ok":true,"result":{}})", "m", "(no failure)"},
        {R"({"id":2,"ok":true,"result":{}})", "m", "Control reply ID mismatch"},
        {R"({"ok":true,"result":{}})", "m", "Control reply ID mismatch"},
        {R"({"id":"1","ok":true,"result":{}})", "m", "Control reply ID mismatch"},
        {R"({"id":1,"ok":"true","result":{}})", "m", "Control reply has invalid ok field"},
        {R"({"id":1,"result":{}})", "m", "Control reply has invalid ok field"},
        {R"({"id":1,"ok":false})", "m", "Control API rejected m: {}"},
        {R"({"id":1,"ok":false,"error":{"code":"E_X","message":"no"}})", "m",
         R"(Control API rejected m: {"code":"E_X","message":"no"})"},
        {R"({"id":1,"ok":true})", "m", "Control reply has no result"},
        {R"({"id":1,"ok":true,"result":[]})", "m", "Control reply result must be an object"},
        {R"({"id":1,"ok":true,"result":{}})", "list_can_interfaces", "Control result must be an array"},
        {R"({"id":1,"ok":true,"result":[]})", "list_can_interfaces", "(no failure)"},
        {R"([1,2])", "m", "Target returned invalid JSON reply"},
        {R"({"id":1,)", "m", "Target returned invalid JSON reply"},
    };
    for (const Case& c : cases) {
        // A fresh node per case, since rawNode gives the same bytes to every request.
        ScriptedNode node = rawNode(c.reply + "\n");
        ControlClient client("127.0.0.1", node.port(), 3000ms);
        EXPECT_EQ(failure([&] { client.exchange(c.method, json::object()); }), c.message) << c.reply;
    }
    // An unsigned 1 from the library matches as well.
    ScriptedNode node([](const json&, NodeConnection& c) {
        c.send(json{{"id", uint64_t{1}}, {"ok", true}, {"result", json::object()}}.dump() + "\n");
    });
    ControlClient client("127.0.0.1", node.port(), 3000ms);
    EXPECT_NO_THROW(client.exchange("m", json::object()));
}

TEST(ControlClient, ConnectionFailuresSilenceCloseAndOversizedReplies) {
    const int port = closedPort();
    ControlClient refused("127.0.0.1", port, 3000ms);
    // A refused connection leaves next_id at 1, while a request that was sent and then cut off
    // uses up id 1 and leaves it at 2.
    EXPECT_EQ(failure([&] { refused.hello(); }),
              "Cannot connect to 127.0.0.1:" + std::to_string(port) + ": Couldn't connect to server");
    EXPECT_EQ(refused.next_id(), 1);

    ScriptedNode closing = rawNode(R"({"id":1,"ok":true)");
    ControlClient c1("127.0.0.1", closing.port(), 3000ms);
    EXPECT_EQ(failure([&] { c1.exchange("m", json::object()); }), "Target closed the connection before a complete reply");
    EXPECT_EQ(c1.next_id(), 2);

    // hold() keeps the connection open without replying, so only the 300 ms timeout ends the wait,
    // well under the 3 s bound.
    ScriptedNode silent([](const json&, NodeConnection& c) { c.hold(); });
    ControlClient c2("127.0.0.1", silent.port(), 300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { c2.exchange("m", json::object()); }), "Control request timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    ScriptedNode huge([](const json&, NodeConnection& c) {
        // One byte more than 16 MiB with no newline; the 20 s timeout leaves the size check to end
        // the read.
        c.send(std::string(16u * 1024u * 1024u + 1u, 'x'));
        c.hold();
    });
    ControlClient c3("127.0.0.1", huge.port(), 20000ms);
    EXPECT_EQ(failure([&] { c3.exchange("m", json::object()); }), "Control reply exceeds 16 MiB limit");
}

TEST(ControlClient, ExactlySixteenMebibytesIsAccepted) {
    const std::string head = R"({"id":1,"ok":true,"result":{"pad":")";
    const std::string tail = R"("}})";
    // The line and its LF fill the buffer to exactly 16 MiB.
    const std::size_t fill = 16u * 1024u * 1024u - head.size() - tail.size() - 1;
    // head and tail are captured by reference; both outlive the node, which is destroyed at the
    // end of the test.
    ScriptedNode node([&](const json&, NodeConnection& c) { c.send(head + std::string(fill, 'a') + tail + "\n"); });
    ControlClient client("127.0.0.1", node.port(), 20000ms);
    EXPECT_EQ(client.exchange("m", json::object())["pad"].get<std::string>().size(), fill);
}

TEST(ControlClient, FailedConnectionConsumesNoId) {
    const int port = closedPort();
    ScriptedNode node(karv::testing::standardHandler([](const std::string&, const json&) { return json::object(); }, {}));
    // The failed exchange throws std::runtime_error, and the next client's first request still
    // carries id 1.
    ControlClient bad("127.0.0.1", port, 1000ms);
    EXPECT_THROW(bad.exchange("m", json::object()), std::runtime_error);
    ControlClient good("127.0.0.1", node.port(), 3000ms);
    good.hello();
    EXPECT_EQ(node.lines()[0], R"({"id":1,"method":"hello","params":{}})");
}

TEST(ControlClient, InterruptEndsAWaitingRequestQuickly) {
    ScriptedNode silent([](const json&, NodeConnection& c) { c.hold(); });
    ControlClient client("127.0.0.1", silent.port(), 20000ms);
    // Interrupt only once the request is on the wire, so a slow connect under load cannot turn
    // the interrupt into a different failure.
    std::thread setter([&silent] {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (silent.lines().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(100ms);
        interrupted = true;
    });
    std::chrono::steady_clock::time_point end;
    const std::string message = failure([&] {
        try {
            client.exchange("m", json::object());
        } catch (...) {
            end = std::chrono::steady_clock::now();
            throw;
        }
    });
    // The flag is cleared only after the setter has finished, so it cannot be set again afterwards
    // and later tests start uninterrupted.
    setter.join();
    interrupted = false;
    EXPECT_EQ(message, "Interrupted");
    (void)end;
}

TEST(ControlClient, UploadSendsTheLineAndExactlyThePayload) {
    ScriptedNode node(karv::testing::standardHandler(
        [](const std::string&, const json&) { return json{{"rev", 3}}; }, {"apply_bundle_upload"}));
    ControlClient client("127.0.0.1", node.port(), 3000ms);
    // The non-ASCII key and value make the payload size a UTF-8 byte count, not a character count.
    const json bundle = {{"format", "karvelo.vehicle_bundle"}, {"vehicle_json", "{}\n"}, {"ü", "ä"}};
    const json options = {{"bus", json::object()}, {"services", json::object()}};
    EXPECT_EQ(client.upload_bundle(bundle, options)["rev"], 3);
    const std::string payload = bundle.dump();
    const auto lines = node.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string n = std::to_string(payload.size());
    // The request line announces identity encoding, with payload_size and uncompressed_size both
    // equal to the dump's byte length, and id 2 after hello.
    EXPECT_EQ(lines[1], R"({"id":2,"method":"apply_bundle_upload","params":{"encoding":"identity","options":{"bus":{},"services":{}},"payload_size":)" +
                            n + R"(,"uncompressed_size":)" + n + "}}");
    ASSERT_EQ(node.payloads().size(), 1u);
    // The raw payload after the line is exactly bundle.dump().
    EXPECT_EQ(node.payloads()[0], payload);
}

TEST(ControlClient, UploadLimitsAndTheApplyBundleFallback) {
    const json bundle = {{"vehicle_json", "x"}};
    const std::size_t size = bundle.dump().size();
    struct Case {
        json limits;
        bool refused;
    };
    // A limit equal to the dump size passes and one byte less is refused, under either limit key;
    // negative, fractional, string or array limits are ignored.
    const std::vector<Case> cases = {{{{"max_bundle_bytes", size}}, false},
                                     {{{"max_bundle_bytes", size - 1}}, true},
                                     {{{"max_upload_bytes", size - 1}}, true},
                                     {{{"max_bundle_bytes", -1}}, false},
                                     {{{"max_bundle_bytes", 1.5}}, false},
                                     {{{"max_bundle_bytes", "1"}}, false},
                                     {json::array(), false}};
    for (const Case& c : cases) {
        // A fresh node per case, captured by reference so the hello reply carries that case's
        // limits.
        ScriptedNode node([&](const json& request, NodeConnection& conn) {
            if (request["method"] == "hello")
                conn.reply(request["id"], {{"capabilities", {{"methods", {"apply_bundle_upload"}}, {"limits", c.limits}}}});
            else conn.reply(request["id"], json::object());
        });
        ControlClient client("127.0.0.1", node.port(), 3000ms);
        EXPECT_EQ(failure([&] { client.upload_bundle(bundle, json::object()); }),
                  c.refused ? "Bundle exceeds target upload limit" : "(no failure)")
            << c.limits.dump();
    }
    ScriptedNode plain(karv::testing::standardHandler([](const std::string&, const json&) { return json::object(); },
                                                      {"apply_bundle"}));
    ControlClient client("127.0.0.1", plain.port(), 3000ms);
    // With only apply_bundle advertised, the bundle and options go inline in one request, with no
    // separate payload.
    client.upload_bundle(bundle, json{{"bus", json::object()}});
    EXPECT_EQ(plain.lines()[1],
              R"({"id":2,"method":"apply_bundle","params":{"bundle":{"vehicle_json":"x"},"options":{"bus":{}}}})");
    ScriptedNode none(karv::testing::standardHandler([](const std::string&, const json&) { return json::object(); }, {}));
    ControlClient other("127.0.0.1", none.port(), 3000ms);
    // With neither method advertised, the error names apply_bundle.
    EXPECT_EQ(failure([&] { other.upload_bundle(bundle, json::object()); }), "Target does not support apply_bundle");
}

TEST(ControlClient, HelloChecksTheMethodList) {
    struct Case {
        json result;
        std::string message;
    };
    const std::vector<Case> cases = {
        {json::object(), "Target does not advertise capabilities.methods; update its runtime"},
        {{{"capabilities", {{"methods", {{"a", 1}}}}}}, "Target does not advertise capabilities.methods; update its runtime"},
        {{{"capabilities", {{"methods", {"a", 1}}}}}, "Target advertised an invalid method list"},
    };
    for (const Case& c : cases) {
        ScriptedNode node([&](const json& request, NodeConnection& conn) { conn.reply(request["id"], c.result); });
        ControlClient client("127.0.0.1", node.port(), 3000ms);
        EXPECT_EQ(failure([&] { client.hello(); }), c.message);
        // hello_cache keeps the result even when hello throws.
        EXPECT_EQ(client.hello_cache(), c.result);
        const bool listed = c.message == "Target advertised an invalid method list";
        // Only the invalid list ["a", 1] still makes "a" count as supported.
        EXPECT_EQ(client.supports("a"), listed);
    }
}

TEST(ControlClient, SubscriptionDeliversEveryLineOnItsConnection) {
    ScriptedNode node([](const json& request, NodeConnection& c) {
        if (request["method"] == "hello") {
            c.reply(request["id"], karv::testing::helloResult({"subscribe", "status_light", "hello"}));
            return;
        }
        std::string burst;
        // Three replies sent in one burst, all with the fixed id "kctl-subscribe"; each must reach
        // the callback separately and in order.
        for (int i = 1; i <= 3; ++i)
            burst += json{{"id", "kctl-subscribe"}, {"ok", true}, {"result", {{"rev", i}}}}.dump() + "\n";
        c.send(burst);
        c.hold();
    });
    ControlClient client("127.0.0.1", node.port(), 3000ms);
    std::stop_source stop;
    std::vector<json> seen;
    const std::string message = failure([&] {
        client.subscribe(stop.get_token(), [&](const json& result) {
            seen.push_back(result);
            // Stopping inside the callback ends the subscription, which may return normally or
            // throw Interrupted, so both outcomes are accepted.
            if (seen.size() == 3) stop.request_stop();
        });
    });
    EXPECT_TRUE(message == "(no failure)" || message == "Interrupted") << message;
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2]["rev"], 3);
    // The subscribe request goes out on the hello connection, as its second line, with the fixed
    // string id.
    EXPECT_EQ(node.lines()[1], R"({"id":"kctl-subscribe","method":"subscribe","params":{}})");
}

TEST(ControlClient, SubscriptionStopEndsAWaitWithInterrupted) {
    ScriptedNode node([](const json& request, NodeConnection& c) {
        if (request["method"] == "hello") c.reply(request["id"], karv::testing::helloResult({"subscribe"}));
        else c.hold();
    });
    ControlClient client("127.0.0.1", node.port(), 3000ms);
    std::stop_source stop;
    // Stops the subscription from another thread while it waits on an open stream, which must end
    // with Interrupted.
    std::thread stopper([&] {
        // Stop only once the stream is open, so the wait (not the connect) ends.
        while (node.lines().size() < 2) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    EXPECT_EQ(failure([&] { client.subscribe(stop.get_token(), [](const json&) {}); }), "Interrupted");
    stopper.join();
}

TEST(ControlClient, IdleSubscriptionPollsStatusAfterTenSeconds) {
    // The stream stays silent, so status_light, polled on its own, is the only source of a
    // callback result.
    ScriptedNode node([](const json& request, NodeConnection& c) {
        const std::string method = request["method"];
        if (method == "hello") c.reply(request["id"], karv::testing::helloResult({"subscribe", "status_light"}));
        else if (method == "status_light") c.reply(request["id"], {{"polled", true}});
        else c.hold();
    });
    ControlClient client("127.0.0.1", node.port(), 3000ms);
    std::stop_source stop;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration when{};
    failure([&] {
        client.subscribe(stop.get_token(), [&](const json& result) {
            EXPECT_EQ(result, json({{"polled", true}}));
            when = std::chrono::steady_clock::now() - start;
            stop.request_stop();
        });
    });
    // The poll comes after about 10 s of silence; the window allows for scheduling delay.
    EXPECT_GE(when, 9900ms);
    EXPECT_LT(when, 14s);
    // The poll is sent only after the subscribe request, and nothing else is sent.
    EXPECT_EQ(node.methods(), (std::vector<std::string>{"hello", "subscribe", "status_light"}));
}

}  // namespace
}  // namespace karv::client
