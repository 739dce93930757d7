// The terminal UI as a user sees it: kctl runs in a private tmux server
// (100x24, TERM=screen); keys go in with send-keys, the screen comes back
// with capture-pane and the exit status through "; echo rc=$?".

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "tests/kctl/KarvNode.h"
#include "tests/kctl/ScriptedNode.h"
#include "tests/kctl/Support.h"

namespace karv::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Wraps s in single quotes for the shell, turning each embedded quote into '\'' (close, escaped
// quote, reopen). For example, it's becomes 'it'\''s', so the whole text reaches the shell as one
// word.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Owns one tmux server reached through a socket in its own TempDir, so tests never touch another
// server. The constructor starts the session, run sends any other tmux command, and the destructor
// kills the server.
class Tmux {
public:
    explicit Tmux(const std::string& command, int width = 100, int height = 24) {
        // Must be set before the first run call, because every tmux command names this socket with
        // -S.
        socket_ = (dir_.path() / "tmux.sock").string();
        // The pane runs the command, prints rc= with its exit status, then sleeps 60 seconds. That
        // keeps the pane and its final screen available to capture-pane after kctl exits. The
        // whole line is quoted once so tmux gets it as a single shell command.
        run("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " " +
            quote("env TERM=screen LANG=C.UTF-8 " + command + "; echo rc=$?; sleep 60"));
    }
    // Killing the server also ends the sleep left running in the pane.
    ~Tmux() { run("kill-server"); }

    // Runs tmux on the private socket with -f /dev/null, so no configuration file applies. args
    // are appended unquoted and split into words by the shell, stderr is merged into the returned
    // text, and a failed popen yields an empty string.
    std::string run(const std::string& args) {
        std::string out;
        const std::string command = "tmux -S " + quote(socket_) + " -f /dev/null " + args + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
        if (pipe) pclose(pipe);
        return out;
    }
    // -p prints the pane's visible rows to stdout, one line per row, and run returns them.
    std::string screen() { return run("capture-pane -p -t 0"); }
    // The string goes through the shell unquoted, so "p o l" sends three keys, and words such as
    // Space, Enter or Escape are tmux key names rather than text.
    void keys(const std::string& keys) { run("send-keys -t 0 " + keys); }
    // Waits until the screen shows the text.
    bool waitFor(const std::string& text, double seconds = 20.0) {
        return waitUntil([&](const std::string& shown) { return shown.find(text) != std::string::npos; }, seconds);
    }
    // Waits until the screen no longer shows the text, as after a redraw.
    bool waitForGone(const std::string& text, double seconds = 20.0) {
        return waitUntil([&](const std::string& shown) { return shown.find(text) == std::string::npos; }, seconds);
    }

private:
    // Polls the captured screen every 100 ms until done accepts it or the deadline passes; false
    // means no capture taken in time matched.
    template <class Done>
    bool waitUntil(Done done, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done(screen())) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    TempDir dir_;
    std::string socket_;
};

// tmux -V exits 0 only when tmux can be run; every test skips otherwise.
bool tmuxAvailable() { return std::system("tmux -V > /dev/null 2>&1") == 0; }

// A status with the nine capability rows (every service available), as a node
// without a snapshot of its own reports it.
json statusResult(const json& extraServices = json::object()) {
    // One available entry per capability row; the screens are checked for rows such as Internal
    // Bus and ENET Service Broker.
    json capabilities = json::object();
    for (const char* key : {"canBus", "externalCan", "externalKLine", "logger", "nodalink", "hsfz", "doip", "elm327",
                            "enetServiceBroker"})
        capabilities[key] = {{"available", true}};
    // rev 3 matches the revision in the health and config replies, and canBus is the only service
    // set in the options.
    json status = {{"rev", 3}, {"service_capabilities", capabilities},
                   {"options", {{"services", {{"canBus", true}}}}}, {"can_interfaces_revision", 1}};
    // Without extraServices the status carries no snapshot. A non-empty array becomes
    // snapshot.services, which the malformed-counter test uses to deliver a bad bus_health.
    if (!extraServices.empty()) status["snapshot"] = {{"services", extraServices}};
    return status;
}

// Fake kctl target: a ScriptedNode whose handler answers from status. status is declared before
// node, so it exists before the node can run the handler that reads it.
struct UiNode {
    json status = statusResult();
    ScriptedNode node;
    explicit UiNode(int port = 0, json s = statusResult())
        : status(std::move(s)), node([this](const json& request, NodeConnection& c) { answer(request, c); }, port) {}

    // Routes each request by method; methods not named fall through to the last branch.
    void answer(const json& request, NodeConnection& c) {
        const std::string method = request["method"];
        const json id = request["id"];
        if (method == "hello") {
            c.reply(id, helloResult({"subscribe", "status_light", "get_config", "apply_ops", "list_can_interfaces",
                                     "apply_bundle", "health"}));
        } else if (method == "subscribe") {
            // The subscription answer is written by hand with the fixed id kctl-subscribe and a
            // newline. The connection is then held rather than finished, so the stream stays up.
            c.send(json{{"id", "kctl-subscribe"}, {"ok", true}, {"result", status}}.dump() + "\n");
            c.hold();
        } else if (method == "status_light") {
            c.reply(id, status);
        } else if (method == "health") {
            // Produces the screen line Runtime: running | Revision 3.
            c.reply(id, {{"runtime", {{"running", true}, {"rev", 3}, {"participants", 2}, {"trace_entries", 0}}}});
        } else if (method == "get_config") {
            // A config with no vehicle bundle, shown as Remote config: No vehicle bundle loaded.
            c.reply(id, {{"rev", 3}, {"config", {{"options", {{"services", {{"canBus", true}}}}}}}});
        } else if (method == "list_can_interfaces") {
            // Two classic interfaces, so the chooser lists can0 and can1 without CAN-FD.
            c.reply(id, json::parse(R"([{"name":"can0","state":"available","capabilities":{"canFd":false}},
                                        {"name":"can1","state":"available","capabilities":{"canFd":false}}])"));
        } else {
            // apply_ops, apply_bundle and anything else get rev 4, which is why results on screen
            // end in rev=4.
            c.reply(id, {{"rev", 4}, {"effects", json::array()}});
        }
    }
};

// Builds the kctl tui command line for a port; more is appended after tui, so its options go to
// the tui command.
std::string kctlAt(int port, const std::string& more = "") {
    return std::string(KCTL_PROGRAM) + " --port " + std::to_string(port) + " tui " + more;
}

TEST(TerminalUi, ServiceRowsAndQuit) {
    if (!tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
    UiNode n;
    Tmux tmux(kctlAt(n.node.port()));
    // The header reads kctl host:port followed by the stream state.
    ASSERT_TRUE(tmux.waitFor("kctl 127.0.0.1:" + std::to_string(n.node.port()) + " stream:up")) << tmux.screen();
    ASSERT_TRUE(tmux.waitFor("Runtime: running | Revision 3")) << tmux.screen();
    // The configuration is asked for after the health, so it may show a pass later.
    ASSERT_TRUE(tmux.waitFor("Remote config: No vehicle bundle loaded")) << tmux.screen();
    const std::string screen = tmux.screen();
    EXPECT_NE(screen.find("> Internal Bus"), std::string::npos) << screen;
    EXPECT_NE(screen.find("ENET Service Broker"), std::string::npos) << screen;
    tmux.keys("q");
    EXPECT_TRUE(tmux.waitFor("rc=0")) << tmux.screen();
}

TEST(TerminalUi, CanChooserPatchesTheChosenInterface) {
    if (!tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
    UiNode n;
    Tmux tmux(kctlAt(n.node.port()));
    ASSERT_TRUE(tmux.waitFor("stream:up")) << tmux.screen();
    // j moves the selection down from the first service row, and Space on that row opens the
    // interface chooser.
    tmux.keys("j");
    tmux.keys("Space");
    ASSERT_TRUE(tmux.waitFor("Choose external CAN interface")) << tmux.screen();
    ASSERT_TRUE(tmux.waitFor("can1 [Classic CAN] available")) << tmux.screen();
    // The first chooser of a run also refreshes the list once.
    ASSERT_TRUE(tmux.waitFor("CAN interfaces updated")) << tmux.screen();
    tmux.keys("Escape");
    ASSERT_TRUE(tmux.waitFor("Canceled; configuration unchanged")) << tmux.screen();
    tmux.keys("Space");
    // The chooser's second opening in the run titles itself Select rather than Choose.
    ASSERT_TRUE(tmux.waitFor("Select external CAN interface")) << tmux.screen();
    tmux.keys("j");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.waitFor("External CAN enabled on can1 rev=4")) << tmux.screen();
    json patch;
    // Keeps the ops of the last apply_ops request the node received, which is the one Enter
    // caused.
    for (const std::string& line : n.node.lines()) {
        const json request = json::parse(line);
        if (request["method"] == "apply_ops") patch = request["params"]["ops"];
    }
    // can1 reports no CAN-FD, so the patch carries canFd false next to the interface, and canBus
    // is enabled first.
    EXPECT_EQ(patch, json::parse(R"([{"enabled":true,"kind":"service.set_enabled","service":"canBus"},
        {"kind":"service.patch","patch":{"canFd":false,"enabled":true,"interface":"can1"},"service":"externalCan"}])"));
    tmux.keys("q");
    EXPECT_TRUE(tmux.waitFor("rc=0")) << tmux.screen();
}

TEST(TerminalUi, ConnectsOnceTheNodeStarts) {
    if (!tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
    int port = 0;
    {
        // The probe only reserves a free port; it is destroyed at the end of the block, so kctl
        // starts with nothing listening there.
        ScriptedNode probe([](const json&, NodeConnection&) {});
        port = probe.port();
    }
    Tmux tmux(kctlAt(port));
    ASSERT_TRUE(tmux.waitFor("[DISCONNECTED - stale snapshot]")) << tmux.screen();
    // The header reads disconnected from the start; the reason shows once the
    // first connection attempt has failed.
    EXPECT_TRUE(tmux.waitFor("Couldn't connect to server")) << tmux.screen();
    const std::string screen = tmux.screen();
    // Both lists show their empty-state text while no snapshot has arrived.
    EXPECT_NE(screen.find("No service snapshot. Load a vehicle first."), std::string::npos) << screen;
    EXPECT_NE(screen.find("No ECU snapshot. Load a vehicle first."), std::string::npos) << screen;
    // A node started later on the same port must be picked up without restarting kctl.
    UiNode n(port);
    ASSERT_TRUE(n.node.listening());
    EXPECT_TRUE(tmux.waitFor("stream:up")) << tmux.screen();
    tmux.keys("q");
    EXPECT_TRUE(tmux.waitFor("rc=0")) << tmux.screen();
}

TEST(TerminalUi, MalformedHealthCounterEndsTheUiWithItsMessage) {
    if (!tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
    // The snapshot's externalCan row has error_frames -1, which kctl refuses; the UI ends with
    // status 1 and leaves its message on the screen.
    UiNode n(0, statusResult(json::parse(R"([{"key":"externalCan","state":"running","bus_health":{"error_frames":-1}}])")));
    Tmux tmux(kctlAt(n.node.port()));
    ASSERT_TRUE(tmux.waitFor("rc=1")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("kctl: Invalid CAN bus health counter"), std::string::npos) << tmux.screen();
}

TEST(TerminalUi, LogPaneVehiclesAndLoad) {
    if (!tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    // Two specs share one ECU file, so only their names tell them apart in the filter.
    dir.write("specs/golf.json", R"({"name":"Golf","ecus":[{"path":"ecus/e.json"}]})");
    dir.write("specs/polo.json", R"({"name":"Polo","ecus":[{"path":"ecus/e.json"}]})");
    dir.write("specs/ecus/e.json", R"({"kind":"uds","name":"Engine"})");
    // Six log lines; a 24-row screen has room for four under the pane header, so l3 to l6 show and
    // l2 does not.
    const auto log = dir.write("server.log", "l1\nl2\nl3\nl4\nl5\nl6\n");
    UiNode n;
    Tmux tmux(kctlAt(n.node.port(), "--vehicle-dir " + (dir.path() / "specs").string() + " --log-file " + log.string()));
    ASSERT_TRUE(tmux.waitFor("Server log: " + log.string())) << tmux.screen();
    ASSERT_TRUE(tmux.waitFor("stream:up")) << tmux.screen();
    std::string screen = tmux.screen();
    EXPECT_EQ(screen.find("l2\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("l3\nl4\nl5\nl6"), std::string::npos) << screen;
    // At 15 rows the log pane no longer fits; the later resize restores 24 rows before the catalog
    // is opened.
    tmux.run("resize-window -t 0 -y 15");
    EXPECT_TRUE(tmux.waitFor("stream:up"));
    // Too short a window leaves the log pane out.
    EXPECT_TRUE(tmux.waitForGone("Server log:")) << tmux.screen();
    tmux.run("resize-window -t 0 -y 24");
    tmux.keys("v");
    ASSERT_TRUE(tmux.waitFor("Vehicle catalog")) << tmux.screen();
    // Typed as three keys. The filter drops Golf, so Enter loads polo.json and the node answers
    // rev 4.
    tmux.keys("p o l");
    ASSERT_TRUE(tmux.waitFor("filter: pol")) << tmux.screen();
    screen = tmux.screen();
    EXPECT_EQ(screen.find("Golf"), std::string::npos) << screen;
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.waitFor("Last vehicle: Loaded polo.json rev=4")) << tmux.screen();
    tmux.keys("q");
    EXPECT_TRUE(tmux.waitFor("rc=0")) << tmux.screen();
}

#ifdef KARV_PROGRAM
// Same flows against a real node, built only when KARV_PROGRAM is defined. The node's own log
// feeds the pane and the examples directory under KARV_SOURCE_DIR feeds the catalog.
TEST(TerminalUi, AgainstKarv) {
    if (!tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
    KarvNode node;
    ASSERT_NE(node.port(), 0) << read_all(node.log());
    const std::string examples = std::string(KARV_SOURCE_DIR) + "/examples";
    Tmux tmux(kctlAt(node.port(), "--vehicle-dir " + examples + " --log-file " + node.log().string()));
    ASSERT_TRUE(tmux.waitFor("kctl 127.0.0.1:" + std::to_string(node.port()) + " stream:up")) << tmux.screen();
    ASSERT_TRUE(tmux.waitFor("Internal Bus")) << tmux.screen();
    EXPECT_TRUE(tmux.waitFor("Server log: " + node.log().string())) << tmux.screen();
    EXPECT_TRUE(tmux.waitFor("control TCP listening")) << tmux.screen();
    // R drops and reopens the subscription; stream:up must return afterwards.
    tmux.keys("R");
    EXPECT_TRUE(tmux.waitFor("Reconnecting subscription")) << tmux.screen();
    ASSERT_TRUE(tmux.waitFor("stream:up")) << tmux.screen();
    // The internal bus is the first row and binds no port.
    tmux.keys("Space");
    // The real node's first row may start in either state, so either result counts; the loop polls
    // up to 200 times, 100 ms apart.
    bool toggled = false;
    for (int i = 0; i < 200 && !toggled; ++i) {
        const std::string screen = tmux.screen();
        toggled = screen.find("Internal Bus enabled") != std::string::npos ||
                  screen.find("Internal Bus disabled") != std::string::npos;
        if (!toggled) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(toggled) << tmux.screen();
    tmux.keys("v");
    ASSERT_TRUE(tmux.waitFor("Vehicle catalog")) << tmux.screen();
    tmux.keys("h a t c h");
    ASSERT_TRUE(tmux.waitFor("filter: hatch")) << tmux.screen();
    ASSERT_TRUE(tmux.waitFor("Karvelo demo hatchback")) << tmux.screen();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.waitFor("Last vehicle: Loaded demo-vehicle/vehicle.json rev=")) << tmux.screen();
    // After the load, the ECU window shows row 1 to 1 of 3 entries.
    ASSERT_TRUE(tmux.waitFor("ECUs [1-1/3]")) << tmux.screen();
    tmux.run("resize-window -t 0 -y 15");
    EXPECT_TRUE(tmux.waitForGone("Server log:")) << tmux.screen();
    tmux.keys("q");
    EXPECT_TRUE(tmux.waitFor("rc=0")) << tmux.screen();
}
#endif

}  // namespace
}  // namespace karv::testing
