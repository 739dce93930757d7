// The reports, the K-Line pump and the deferred render through a runtime in
// the test process.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "karv/app/ControlTestSupport.h"

using karv::app::ControlRuntime;
using karv::app::ControlRuntimeOptions;
using karv::testing::call;
using nlohmann::json;

namespace {

// Vehicle fixture under the source tree that every runtime in these tests loads, except where an
// empty path is passed.
std::string klineVehicle() { return std::string(KARV_SOURCE_DIR) + "/tests/spec/fixtures/vehicle.json"; }

// Scripted adapter: `read` pops `inbox` in FIFO order and `write` records each tag and its
// responses. The flags switch busy, link readiness, write failure and read throwing, and `close`
// sets `closed`.
struct FakeKLine : karv::app::KLineAdapter {
    std::deque<karv::app::KLineMessage> inbox;
    std::vector<std::pair<uint32_t, std::vector<karv::KLineResponse>>> written;
    bool isBusy = false;
    bool ready = true;
    bool failWrites = false;
    bool throwOnRead = false;
    bool closed = false;
    json statusValue = json::object();

    bool busy() const override { return isBusy; }
    bool linkReady() const override { return ready; }
    bool open(karv::KLineEndpoint, const karv::Clock&, std::string&) override { return true; }
    bool canKeepLink() const override { return false; }
    bool update(karv::KLineEndpoint, std::string&) override { return true; }
    void close() override { closed = true; }
    bool isOpen() const override { return ready; }
    // The throw comes before the inbox is touched, so queued messages stay queued.
    bool read(karv::app::KLineMessage& message) override {
        if (throwOnRead) throw std::runtime_error("K-Line adapter lost");
        if (inbox.empty()) return false;
        message = inbox.front();
        inbox.pop_front();
        return true;
    }
    bool write(uint32_t firstTag, uint32_t, const std::vector<karv::KLineResponse>& responses,
               std::string& error) override {
        // The write is recorded before the failure is reported, so failed writes still appear in
        // `written`.
        written.emplace_back(firstTag, responses);
        if (failWrites) error = "K-Line write timed out";
        return !failWrites;
    }
    json status() const override { return statusValue; }
};

karv::app::KLineMessage request(uint32_t tag, std::vector<uint8_t> payload, uint8_t target, bool functional) {
    karv::app::KLineMessage m;
    m.kind = 1;
    m.firstTag = tag;
    m.payload = std::move(payload);
    m.targetAddress = target;
    m.functional = functional;
    return m;
}

// The runtime takes ownership of the adapter through the options. `fake` is a raw pointer that
// stays valid only while the returned runtime lives.
std::unique_ptr<ControlRuntime> runtimeWith(FakeKLine*& fake) {
    ControlRuntimeOptions options;
    auto adapter = std::make_unique<FakeKLine>();
    fake = adapter.get();
    options.klineAdapter = std::move(adapter);
    return std::make_unique<ControlRuntime>(klineVehicle(), std::move(options));
}

}  // namespace

// Tags 0 to 32 are queued. The first poll writes 32, and the second writes the last one, tag 32.
// Every `...Locked` call here runs with runtimeMutex held.
TEST(ControlReports, KLinePumpHandlesAtMost32MessagesPerTurn) {
    FakeKLine* fake = nullptr;
    auto runtime = runtimeWith(fake);
    for (uint32_t i = 0; i < 33; ++i) fake->inbox.push_back(request(i, {0x3E}, 0x55, false));
    {
        std::lock_guard lock(runtime->runtimeMutex);
        runtime->pollKLineLocked();
        EXPECT_EQ(fake->written.size(), 32u);
        EXPECT_TRUE(fake->written.front().second.empty());  // no binding at 0x55, still written with its tag
        runtime->pollKLineLocked();
        EXPECT_EQ(fake->written.size(), 33u);
        EXPECT_EQ(fake->written.back().first, 32u);
    }
}

// A busy adapter and an adapter whose link is not ready are both skipped, so the queued message is
// still there.
TEST(ControlReports, KLinePumpSkipsABusyOrDownAdapter) {
    FakeKLine* fake = nullptr;
    auto runtime = runtimeWith(fake);
    fake->inbox.push_back(request(1, {0x3E}, 0x10, false));
    std::lock_guard lock(runtime->runtimeMutex);
    fake->isBusy = true;
    runtime->pollKLineLocked();
    fake->isBusy = false;
    fake->ready = false;
    runtime->pollKLineLocked();
    EXPECT_EQ(fake->inbox.size(), 1u);
}

// A failed write stores the adapter's error text in klineError, and the pump moves on. A throwing
// read stores the exception message and closes the adapter.
TEST(ControlReports, KLineFailuresBecomeTheServiceError) {
    FakeKLine* fake = nullptr;
    auto runtime = runtimeWith(fake);
    std::lock_guard lock(runtime->runtimeMutex);
    fake->failWrites = true;
    fake->inbox.push_back(request(1, {0x3E}, 0x10, false));
    fake->inbox.push_back(request(2, {0x3E}, 0x10, false));
    runtime->pollKLineLocked();
    EXPECT_EQ(fake->written.size(), 2u);  // the pump goes on after a failed write
    EXPECT_EQ(runtime->klineError, "K-Line write timed out");
    fake->throwOnRead = true;
    runtime->pollKLineLocked();
    EXPECT_EQ(runtime->klineError, "K-Line adapter lost");
    EXPECT_TRUE(fake->closed);
}

// The adapter status is merged into the K-Line service entry. An array makes that merge throw a
// json type_error, which the reply turns into E_INTERNAL with the exception text. An object status
// merges its keys into services[2].
TEST(ControlReports, AnAdapterStatusThatIsNoObjectIsAnInternalError) {
    FakeKLine* fake = nullptr;
    auto runtime = runtimeWith(fake);
    fake->statusValue = json::array();
    json const reply = call(*runtime, {{"id", 5}, {"method", "status"}});
    EXPECT_EQ(reply.dump(),
              R"({"error":{"code":"E_INTERNAL","message":"[json.exception.type_error.312] cannot use update() with array"},"ok":false})");
    fake->statusValue = json{{"baud", 10400}};
    json const ok = call(*runtime, {{"id", 6}, {"method", "status"}});
    ASSERT_EQ(ok["ok"], true);
    auto const& kline = ok["result"]["snapshot"]["services"][2];
    EXPECT_EQ(kline["key"], "externalKLine");
    EXPECT_EQ(kline["baud"], 10400);
    EXPECT_EQ(kline["available"], true);
}

// status, status_light and dismiss_alert return the same 17-key result once the time-varying
// fields are removed: timestamp, last_activity and each ECU's obd2 clock_seconds. optionsSnapshot
// is reused while revision is unchanged and replaced after the revision is bumped.
TEST(ControlReports, StatusFamilyAndOptionsSnapshotPerRevision) {
    ControlRuntime runtime(klineVehicle());
    json const a = call(runtime, {{"method", "status"}})["result"];
    json const b = call(runtime, {{"method", "status_light"}})["result"];
    json const c = call(runtime, {{"method", "dismiss_alert"}})["result"];
    EXPECT_EQ(a.size(), 17u);
    for (auto const* doc : {&b, &c}) {
        json x = *doc;
        json y = a;
        x["snapshot"].erase("timestamp");
        y["snapshot"].erase("timestamp");
        for (json* doc2 : {&x, &y}) {
            (*doc2)["snapshot"].erase("last_activity");
            for (auto& ecu : (*doc2)["snapshot"]["ecus"]) {
                if (ecu.contains("obd2")) ecu["obd2"].erase("clock_seconds");
            }
        }
        EXPECT_TRUE(x == y);
    }
    std::shared_ptr<const json> first;
    {
        std::lock_guard lock(runtime.runtimeMutex);
        (void)runtime.captureStatusResult();
        first = runtime.optionsSnapshot;
        (void)runtime.captureStatusResult();
        EXPECT_EQ(runtime.optionsSnapshot, first);
        ++runtime.revision;
        (void)runtime.captureStatusResult();
        EXPECT_NE(runtime.optionsSnapshot, first);
    }
    // Without a request in progress the status is rendered at once.
    json direct;
    {
        std::lock_guard lock(runtime.runtimeMutex);
        direct = runtime.buildStatusResult(false);
    }
    EXPECT_EQ(direct["running"], true);
}

// A frame appended to the bus trace counts as one rx message on services[0]. Resetting the
// counters zeroes that count but keeps last_rx and trace_total. Clearing recent frames empties the
// trace and sets last_rx to null.
TEST(ControlReports, ResetAndClearCounters) {
    ControlRuntime runtime(klineVehicle());
    {
        std::lock_guard lock(runtime.runtimeMutex);
        runtime.bus.appendTrace(karv::TraceDirection::Tx, karv::CANFrame::classic(0x7E0, {0x02, 0x3E, 0x00}));
    }
    json const before = call(runtime, {{"method", "status"}})["result"];
    EXPECT_EQ(before["snapshot"]["services"][0]["rx_messages"], 1);
    json const reset = call(runtime, {{"method", "reset_status_counters"}})["result"];
    EXPECT_EQ(reset["snapshot"]["services"][0]["rx_messages"], 0);
    EXPECT_EQ(reset["snapshot"]["services"][0]["last_rx"], before["snapshot"]["services"][0]["last_rx"]);
    EXPECT_EQ(reset["snapshot"]["trace_total"], 1);
    json const cleared = call(runtime, {{"method", "clear_recent_frames"}})["result"];
    EXPECT_EQ(cleared["snapshot"]["trace_total"], 0);
    EXPECT_EQ(cleared["snapshot"]["recent_frames"], json::array());
    EXPECT_EQ(cleared["snapshot"]["services"][0]["last_rx"], nullptr);
}

// Even without a vehicle, the connection log works: four appends give seqs 1 to 5, and each
// accepted form of `after` 3 returns two events. mark_can_trace fails until a trace sink is set. A
// non-string text counts as empty, and a success passes the text to the mark hook and returns the
// trace path.
TEST(ControlReports, ConnectionLogMethodsAndMarkCanTrace) {
    ControlRuntime runtime("");
    {
        std::lock_guard lock(runtime.runtimeMutex);
        for (int i = 0; i < 4; ++i) runtime.appendConnectionLogEventLocked("DoIP", "inbound", {"p", "DoIP"}, "e", nullptr, 1.0);
    }
    for (json const& after : {json(3), json("3"), json(" +3")}) {
        json const delta = call(runtime, {{"method", "connection_log_active_delta"}, {"params", {{"after", after}}}});
        EXPECT_EQ(delta["result"]["session"]["events"].size(), 2u) << after;
    }
    json const cleared = call(runtime, {{"method", "connection_log_clear_active"}})["result"];
    EXPECT_EQ(cleared["cleared"], true);
    EXPECT_EQ(cleared["session"]["events"], json::array());
    EXPECT_EQ(call(runtime, {{"method", "mark_can_trace"}})["error"]["message"], "no CAN trace is being written");
    std::vector<std::string> marks;
    runtime.setCanTraceHooks(nullptr, [&](std::string const& text) { marks.push_back(text); });
    runtime.setFrameTraceSink([](karv::TraceDirection, karv::CANFrame const&) {}, "/tmp/trace.log");
    EXPECT_EQ(call(runtime, {{"method", "mark_can_trace"}, {"params", {{"text", 7}}}})["error"]["message"],
              "marker text must not be empty");
    EXPECT_EQ(call(runtime, {{"method", "mark_can_trace"}, {"params", {{"text", "here"}}}})["result"],
              json({{"canTraceLog", "/tmp/trace.log"}}));
    EXPECT_EQ(marks, std::vector<std::string>{"here"});
}

// Without a vehicle, health reports zero participants, revision 0, not running and no trace
// entries.
TEST(ControlReports, HealthWithoutVehicle) {
    ControlRuntime runtime("");
    json const health = call(runtime, {{"method", "health"}})["result"];
    EXPECT_EQ(health["runtime"].dump(), R"({"participants":0,"rev":0,"running":false,"trace_entries":0})");
    EXPECT_EQ(health["target"], "desktop");
}
