/*
 * Checks kctl's terminal UI pieces without a real terminal. Grid stands in for the curses canvas
 * and records the last text and attribute put on each row, so draw and line can be checked row by
 * row. The pure helpers (escape_delay_ms, column, window_title, service_state,
 * service_row_attribute) are checked against tables of cases. LogFollow is driven against a
 * TempDir file that grows and shrinks. The worker tests run subscription_thread and health_thread
 * on jthreads against ScriptedNode targets and read results back from a Shared under its mutex;
 * launch and the action functions are called directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "kctl/client/ControlClient.h"
#include "kctl/tui/LogFollow.h"
#include "kctl/tui/Screens.h"
#include "kctl/tui/Shared.h"
#include "kctl/tui/Tui.h"
#include "tests/kctl/ScriptedNode.h"
#include "tests/kctl/Support.h"

// Last: curses defines function-like macros.
#include <curses.h>

namespace kctl {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Canvas that keeps the last text and attribute put on each row; put stores any row it is given,
// so the size of rows shows whether line skipped rows outside the grid.
class Grid : public Canvas {
public:
    Grid(int h, int w) : h_(h), w_(w) {}
    int height() const override { return h_; }
    int width() const override { return w_; }
    void put(int row, const std::string& text, int attribute) override { rows[row] = {text, attribute}; }
    std::map<int, std::pair<std::string, int>> rows;

private:
    int h_;
    int w_;
};

// Only a plain run of decimal digits that fits is taken as the delay; unset, empty, signed,
// padded, suffixed or too large values all give the 25 ms default, while "0" is kept as 0.
TEST(Tui, EscapeDelayIsShortUnlessTheUserSetsOne) {
    const std::vector<std::pair<const char*, int>> cases = {
        {nullptr, 25}, {"", 25}, {"0", 0}, {"100", 100}, {"1000", 1000},
        {"abc", 25}, {"-5", 25}, {"10ms", 25}, {" 10", 25}, {"99999999999", 25},
    };
    for (const auto& [setting, expected] : cases) {
        EXPECT_EQ(escape_delay_ms(setting), expected) << (setting == nullptr ? "unset" : setting);
    }
}

TEST(Screens, ColumnLineAndWindowTitle) {
    // column returns width characters plus one separating space: 12 letters padded to 22 and then
    // a space gives 23 characters. Text longer than width keeps width-1 characters and ends in ~,
    // while an exact fit stays whole.
    EXPECT_EQ(column("Internal Bus", 22), "Internal Bus" + std::string(11, ' '));
    EXPECT_EQ(column("abcdefghijklmnopqrstuvwx", 5), "abcd~ ");
    EXPECT_EQ(column("abcde", 5), "abcde ");
    Grid grid(3, 6);
    // The tab and carriage return come out as spaces, and only "a b c" fits on the six-column row.
    line(grid, 0, "a\tb\rc\x7f\xC3\xA9xyz", A_BOLD);
    EXPECT_EQ(grid.rows[0].first, "a b c");
    // A two-byte UTF-8 character passes through whole.
    line(grid, 1, "\xC3\xA9x", 0);
    EXPECT_EQ(grid.rows[1].first, "\xC3\xA9x");
    // Rows -1 and 3 lie outside the three-row grid and are not written, so only rows 0 and 1
    // exist; a one-column grid receives nothing at all.
    line(grid, -1, "x", 0);
    line(grid, 3, "x", 0);
    EXPECT_EQ(grid.rows.size(), 2u);
    Grid narrow(3, 1);
    line(narrow, 0, "x", 0);
    EXPECT_TRUE(narrow.rows.empty());
    // Offset 3 with 5 visible of 12 items shows the one-based range 4 to 8. A window that starts
    // at 0 and covers all 12 omits the range, a null list gives the bare title, and a non-array
    // value counts as one item, so the zero-row window reads 1-0/1.
    EXPECT_EQ(window_title("Services", 3, 5, json(std::vector<int>(12))), "Services [4-8/12]");
    EXPECT_EQ(window_title("Services", 0, 12, json(std::vector<int>(12))), "Services");
    EXPECT_EQ(window_title("ECUs", 0, 0, json()), "ECUs");
    EXPECT_EQ(window_title("ECUs", 0, 0, json(5)), "ECUs [1-0/1]");
}

TEST(Screens, ServiceStateAndColourRules) {
    // Unavailable and reconnecting each win over the state text. Otherwise the state is
    // upper-cased, a missing state gives ?, a non-string state shows as its JSON text, and a
    // non-object row throws json::type_error.
    EXPECT_EQ(service_state(json{{"available", false}, {"state", "running"}}), "UNAVAILABLE");
    EXPECT_EQ(service_state(json{{"enabled", false}}), "DISABLED");
    EXPECT_EQ(service_state(json{{"reconnecting", true}, {"state", "x"}}), "RETRYING");
    EXPECT_EQ(service_state(json{{"state", "running-1b"}}), "RUNNING-1B");
    EXPECT_EQ(service_state(json::object()), "?");
    EXPECT_EQ(service_state(json{{"state", 5}}), "5");
    EXPECT_THROW(service_state(json::array()), json::type_error);
    // The tests read colour pairs 2, 3 and 4 as green, red and yellow.
    const int green = static_cast<int>(COLOR_PAIR(2)), red = static_cast<int>(COLOR_PAIR(3)),
              yellow = static_cast<int>(COLOR_PAIR(4));
    struct Case {
        json row;
        int attribute;
    };
    const json health = {{"supported", true}, {"state", "error-active"}};
    auto with = [&](const json& changes) {
        json h = health;
        h.update(changes);
        return json{{"key", "externalCan"}, {"state", "running"}, {"bus_health", h}};
    };
    // Bold green means running, active or a healthy error-active bus, and bold red means error or
    // bus-off. Plain yellow covers starting, sleeping and a connected row with zero rx_messages.
    // Dim covers unavailable, disabled, stale, unsupported or a null bus state. Bus trouble short
    // of bus-off, such as error-passive or non-zero ack_errors, gives bold yellow.
    const std::vector<Case> cases = {
        {json{{"state", "running"}}, A_BOLD | green},
        {json{{"state", "active"}}, A_BOLD | green},
        {json{{"state", "error"}}, A_BOLD | red},
        {json{{"state", "starting"}}, yellow},
        {json{{"available", false}}, A_DIM},
        {json{{"enabled", false}, {"bus_health", {{"stale", true}}}}, A_DIM},
        {with({{"stale", true}}), A_DIM},
        {with({{"state", "bus-off"}}), A_BOLD | red},
        {with({{"state", "error-passive"}}), A_BOLD | yellow},
        {with({{"supported", false}}), A_DIM},
        {with({{"state", "sleeping"}}), yellow},
        {with({{"ack_errors", 2}}), A_BOLD | yellow},
        {with({{"state", nullptr}}), A_DIM},
        {json{{"state", "running"}, {"connected", true}, {"rx_messages", 0}, {"bus_health", health}}, yellow},
        {with(json::object()), A_BOLD | green},
    };
    for (const Case& c : cases) EXPECT_EQ(service_row_attribute(c.row, true), c.attribute) << c.row.dump();
    // With false as the second argument, a running row keeps only A_BOLD and loses its colour.
    EXPECT_EQ(service_row_attribute(json{{"state", "running"}}, false), A_BOLD);
}

View viewWith(int services, int ecus, bool connected) {
    View view;
    view.host = "127.0.0.1";
    view.port = 4;
    view.connected = connected;
    for (int i = 0; i < services; ++i) view.service_rows.push_back(json{{"key", "doip"}, {"state", "running"}});
    for (int i = 0; i < ecus; ++i) view.ecu_rows.push_back(json{{"name", "E" + std::to_string(i)}, {"enabled", true}});
    return view;
}

TEST(Screens, ServicesScreenBudgetWindowsAndPane) {
    UiState ui;
    ui.service_selection = 7;
    View view = viewWith(12, 0, true);
    // Setting log_file is what makes room for the pane; ui.log_lines supplies its text, and only
    // the last four of the five lines fit.
    view.log_file = "/tmp/x.log";
    ui.log_lines = {"one", "two", "three", "four", "five"};
    Grid grid(24, 100);
    draw(grid, ui, view);
    // 24 rows with a log file: bottom 19, gap 1, status on row 17, pane from row 19.
    EXPECT_EQ(grid.rows[0].first, "kctl 127.0.0.1:4 stream:up");
    EXPECT_EQ(grid.rows[19].first, "Server log: /tmp/x.log");
    EXPECT_EQ(grid.rows[20].first, "two");
    EXPECT_EQ(grid.rows[23].first, "five");
    // raw = 19 - 8 - 1 - 5 = 5: reserve 1, four service rows, selection 7 is the last shown.
    EXPECT_EQ(grid.rows[3].first.substr(0, 30), "> Services [5-8/12]      Avail");
    // The focused services header is bold and underlined; row 8, the fourth service row shown,
    // holds selection 7 and is drawn bold and reversed.
    EXPECT_EQ(grid.rows[3].second, A_BOLD | A_UNDERLINE);
    EXPECT_EQ(grid.rows[8].first.substr(0, 4), "> Do");
    EXPECT_EQ(grid.rows[8].second, A_BOLD | A_REVERSE);
    EXPECT_EQ(grid.rows[10].first.substr(0, 6), "  ECUs");
    EXPECT_EQ(grid.rows[12].first, "No ECU snapshot. Load a vehicle first.");
    EXPECT_EQ(grid.rows[14].first, "Remote config: No configuration");
    EXPECT_EQ(grid.rows[16].first, "Health: waiting for target");
    // The status row is written even when it has no text.
    EXPECT_EQ(grid.rows.count(17), 1u);

    // A 15-row screen leaves the log pane out: there is no row 19 and no Server log header on any
    // row.
    Grid small(15, 100);
    UiState ui2;
    draw(small, ui2, view);
    EXPECT_EQ(small.rows.count(19), 0u);
    for (const auto& [row, text] : small.rows) EXPECT_EQ(text.first.find("Server log"), std::string::npos);
}

TEST(Screens, DisconnectedScreen) {
    UiState ui;
    View view = viewWith(0, 0, false);
    view.error = "Cannot connect to 127.0.0.1:4: Couldn't connect to server";
    Grid grid(24, 100);
    ui.colors = true;
    draw(grid, ui, view);
    // Disconnected, the header adds red to bold reverse and the services header turns dim as well.
    // The error text sits on row 22 in bold red.
    EXPECT_EQ(grid.rows[0].first, "kctl 127.0.0.1:4 [DISCONNECTED - stale snapshot]");
    EXPECT_EQ(grid.rows[0].second, A_BOLD | A_REVERSE | static_cast<int>(COLOR_PAIR(3)));
    EXPECT_EQ(grid.rows[3].second, A_BOLD | A_DIM | A_UNDERLINE);
    EXPECT_EQ(grid.rows[3].first.substr(0, 2), "  ");
    EXPECT_EQ(grid.rows[5].first, "No service snapshot. Load a vehicle first.");
    EXPECT_EQ(grid.rows[5].second, A_DIM);
    EXPECT_EQ(grid.rows[22].first, view.error);
    EXPECT_EQ(grid.rows[22].second, A_BOLD | static_cast<int>(COLOR_PAIR(3)));
}

// An empty vehicle catalog shows No matching entries, and draw clamps the stale selection 5 back
// to 0.
TEST(Screens, ListScreens) {
    UiState ui;
    ui.mode = "vehicles";
    ui.list_selection = 5;
    Grid grid(24, 100);
    draw(grid, ui, viewWith(0, 0, true));
    EXPECT_EQ(grid.rows[2].first, "Vehicle catalog");
    EXPECT_EQ(grid.rows[3].first, "filter: ");
    EXPECT_EQ(grid.rows[4].first, "No matching entries");
    EXPECT_EQ(ui.list_selection, 0);
    ui.mode = "choose_can";
    // can0 lists no capabilities, so it shows as Classic CAN with a classic bitrate line even
    // though the settings ask for CAN-FD. can1 reports canFd and also gets the data bitrate. The
    // selected entry 1 is reversed.
    ui.can_choices = json::parse(R"([{"name":"can0"},{"name":"can1","capabilities":{"canFd":true}}])");
    ui.can_settings = json::parse(R"({"canFd":true,"bitrate":500000,"dataBitrate":2000000,"listenOnly":false,"termination":null})");
    ui.list_selection = 1;
    Grid chooser(24, 100);
    draw(chooser, ui, viewWith(0, 0, true));
    EXPECT_EQ(chooser.rows[2].first, "Choose external CAN interface");
    EXPECT_EQ(chooser.rows[4].first, "can0 [Classic CAN]   | Classic CAN 500000 bps normal read/write");
    EXPECT_EQ(chooser.rows[5].first, "can1 [CAN-FD]   | CAN-FD 500000 bps / 2000000 normal read/write");
    EXPECT_EQ(chooser.rows[5].second, A_REVERSE);
}

// 20000 lines make the file far larger than one pass. The first follow reads 65536 bytes and keeps
// 200 lines. Each later pass also reads at most 65536 bytes, so the loop needs (size + 65535) /
// 65536 passes in all.
TEST(LogFollow, TruncationPassBudgetAndKeptLines) {
    karv::testing::TempDir dir;
    const auto path = dir.path() / "server.log";
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
    {
        std::ofstream(path, std::ios::binary) << big;
    }
    LogFollow follow;
    std::deque<std::string> lines;
    follow.follow(path, lines);
    EXPECT_EQ(follow.log_offset, 65536u);
    EXPECT_EQ(lines.size(), 200u);
    int passes = 1;
    while (follow.log_offset < big.size()) {
        follow.follow(path, lines);
        ++passes;
    }
    EXPECT_EQ(passes, static_cast<int>((big.size() + 65535) / 65536));
    EXPECT_EQ(lines.back(), "line 19999");
    {
        // After truncation to a shorter file, follow reads from the start again. fresh becomes a
        // complete line, part stays in log_partial, and the deque stays at its 200-line cap.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "fresh\npart";
    }
    follow.follow(path, lines);
    EXPECT_EQ(lines.back(), "fresh");
    EXPECT_EQ(follow.log_partial, "part");
    EXPECT_EQ(lines.size(), 200u);
    {
        // 70000 bytes with no newline: after two passes the unfinished line is held at 65536
        // bytes.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(70000, 'x');
    }
    LogFollow partial;
    for (int i = 0; i < 2; ++i) partial.follow(path, lines);
    EXPECT_EQ(partial.log_partial.size(), 65536u);
    // A missing file is tolerated; this call only has to return without throwing.
    follow.follow(dir.path() / "missing", lines);
}

// The handler records each attempt and never replies, so every subscribe ends with the target
// closing early. Gaps of at least 0.5, 1 and 2 seconds, each less 50 ms of slack, show the
// back-off doubling.
TEST(Workers, SubscriptionBackOffGrowsAndResets) {
    std::vector<std::chrono::steady_clock::time_point> attempts;
    std::mutex mutex;
    karv::testing::ScriptedNode node([&](const json&, karv::testing::NodeConnection&) {
        std::lock_guard lock(mutex);
        attempts.push_back(std::chrono::steady_clock::now());
    });
    Shared shared;
    {
        // The jthread's destructor at the end of the block requests stop and joins, so shared is
        // read only after the thread has finished.
        std::jthread thread([&](std::stop_token stop) { subscription_thread(stop, Target{"127.0.0.1", node.port(), 2000ms}, shared); });
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mutex);
                if (attempts.size() >= 4) break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    std::lock_guard lock(mutex);
    ASSERT_GE(attempts.size(), 4u);
    auto gap = [&](std::size_t i) { return attempts[i] - attempts[i - 1]; };
    EXPECT_GE(gap(1), 450ms);
    EXPECT_GE(gap(2), 950ms);
    EXPECT_GE(gap(3), 1950ms);
    EXPECT_FALSE(shared.connected);
    EXPECT_EQ(shared.error, "Target closed the connection before a complete reply");
}

// Polls `done` until it holds or five seconds have passed.
template <typename Done>
bool within5s(Done done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    // done is checked once more after the loop, so a condition met right at the deadline still
    // counts.
    return done();
}

TEST(Workers, HealthThreadRefreshesTheConfigurationWhenTheRevisionMoves) {
    std::atomic<int> configs{0};
    karv::testing::ScriptedNode node(karv::testing::standardHandler(
        [&](const std::string& method, const json&) {
            if (method == "get_config") ++configs;
            return json{{"rev", 1}};
        },
        {"get_config"}));
    Shared shared;
    const auto health = [](Shared& s) {
        std::lock_guard lock(s.mutex);
        return s.health;
    };
    {
        std::jthread thread([&](std::stop_token stop) {
            health_thread(stop, Target{"127.0.0.1", node.port(), 2000ms}, 0.06, shared);
        });
        ASSERT_TRUE(within5s([&] { return configs.load() == 1 && !health(shared).empty(); }));
        // The node does not offer health, so the thread records not provided by target.
        EXPECT_EQ(health(shared), json({{"status", "not provided by target"}}));
        // Several health rounds at the same revision read the configuration no more.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(configs.load(), 1);
        {
            std::lock_guard lock(shared.mutex);
            // Moving the snapshot to rev 2 must make the thread read the configuration a second
            // time.
            shared.snapshot = json{{"rev", 2}};
        }
        EXPECT_TRUE(within5s([&] { return configs.load() == 2; }));
    }
    // Once the node has stopped, a fresh thread with its own Shared must store an error in health;
    // it is then stopped and joined explicitly.
    node.stop();
    Shared down;
    std::jthread thread([&](std::stop_token stop) { health_thread(stop, Target{"127.0.0.1", node.port(), 500ms}, 0.05, down); });
    EXPECT_TRUE(within5s([&] { return health(down).contains("error"); })) << health(down);
    thread.request_stop();
    thread.join();
}

TEST(Workers, LauncherRunsOneActionAtATime) {
    std::future<Action> pending;
    std::string error = "old", status;
    std::atomic<bool> release{false};
    // launch shows Working... and clears the previous error as the action starts. A second launch
    // while this future is pending never runs its action, and the first result still arrives once
    // it is released.
    launch(pending, error, status, [&] {
        while (!release) std::this_thread::sleep_for(5ms);
        return Action{"services", "first", json()};
    });
    EXPECT_EQ(status, "Working...");
    EXPECT_EQ(error, "");
    bool second = false;
    launch(pending, error, status, [&] {
        second = true;
        return Action{};
    });
    release = true;
    EXPECT_EQ(pending.get().message, "first");
    EXPECT_FALSE(second);
}

TEST(Workers, ActionsAgainstAScriptedNode) {
    karv::testing::ScriptedNode node(karv::testing::standardHandler(
        [](const std::string& method, const json&) {
            // An empty interface list makes enabling externalCan fail with No CAN interfaces
            // available; disabling it needs no interface.
            if (method == "list_can_interfaces") return json::array();
            return json{{"rev", 4}};
        },
        {"list_can_interfaces", "get_config", "apply_ops", "set_ecu_enabled", "status_light"}));
    const Target target{"127.0.0.1", node.port(), 2000ms};
    EXPECT_EQ(karv::testing::failureOf([&] { toggle_service_action(target, "externalCan", true); }),
              "No CAN interfaces available");
    const Action disabled = toggle_service_action(target, "externalCan", false);
    EXPECT_EQ(disabled.message, "External CAN disabled");
    // id is used over name as the interface, and canFd false is added when the interface does not
    // claim CAN-FD. With supportsCanFd true the patch leaves canFd out. An empty id counts as no
    // name.
    const Action can = enable_external_can_action(target, json{{"id", "can0"}, {"name", "Adapter"}});
    EXPECT_EQ(can.kind, "services");
    EXPECT_EQ(can.message, "External CAN enabled on can0 rev=4");
    EXPECT_EQ(json::parse(node.lines().back())["params"]["ops"][1]["patch"],
              json({{"enabled", true}, {"interface", "can0"}, {"canFd", false}}));
    enable_external_can_action(target, json{{"name", "fd0"}, {"supportsCanFd", true}});
    EXPECT_EQ(json::parse(node.lines().back())["params"]["ops"][1]["patch"], json({{"enabled", true}, {"interface", "fd0"}}));
    EXPECT_EQ(karv::testing::failureOf([&] { enable_external_can_action(target, json{{"id", ""}}); }),
              "CAN interface has no name");
    // An ECU row without an enabled field is switched to enabled true, and its protocol is sent
    // along with it.
    const Action ecu = toggle_ecu_action(target, json{{"name", "Engine"}, {"protocol", "UDS"}});
    EXPECT_EQ(ecu.message, "ECU state changed: Engine");
    EXPECT_EQ(json::parse(node.lines().back())["params"], json({{"ecu", "Engine"}, {"enabled", true}, {"protocol", "UDS"}}));
}

}  // namespace
}  // namespace kctl
