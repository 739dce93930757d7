// The control server end to end: the built karv in control mode on
// 127.0.0.1, clients on real sockets.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "karv/app/ControlTestSupport.h"

using karv::testing::ControlClient;
using karv::testing::KarvControlProcess;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Path of the demo vehicle definition, passed to --vehicle so that the server starts with a loaded
// vehicle.
std::string demoVehicle() { return (karv::testing::demoVehicleDir() / "vehicle.json").string(); }

// Elapsed seconds as a double, taken from a steady clock, which wall-clock changes do not affect.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts the lines of /proc/<pid>/maps, one per memory mapping of the process. A file that cannot
// be opened gives 0.
size_t mapCount(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) ++count;
    return count;
}

}  // namespace

// Over a real socket, each request line gets exactly one reply line, and its text must match byte
// for byte. As in process, only string and integer ids are echoed, so null, 1.5 and true are
// dropped. The connection_log methods answer even with no vehicle loaded, and a null params is
// treated like none.
TEST(ControlServer, EnvelopeRepliesAreByteExact) {
    KarvControlProcess karv({"--control-host", "127.0.0.1"});
    ControlClient client(karv.port());
    struct Case {
        std::string line;
        std::string reply;
    };
    std::vector<Case> const cases{
        {R"([1,2])", R"({"error":{"code":"E_REQUEST_SHAPE","message":"request must be a JSON object"},"ok":false})"},
        {R"({"id":5})",
         R"({"error":{"code":"E_REQUEST_SHAPE","message":"method is required and must be a string"},"id":5,"ok":false})"},
        {R"({"id":"7","method":"nope"})",
         R"({"error":{"code":"E_METHOD_UNKNOWN","message":"unknown method"},"id":"7","ok":false})"},
        {R"({"id":-3,"method":"nope"})",
         R"({"error":{"code":"E_METHOD_UNKNOWN","message":"unknown method"},"id":-3,"ok":false})"},
        {R"({"id":18446744073709551615,"method":"nope"})",
         R"({"error":{"code":"E_METHOD_UNKNOWN","message":"unknown method"},"id":18446744073709551615,"ok":false})"},
        {R"({"id":1.5,"method":"nope"})", R"({"error":{"code":"E_METHOD_UNKNOWN","message":"unknown method"},"ok":false})"},
        {R"({"id":true,"method":"nope"})", R"({"error":{"code":"E_METHOD_UNKNOWN","message":"unknown method"},"ok":false})"},
        {R"({"id":null,"method":"nope"})", R"({"error":{"code":"E_METHOD_UNKNOWN","message":"unknown method"},"ok":false})"},
        {R"({"id":2,"method":"nope","params":[1]})",
         R"({"error":{"code":"E_REQUEST_SHAPE","message":"params must be an object when present"},"id":2,"ok":false})"},
        {R"({"id":3,"method":"connection_log_active"})",
         R"({"id":3,"ok":true,"result":{"active":false,"historyCount":0,"session":null}})"},
        {R"({"id":4,"method":"connection_log_clear_active","params":null})",
         R"({"id":4,"ok":true,"result":{"active":false,"cleared":true,"cursor":null,"historyCount":0,"reset":false,"session":null}})"},
    };
    // Requests go one at a time on one connection, so each reply read belongs to the line just
    // sent.
    for (auto const& c : cases) {
        client.send(c.line + "\n");
        EXPECT_EQ(client.readLine(), c.reply) << c.line;
    }
    // Blanks only: the parser's error, never an id.
    client.send("   \n");
    // Only the code is pinned, since the parser's message text is not fixed.
    json const parse = json::parse(client.readLine());
    EXPECT_EQ(parse["error"]["code"], "E_PARSE_JSON");
    EXPECT_FALSE(parse.contains("id"));
}

// Bare "\n", "\r\n" and "\r\r\n" sequences end lines or make empty ones. Only the two requests are
// answered, in order with ids 1 and 2, and nothing else arrives between them.
TEST(ControlServer, FramingCoalescedSplitAndEmptyLines) {
    KarvControlProcess karv({"--control-host", "127.0.0.1"});
    ControlClient client(karv.port());
    std::string const a = R"({"id":1,"method":"connection_log_active"})";
    std::string const b = R"({"id":2,"method":"connection_log_active"})";
    // Empty lines, a lone CR and CR LF endings: only the two requests are answered, in order.
    client.send("\n\r\n" + a + "\r\n" + "\r\r\n" + b + "\r\r\n");
    EXPECT_EQ(json::parse(client.readLine())["id"], 1);
    EXPECT_EQ(json::parse(client.readLine())["id"], 2);
    // Split over several segments: answered once the newline arrives.
    client.send(a.substr(0, 5));
    // The pause lets the first five bytes arrive on their own before the rest.
    std::this_thread::sleep_for(150ms);
    client.send(a.substr(5));
    // A complete object without its newline is not answered, and readLine(0.5) returns empty after
    // half a second with nothing read.
    EXPECT_EQ(client.readLine(0.5), "");
    client.send("\n");
    EXPECT_EQ(json::parse(client.readLine())["id"], 1);
}

// 33 chunks of 1 MiB (2^20 bytes each) make 34603008 bytes with no newline, beyond the
// 33554432-byte (32 MiB) limit. The server answers with an E_REQUEST_SHAPE error without id and
// closes only this connection, while new ones are still served.
TEST(ControlServer, OverlongLineIsRefusedAndClosed) {
    KarvControlProcess karv({"--control-host", "127.0.0.1"});
    ControlClient client(karv.port());
    std::string const chunk(1 << 20, 'x');
    for (int i = 0; i <= 32; ++i) client.send(chunk);
    EXPECT_EQ(client.readLine(),
              R"({"error":{"code":"E_REQUEST_SHAPE","message":"request line exceeds 33554432 bytes"},"ok":false})");
    EXPECT_TRUE(client.closedByPeer());
    ControlClient other(karv.port());
    EXPECT_EQ(other.request({{"method", "connection_log_active"}})["ok"], true);
}

// A document nested deeper than 256 levels is refused with E_PARSE_JSON, and the same connection
// keeps working. The server process must still be running at the end.
TEST(ControlServer, DeeplyNestedLinesAreRefusedAndTheConnectionGoesOn) {
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--vehicle", demoVehicle()});
    ControlClient client(karv.port());
    json const refusal = json::parse(R"({"error":{"code":"E_PARSE_JSON",
        "message":"JSON document nesting exceeds 256 levels"},"ok":false})");
    // Far deeper than any thread's stack could copy, dump or compare.
    std::string const deepHello = R"({"id":1,"method":"hello","params":{"x":)" + std::string(85000, '[') +
                                  std::string(85000, ']') + "}}";
    client.send(deepHello + "\n");
    EXPECT_EQ(json::parse(client.readLine()), refusal);
    // This line never closes its brackets, yet the reply is the nesting error rather than a syntax
    // error, because the depth limit is passed first.
    client.send(R"({"id":2,"method":"no_such_method","params":{"x":)" + std::string(85000, '[') + "\n");
    EXPECT_EQ(json::parse(client.readLine()), refusal);

    // A configuration change carrying such a value is never stored.
    json const before = client.request({{"id", 3}, {"method", "get_config"}});
    ASSERT_EQ(before["ok"], true);
    // base_rev is copied from get_config, so the depth of the patch is the only reason this apply
    // can fail.
    std::string const deepPatch = R"({"id":4,"method":"apply_ops","params":{"base_rev":)" +
                                  before["result"]["rev"].dump() + R"(,"ops":[{"kind":"bus.patch","patch":{"x":)" +
                                  std::string(90000, '[') + std::string(90000, ']') + "}}]}}";
    client.send(deepPatch + "\n");
    EXPECT_EQ(json::parse(client.readLine()), refusal);
    json const after = client.request({{"id", 5}, {"method", "get_config"}});
    // The whole config result, revision included, is unchanged.
    EXPECT_EQ(after["result"], before["result"]);

    // The same connection, a fresh one and a status subscription all go on.
    json const status = client.request({{"id", 6}, {"method", "status"}});
    EXPECT_EQ(status["ok"], true);
    EXPECT_TRUE(status["result"].contains("snapshot"));
    ControlClient other(karv.port());
    EXPECT_EQ(other.request({{"method", "health"}})["ok"], true);
    other.send(R"({"id":7,"method":"subscribe"})" "\n");
    EXPECT_EQ(json::parse(other.readLine())["ok"], true);
    EXPECT_EQ(json::parse(other.readLine())["id"], 7) << "a status line follows";
    // wait(0) yielding -1 is taken to mean that the server has not exited, and its output is shown
    // on failure.
    EXPECT_EQ(karv.wait(0), -1) << karv.output();
}

// 64 connections are served at the same time. A 65th receives a connection-limit error without
// sending anything and is closed.
TEST(ControlServer, SixtyFifthConnectionIsRefused) {
    KarvControlProcess karv({"--control-host", "127.0.0.1"});
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<ControlClient>(karv.port()));
        ASSERT_EQ(clients.back()->request({{"id", i}, {"method", "connection_log_active"}})["id"], i);
    }
    ControlClient extra(karv.port());
    EXPECT_EQ(extra.readLine(), R"({"error":{"code":"E_CONSTRAINT","message":"too many control connections"},"ok":false})");
    EXPECT_TRUE(extra.closedByPeer());
    // Destroying the last client closes its connection. The slot is freed only after the server
    // joins that thread, hence up to 50 attempts 50 ms apart, each waiting 2 s for a reply.
    clients.pop_back();
    // A freed slot is reusable once the finished thread has been joined.
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        ControlClient again(karv.port());
        again.send(R"({"id":"x","method":"connection_log_active"})" "\n");
        std::string const line = again.readLine(2.0);
        served = !line.empty() && json::parse(line).value("ok", false);
        if (!served) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
}

// subscribe turns the connection into a stream. The reply carries the request's id 7, and status
// lines with the same id then arrive without being asked for.
TEST(ControlServer, SubscribeStreamsStatusWithTheId) {
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--vehicle", demoVehicle()});
    ControlClient client(karv.port());
    // A request pipelined behind "subscribe" is never answered.
    client.send(R"({"id":7,"method":"subscribe"})" "\n" R"({"id":8,"method":"health"})" "\n");
    json const first = json::parse(client.readLine());
    EXPECT_EQ(first["id"], 7);
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["result"]["running"], true);
    auto const start = std::chrono::steady_clock::now();
    int lines = 0;
    // The loop reads for 2.6 s with 1.5 s allowed per read, so a gap longer than 1.5 s fails, and
    // at least 2 lines are expected.
    while (secondsSince(start) < 2.6) {
        std::string const line = client.readLine(1.5);
        ASSERT_FALSE(line.empty()) << "a status line at least once a second";
        json const status = json::parse(line);
        // Every line carries id 7, so the pipelined health request with id 8 never gets its own
        // answer.
        EXPECT_EQ(status["id"], 7);
        EXPECT_TRUE(status["result"].contains("snapshot"));
        ++lines;
    }
    EXPECT_GE(lines, 2);
    // Any input ends the stream without an answer.
    client.send("x");
    // Lines already on their way may still arrive, all with id 7, until 3 s pass without one.
    for (std::string line; !(line = client.readLine(3.0)).empty();) {
        EXPECT_EQ(json::parse(line)["id"], 7);
    }
}

TEST(ControlServer, SubscribeIsRecognisedByItsDecodedName) {
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--vehicle", demoVehicle()});
    ControlClient client(karv.port());
    client.send(R"({"id":9,"method":"sub\u0073cribe"})" "\n");
    json const first = json::parse(client.readLine());
    EXPECT_EQ(first["id"], 9);
    ASSERT_EQ(first["ok"], true);
    // A stream: status lines come without being asked for.
    std::string const next = client.readLine(5.0);
    ASSERT_FALSE(next.empty()) << "the connection became a stream";
    EXPECT_EQ(json::parse(next)["id"], 9);
    EXPECT_TRUE(json::parse(next)["result"].contains("snapshot"));
    // Text that merely mentions the word leaves an ordinary connection.
    ControlClient plain(karv.port());
    // The word inside params does not start a stream: the next request on the same connection is
    // answered with its id 2.
    EXPECT_EQ(plain.request({{"id", 1}, {"method", "health"}, {"params", {{"note", "subscribe"}}}})["ok"], true);
    EXPECT_EQ(plain.request({{"id", 2}, {"method", "health"}})["id"], 2);
}

// apply_ops enables the elm327 service on a free local port, and revision 0 is that of the fresh
// server. A subscription with params.stream.connection_log_delta first gets its reply. An initial
// connection_log_active_delta event follows, without id because the request had none.
TEST(ControlServer, DeltaStreamFollowsAnElmClientSession) {
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--vehicle", demoVehicle()});
    ControlClient control(karv.port());
    uint16_t const elmPort = karv::testing::freePort();
    json const applied = control.request(
        {{"method", "apply_ops"},
         {"params",
          {{"base_rev", 0},
           {"ops", {{{"kind", "service.patch"}, {"service", "elm327"},
                     {"patch", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", elmPort}}}}}}}}});
    ASSERT_EQ(applied["ok"], true) << applied;

    ControlClient stream(karv.port());
    stream.send(R"({"method":"subscribe","params":{"stream":{"connection_log_delta":true}}})" "\n");
    EXPECT_EQ(json::parse(stream.readLine())["ok"], true);
    EXPECT_EQ(stream.readLine(),
              R"({"ok":true,"result":{"payload":{"active":false,"historyCount":0,"session":null},"stream_event":"connection_log_active_delta"}})");

    std::string elmPeer;
    {
        ControlClient elm(elmPort);
        elm.send("ATZ\r");
        (void)elm.readLine(2.0);
        json event;
        // Status lines may come before the delta event. Up to 20 lines are read, and none of them
        // may carry an id.
        for (int i = 0; i < 20; ++i) {
            json const line = json::parse(stream.readLine());
            if (line["result"].contains("stream_event")) {
                event = line["result"]["payload"];
                break;
            }
            EXPECT_FALSE(line.contains("id"));
        }
        ASSERT_TRUE(event.is_object());
        EXPECT_EQ(event["active"], true);
        auto const& session = event["session"];
        EXPECT_TRUE(std::regex_match(session["id"].get<std::string>(), std::regex("^elm327-stn2xxx-[0-9]+-[0-9]+$")))
            << session["id"];
        EXPECT_EQ(session["service"], "ELM327/STN2xxx");
        EXPECT_EQ(session["events"][0]["seq"], 1);
        elmPeer = session["peer"].get<std::string>();
        EXPECT_EQ(session["events"][0]["event"], "Connection opened from " + elmPeer);
        EXPECT_EQ(session["events"][1]["seq"], 2);
        EXPECT_EQ(session["events"][1]["event"], "ELM327 client connected");
        // Later lines carry only events after the cursor.
        uint64_t const cursor = event["cursor"].get<uint64_t>();
        elm.send("0100\r");
        for (int i = 0; i < 20; ++i) {
            json const line = json::parse(stream.readLine());
            if (!line["result"].contains("stream_event")) continue;
            for (auto const& e : line["result"]["payload"]["session"]["events"]) EXPECT_GT(e["seq"].get<uint64_t>(), cursor);
            break;
        }
    }
    // Once the client has left, the session is in the history.
    json history;
    // The ELM client's connection closed at the end of the block above. The session reaches the
    // history some time later, so status is polled up to 50 times, 50 ms apart.
    for (int i = 0; i < 50; ++i) {
        history = control.request({{"method", "status"}});
        if (history["result"]["connectionLog"]["historyCount"] == 1) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(history["result"]["connectionLog"]["historyCount"], 1);
}

// status has 17 top-level members and 9 services, ordered from canBus to logger. The ecus count
// matches the participants figure, and vehicle analysis is idle.
TEST(ControlServer, StatusAndHealthThroughTheProgram) {
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--vehicle", demoVehicle()});
    ControlClient client(karv.port());
    json const status = client.request({{"id", 1}, {"method", "status"}});
    ASSERT_EQ(status["ok"], true);
    EXPECT_EQ(status["result"].size(), 17u);
    auto const& services = status["result"]["snapshot"]["services"];
    ASSERT_EQ(services.size(), 9u);
    EXPECT_EQ(services[0]["key"], "canBus");
    EXPECT_EQ(services[8]["key"], "logger");
    EXPECT_EQ(status["result"]["snapshot"]["ecus"].size(), status["result"]["participants"]);
    EXPECT_EQ(status["result"]["vehicleAnalysis"], json({{"state", "idle"}}));

    // The high-water mark only grows: the reported peak lies between the
    // marks read before and after the request, give or take the kernel's
    // per-thread counting, which brings the two figures together only now
    // and then.
    uint64_t const before = karv::testing::processStatusKb(karv.pid(), "VmHWM:") * 1024;
    json const health = client.request({{"id", 2}, {"method", "health"}});
    uint64_t const after = karv::testing::processStatusKb(karv.pid(), "VmHWM:") * 1024;
    ASSERT_EQ(health["ok"], true);
    EXPECT_EQ(health["result"]["runtime"]["running"], true);
    uint64_t const peak = health["result"]["process"]["peak_rss_bytes"].get<uint64_t>();
    EXPECT_GT(peak, 0u);
    // A 16 MiB tolerance applies to both bounds, for the counting difference noted above.
    uint64_t const slack = 16u * 1024 * 1024;
    EXPECT_GE(peak + slack, before);
    EXPECT_LE(peak, after + slack);
}

// Each connection is served and closed in turn. After 20 warm-up connections and a 200 ms pause
// the map count is taken. After 300 more connections it must come back to within 8 mappings of
// that count.
TEST(ControlServer, SequentialConnectionsLeaveTheMemoryMapFlat) {
    KarvControlProcess karv({"--control-host", "127.0.0.1"});
    auto once = [&] {
        ControlClient client(karv.port());
        ASSERT_EQ(client.request({{"method", "connection_log_active"}})["ok"], true);
    };
    for (int i = 0; i < 20; ++i) once();
    std::this_thread::sleep_for(200ms);
    size_t const before = mapCount(karv.pid());
    for (int i = 0; i < 300; ++i) once();
    // The last connections' threads are joined on the loop's next turns, which a busy
    // machine may delay; leaked threads would keep their stacks mapped for good.
    size_t after = 0;
    // eventually retries the check until it holds or gives up, and after keeps the last count for
    // the failure message.
    EXPECT_TRUE(karv::testing::eventually([&] { return (after = mapCount(karv.pid())) <= before + 8; }))
        << "finished connection threads are joined every turn: " << after << " maps, " << before << " before";
}

// SIGTERM makes the server exit with status 0 in under 5 s, even with one idle and one subscribed
// connection open.
TEST(ControlServer, StopSignalEndsIdleAndStreamingConnections) {
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--vehicle", demoVehicle()});
    ControlClient idle(karv.port());
    ASSERT_EQ(idle.request({{"method", "connection_log_active"}})["ok"], true);
    ControlClient streaming(karv.port());
    streaming.send(R"({"method":"subscribe"})" "\n");
    ASSERT_FALSE(streaming.readLine().empty());
    auto const start = std::chrono::steady_clock::now();
    karv.signal(SIGTERM);
    EXPECT_EQ(karv.wait(10), 0);
    EXPECT_LT(secondsSince(start), 5.0);
}

// After 4 s of unread status lines, SIGTERM must still produce exit status 0 within 5 s.
TEST(ControlServer, StalledSubscriberCannotHoldUpSigterm) {
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--vehicle", demoVehicle()});
    ControlClient stalled(karv.port());
    // Never read: the stream fills the socket buffers and its sends block.
    stalled.send(R"({"method":"subscribe"})" "\n");
    std::this_thread::sleep_for(4s);
    auto const start = std::chrono::steady_clock::now();
    karv.signal(SIGTERM);
    EXPECT_EQ(karv.wait(10), 0);
    EXPECT_LT(secondsSince(start), 5.0);
}

// With --duration-ms 0, the server exits by itself with status 0 after a single turn of its loop.
TEST(ControlServer, DurationZeroEndsAfterTheFirstTurn) {
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--duration-ms", "0"});
    EXPECT_EQ(karv.wait(10), 0);
}

TEST(ControlServer, OwnerExitEndsTheServer) {
    // The owner is a forked child running sleep 2, and _exit(127) runs only if execl fails.
    pid_t const owner = ::fork();
    if (owner == 0) {
        ::execl("/bin/sleep", "sleep", "2", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto const start = std::chrono::steady_clock::now();
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--owner-pid", std::to_string(owner)});
    int status = 0;
    ::waitpid(owner, &status, 0);  // reaped at once: a zombie still answers kill(pid, 0)
    // The server notices that the owner is gone and exits with status 0 on its own, after the 2 s
    // sleep ends and without the watchdog message.
    EXPECT_EQ(karv.wait(10), 0);
    double const elapsed = secondsSince(start);
    EXPECT_GT(elapsed, 1.8);
    EXPECT_LT(elapsed, 10.0);
    EXPECT_NE(karv.output().find("Owner process exited; shutting down managed control server"), std::string::npos);
    EXPECT_EQ(karv.output().find("did not stop"), std::string::npos);
}

// The owner sleeps 1 s while a client keeps a control connection open. The process must still exit
// with status 0, between 4.9 and 12 s after the owner is reaped, and report the message for a
// server that did not stop.
TEST(ControlServer, WatchdogEndsTheProcessWhileAClientHoldsOn) {
    pid_t const owner = ::fork();
    if (owner == 0) {
        ::execl("/bin/sleep", "sleep", "1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--owner-pid", std::to_string(owner)});
    ControlClient holder(karv.port());
    ASSERT_EQ(holder.request({{"method", "connection_log_active"}})["ok"], true);
    int status = 0;
    ::waitpid(owner, &status, 0);
    auto const gone = std::chrono::steady_clock::now();
    EXPECT_EQ(karv.wait(20), 0);
    double const elapsed = secondsSince(gone);
    EXPECT_GT(elapsed, 4.9);
    EXPECT_LT(elapsed, 12.0);
    EXPECT_NE(karv.output().find("Owner process exited and the control server did not stop; exiting"),
              std::string::npos);
}

TEST(ControlServer, OwnerBeyondPidRangeCountsAsGone) {
    // 4294967295 is given as the owner pid, and the owner counts as gone at once, so the server
    // stops with status 0 through its normal shutdown message.
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--owner-pid", "4294967295"});
    EXPECT_EQ(karv.wait(20), 0);
    // The loop itself ends at once; the watchdog never has to.
    EXPECT_NE(karv.output().find("Owner process exited; shutting down managed control server"), std::string::npos);
    EXPECT_EQ(karv.output().find("did not stop"), std::string::npos);
}

// The logger service is enabled with zeroconf off on a free port. Its status entry then reports
// the listen host and port and counts clients and received bytes.
TEST(ControlServer, LoggerClientsInTheStatusAndTheConnectionLog) {
    KarvControlProcess karv({"--control-host", "127.0.0.1", "--vehicle", demoVehicle()});
    ControlClient control(karv.port());
    uint16_t const loggerPort = karv::testing::freePort();
    json const applied = control.request(
        {{"method", "apply_ops"},
         {"params",
          {{"base_rev", 0},
           {"ops", {{{"kind", "service.patch"}, {"service", "logger"},
                     {"patch", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", loggerPort}, {"zeroconf", false}}}}}}}}});
    ASSERT_EQ(applied["ok"], true) << applied;

    // Returns the logger's status entry, or a null json if no service has that key.
    auto loggerEntry = [&] {
        json const status = control.request({{"method", "status"}});
        for (auto const& service : status["result"]["snapshot"]["services"]) {
            if (service["key"] == "logger") return service;
        }
        return json();
    };
    json entry = loggerEntry();
    EXPECT_EQ(entry["state"], "idle");
    EXPECT_EQ(entry["clients"], 0);
    EXPECT_EQ(entry["connected"], false);
    EXPECT_EQ(entry["listen_host"], "127.0.0.1");
    EXPECT_EQ(entry["listen_display_host"], "127.0.0.1");
    EXPECT_EQ(entry["listen_port"], loggerPort);
    EXPECT_EQ(entry["listen_is_wildcard"], false);

    {
        ControlClient first(loggerPort);
        ControlClient second(loggerPort);
        // "hello" is 5 bytes, the rx_bytes value awaited below.
        first.send("hello");
        // Polls up to 100 times, 20 ms apart, until both clients and the 5 bytes show up.
        for (int i = 0; i < 100; ++i) {
            entry = loggerEntry();
            if (entry["clients"] == 2 && entry["rx_bytes"] == 5) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(entry["clients"], 2);
        EXPECT_EQ(entry["connected"], true);
        EXPECT_EQ(entry["state"], "active");
        EXPECT_EQ(entry["rx_bytes"], 5);
        // Both clients share one "Logger" session, opened by the first.
        json const log = control.request({{"method", "connection_log_active"}});
        auto const& session = log["result"]["session"];
        ASSERT_TRUE(session.is_object()) << log;
        EXPECT_EQ(session["service"], "Logger");
        EXPECT_TRUE(std::regex_match(session["id"].get<std::string>(), std::regex("^logger-[0-9]+-[0-9]+$")));
        EXPECT_EQ(session["events"][0]["event"], "Connection opened from " + session["peer"].get<std::string>());
        EXPECT_EQ(session["events"][1]["event"], "Logger client connected");

        // reset_status_counters zeroes rx_bytes but leaves the client count at 2.
        ASSERT_EQ(control.request({{"method", "reset_status_counters"}})["ok"], true);
        entry = loggerEntry();
        EXPECT_EQ(entry["rx_bytes"], 0);
        EXPECT_EQ(entry["clients"], 2);
    }
    // Both logger clients closed at the end of the block, and the count drops to 0 only after some
    // delay, hence the polling.
    for (int i = 0; i < 100; ++i) {
        entry = loggerEntry();
        if (entry["clients"] == 0) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(entry["clients"], 0);
    EXPECT_EQ(entry["state"], "idle");

    // Switched off: the server is gone and so are its listen members.
    json const off = control.request(
        {{"method", "apply_ops"},
         {"params", {{"base_rev", 1}, {"ops", {{{"kind", "service.set_enabled"}, {"service", "logger"}, {"enabled", false}}}}}}});
    ASSERT_EQ(off["ok"], true) << off;
    entry = loggerEntry();
    EXPECT_EQ(entry["state"], "disabled");
    EXPECT_EQ(entry["listen_host"], nullptr);
    EXPECT_EQ(entry["listen_port"], nullptr);
    // The single shared logger session is in the history once its clients have left.
    EXPECT_EQ(control.request({{"method", "status"}})["result"]["connectionLog"]["historyCount"], 1);
}
