/*
 * Runs the CLI as a separate process through kctl() and checks its exit status, standard output
 * and standard error. Most tests talk to a ScriptedNode on a local port: Node wraps one that
 * answers through nodeAnswer via standardHandler and advertises kAll, and its run() puts --host
 * and --port in front of the arguments. Afterwards node.lines() gives the exact JSON request lines
 * the CLI sent, so the tests check wire traffic as well as printed output. Other tests use
 * closedPort(), an unreachable host, or no node at all, to show which commands fail or succeed
 * without any connection.
 */
#include <gtest/gtest.h>

#include "tests/kctl/Program.h"
#include "tests/kctl/ScriptedNode.h"
#include "tests/kctl/Support.h"

namespace karv::testing {
namespace {

using nlohmann::json;

// Starts a node to get a port the system assigned, then stops it, so later connections to that
// port are refused.
int closedPort() {
    ScriptedNode node([](const json&, NodeConnection&) {});
    const int port = node.port();
    node.stop();
    return port;
}

// A node with a loaded vehicle at revision 7.
json nodeAnswer(const std::string& method, const json& params) {
    // The config carries options and an empty bundle; get, enable and load read base_rev 7 and
    // these options from it.
    if (method == "get_config")
        return json::parse(R"({"rev":7,"config":{"options":{"bus":{"bitrate":500000},"services":{"doip":{"enabled":true}}},
                               "bundle":{}}})");
    // The second ECU has only request_id 1793 and a string "on" for enabled, which the ecus table
    // prints as 0x701 with "-" columns.
    if (method == "status_light")
        return json::parse(R"({"snapshot":{"services":[
            {"key":"canBus","available":true,"enabled":true,"state":"running"},
            {"key":"doip","available":true,"enabled":true,"state":"running","listen_port":13400,"clients":1},
            {"key":"hsfz","available":true,"enabled":false,"state":"stopped"}],
            "ecus":[{"name":"Engine","protocol":"UDS","request_id":2016,"reply_id":2024,"enabled":true,"rx_armed":true,
                     "lock_status":"unlocked","handlers":[1,2,3]},{"request_id":1793,"enabled":"on"}]}})");
    if (method == "list_can_interfaces")
        return json::parse(R"([{"name":"can0","displayName":"GS-USB","state":"available","detail":"s1",
                                "capabilities":{"canFd":true}},{"name":"pcan"}])");
    // An apply_ops request with empty or missing ops gets an __error object instead of a result.
    if (method == "apply_ops" && params.value("ops", json::array()).empty()) return json{{"__error", {{"code", "E_NOPE"}}}};
    // Every mutating method answers revision 8 with the single effect doip, which is what the
    // "Applied …; rev=8" lines echo.
    if (method == "apply_ops" || method == "set_ecu_enabled" || method == "apply_bundle")
        return json{{"rev", 8}, {"effects", {"doip"}}};
    // Any other method echoes its own name, which the rpc analysis_status check reads back.
    return json{{"method", method}};
}

// The methods the node advertises; a method missing here makes the CLI refuse it before sending.
const std::vector<std::string> kAll = {"status_light", "get_config", "apply_ops", "set_ecu_enabled", "apply_bundle",
                                       "list_can_interfaces", "analysis_status"};

struct Node {
    ScriptedNode node{standardHandler(nodeAnswer, kAll)};
    std::vector<std::string> at() { return {"--host", "127.0.0.1", "--port", std::to_string(node.port())}; }
    // The node's --host and --port come first, so the subcommand and its options follow them as
    // usual.
    ProgramRun run(std::vector<std::string> args, const std::vector<std::string>& env = {}, const std::string& input = {}) {
        std::vector<std::string> full = at();
        full.insert(full.end(), args.begin(), args.end());
        return kctl(full, env, input);
    }
};

// None of these cases passes Node's address through run(); those that need a port give --port p
// themselves, and the connection count at the end shows that each outcome is decided locally.
// Parser errors exit with codes above 100, help for an unknown topic exits 2, and the CLI's own
// checks exit 1.
TEST(CommandLine, LocalOutcomesTouchNoNode) {
    Node n;
    const std::string p = std::to_string(n.node.port());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // prefix of standard output
        std::string err;  // text contained in standard error
    };
    // An empty err always matches, because find("") returns 0, and an empty out is a prefix of
    // anything; such fields leave that stream unchecked.
    const std::vector<Case> cases = {
        {{"--version"}, 0, "kctl 1.7.1025\n", ""},
        {{"--port", "70000", "list"}, 105, "", "--port: Value 70000 not in range 1 to 65535"},
        {{"--port", "abc", "list"}, 105, "", "--port"},
        {{"analysis"}, 106, "", "A subcommand is required"},
        {{"analyze", "--interface", "can0", "--deep", "--depth", "basic"}, 108, "", "excludes"},
        {{"list", "extra"}, 109, "", "extra"},
        {{"help", "nosuch"}, 2, "", "nosuch not found\n"},
        {{"help", "load"}, 0, "Load a vehicle and referenced ECU files", ""},
        {{"help"}, 0, "Examples:\n  kctl --host localhost list", ""},
        {{"--port", p, "analyze"}, 1, "", "kctl: CAN analysis requires --interface\n"},
        {{"--port", p, "analyze", "--interface", "can0", "--route", "0x7E0"}, 1, "",
         "kctl: Use --route REQUEST:REPLY, for example 0x7E0:0x7E8\n"},
        {{"--port", p, "analyze", "--transport", "hsfz", "--can-fd"}, 1, "",
         "kctl: Use --target for DoIP/HSFZ; --interface, --route and --can-fd are CAN options\n"},
        {{"--port", p, "analyze", "--interface", "can0", "--vehicle-port", "13400"}, 1, "",
         "kctl: Ethernet interface, vehicle host, port, targets, functional address and functional sweep require "
         "--transport doip or hsfz\n"},
        {{"--port", p, "analyze", "--interface", "can0", "--max-parallel-ecus", "17"}, 1, "",
         "kctl: --max-parallel-ecus is at most 16 on CAN\n"},
        {{"--port", p, "analyze", "--interface", "can0", "--report", "-"}, 1, "", "kctl: Use a separate file for --report\n"},
        {{"--port", p, "analyze", "--interface", "can0", "-o", "x.json", "--report", "x.json"}, 1, "",
         "kctl: Use a separate file for --report\n"},
        {{"--port", p, "enable-ecu", "Engine", "--request-id", "0x20000000"}, 1, "", "kctl: Invalid CAN request ID\n"},
        {{"--port", p, "enable-ecu", "Engine", "--request-id", "-1"}, 1, "", "kctl: Invalid CAN request ID\n"},
        {{"--port", p, "enable-ecu", "Engine", "--request-id", "12abc"}, 1, "", "kctl: Invalid CAN request ID\n"},
        {{"--port", p, "rpc", "get_config", "--params", "[1]"}, 1, "", "kctl: RPC params must be an object\n"},
        {{"--port", p, "patch", "doip", "[1]"}, 1, "", "kctl: Patch must be a JSON object\n"},
        {{"--port", p, "--timeout", "nan", "list"}, 1, "", "kctl: Timeout and health interval must be finite\n"},
        {{"--port", p, "--timeout", "0.0005", "list"}, 105, "", "--timeout"},
        {{"--port", p, "load", "/nonexistent/v.json"}, 1, "", "kctl: Cannot read /nonexistent/v.json\n"},
        {{"--port", p, "service-options"}, 0, "CAN (externalCan) enable: interface\n", ""},
        {{"--port", p, "service-options", "--json"}, 0, "[\n  {\n    \"apply\": {", ""},
        {{"--port", p, "tui"}, 1, "", "kctl: The TUI needs an interactive terminal\n"},
        {{}, 0, "Examples:\n", ""},
        {{"--no-input"}, 0, "Examples:\n", ""},
    };
    for (const Case& c : cases) {
        const ProgramRun r = kctl(c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << line;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\n" << r.err;
    }
    // The node never saw a connection, although several cases named its port.
    EXPECT_EQ(n.node.connections(), 0);
}

TEST(CommandLine, EnvironmentFallbacksAndUnreachableNodes) {
    const int port = closedPort();
    const std::string p = std::to_string(port);
    ProgramRun r = kctl({"--port", p, "list"});
    EXPECT_EQ(r.status, 1);
    // The connection error names the host and port that were tried, followed by the transport's
    // message.
    EXPECT_EQ(r.err, "kctl: Cannot connect to 127.0.0.1:" + p + ": Couldn't connect to server\n");
    // A value the validator refuses is ignored, and its presence still prevents discovery.
    for (const std::string value : {"abc", "70000", ""}) {
        // With --host given and an unusable port variable, the default port 29190 is used.
        r = kctl({"--host", "127.0.0.9", "list"}, {"KARV_CONTROL_PORT=" + value});
        EXPECT_EQ(r.err, "kctl: Cannot connect to 127.0.0.9:29190: Couldn't connect to server\n") << value;
        r = kctl({"list"}, {"KARV_CONTROL_HOST=127.0.0.9", "KARV_CONTROL_PORT=" + value});
        EXPECT_EQ(r.err, "kctl: Cannot connect to 127.0.0.9:29190: Couldn't connect to server\n") << value;
    }
    // A valid port from the environment is taken as given.
    r = kctl({"list"}, {"KARV_CONTROL_HOST=127.0.0.9", "KARV_CONTROL_PORT=" + p});
    EXPECT_EQ(r.err, "kctl: Cannot connect to 127.0.0.9:" + p + ": Couldn't connect to server\n");
    // With nothing named, discovery runs (and finds no DNS-SD service here).
    r = kctl({"--timeout", "1", "list"});
    // Only the "kctl: " prefix is checked, since the discovery failure text is not fixed.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kctl: "), std::string::npos);
}

// Enable sends exactly three lines, hello, get_config and apply_ops, with ids counting up from 1
// on the one connection.
TEST(CommandLine, EnableSendsHelloGetConfigAndOneApplyOps) {
    Node n;
    ProgramRun r = n.run({"enable", "doip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Applied enable; rev=8\neffects: [\"doip\"]\n");
    const auto lines = n.node.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"id":1,"method":"hello","params":{}})");
    EXPECT_EQ(lines[1], R"({"id":2,"method":"get_config","params":{}})");
    // base_rev 7 comes from get_config; enabling doip also enables canBus, listed before doip, and
    // each op's keys appear in sorted order.
    EXPECT_EQ(lines[2],
              R"({"id":3,"method":"apply_ops","params":{"base_rev":7,"dry_run":false,"ops":[{"enabled":true,"kind":"service.set_enabled","service":"canBus"},{"enabled":true,"kind":"service.set_enabled","service":"doip"}]}})");
    // A dry run still sends apply_ops, with dry_run set, and prints "Would apply"; two services
    // give four ops.
    r = n.run({"enable", "doip", "hsfz", "--dry-run"});
    EXPECT_EQ(r.out, "Would apply enable; rev=8\neffects: [\"doip\"]\n");
    EXPECT_EQ(json::parse(n.node.lines().back())["params"]["ops"].size(), 4u);
    // With --json the raw result is printed; disabling canBus first disables doip, the one service
    // the config lists, and then the bus itself.
    r = n.run({"--json", "disable", "canBus"});
    EXPECT_EQ(json::parse(r.out), json({{"rev", 8}, {"effects", {"doip"}}}));
    const json ops = json::parse(n.node.lines().back())["params"]["ops"];
    EXPECT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0]["service"], "doip");
    EXPECT_EQ(ops[1]["service"], "canBus");
}

// This node advertises only get_config and apply_ops and rejects every apply_ops.
TEST(CommandLine, RefusalsAndMissingMethods) {
    ScriptedNode refusing(standardHandler(
        [](const std::string& method, const json&) {
            if (method == "apply_ops") return json{{"__error", {{"code", "E_REV_MISMATCH"}, {"message", "stale"}}}};
            return json{{"rev", 7}};
        },
        {"get_config", "apply_ops"}));
    const std::string p = std::to_string(refusing.port());
    ProgramRun r = kctl({"--port", p, "enable", "doip"});
    EXPECT_EQ(r.status, 1);
    // The rejection prints the error object compactly and exits 1.
    EXPECT_EQ(r.err, "kctl: Control API rejected apply_ops: {\"code\":\"E_REV_MISMATCH\",\"message\":\"stale\"}\n");
    r = kctl({"--port", p, "health"});
    // health is not advertised, so the CLI refuses it before sending anything.
    EXPECT_EQ(r.err, "kctl: Target does not support health\n");
}

// Every run() is a new process on a new connection, so request ids restart at 1 with hello each
// time.
TEST(CommandLine, TablesAndPrintedResults) {
    Node n;
    ProgramRun r = n.run({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string header, bus, doip, hsfz;
    std::getline(lines, header);
    std::getline(lines, bus);
    std::getline(lines, doip);
    std::getline(lines, hsfz);
    EXPECT_EQ(header, "service               available enabled state       detail");
    // Service keys are shown under display names, and the detail column lists key=value pairs,
    // each followed by a space.
    EXPECT_EQ(doip, "DoIP                  true      true    running     listen_port=13400 clients=1 ");
    EXPECT_EQ(hsfz, "HSFZ                  true      false   stopped     ");
    r = n.run({"ecus"});
    // Ids are printed in hex as request->reply, and an ECU with no name is named by its hex
    // request id; the string "on" is not taken as enabled, a missing reply id shows "-", and
    // handlers=3 counts the array.
    EXPECT_EQ(r.out,
              "ecu                     enabled rx    tx    detail\n"
              "Engine                  yes     yes   -     UDS 0x7E0->0x7E8 lock=unlocked handlers=3\n"
              "0x701                   -       -     -      0x701->-\n");
    r = n.run({"--json", "ecus"});
    EXPECT_EQ(json::parse(r.out).size(), 2u);
    r = n.run({"can-interfaces"});
    // canFd true gives [CAN-FD]; without a displayName the name is repeated, without capabilities
    // it reads Classic CAN, and a missing state and detail leave blanks.
    EXPECT_EQ(r.out, "can0: GS-USB [CAN-FD] available s1\npcan: pcan [Classic CAN]  \n");
    r = n.run({"get"});
    // get keeps rev and options.services and leaves out bus and the bundle.
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"rev":7,"services":{"doip":{"enabled":true}}})"));
    const std::size_t before = n.node.lines().size();
    r = n.run({"rpc", "hello"});
    EXPECT_EQ(json::parse(r.out)["apiVersion"], 6);
    // rpc hello adds exactly one line, so the CLI sends hello only once and prints that result.
    EXPECT_EQ(n.node.lines().size(), before + 1);
    // "--params -" reads the params object from standard input; id 2 follows the hello on this
    // fresh connection.
    r = n.run({"rpc", "analysis_status", "--params", "-"}, {}, R"({"runId":4})");
    EXPECT_EQ(json::parse(r.out), json({{"method", "analysis_status"}}));
    EXPECT_EQ(n.node.lines().back(), R"({"id":2,"method":"analysis_status","params":{"runId":4}})");
    r = n.run({"enable-ecu", "Engine", "--request-id", "010", "--protocol", "uds"});
    EXPECT_EQ(r.out, "Applied enable-ecu; rev=8\neffects: [\"doip\"]\n");
    // The request id "010" is read with a leading zero as octal, giving 8, and 0x7E0 below gives
    // 2016.
    EXPECT_EQ(json::parse(n.node.lines().back())["params"],
              json({{"ecu", "Engine"}, {"enabled", true}, {"protocol", "uds"}, {"request_id", 8}}));
    r = n.run({"disable-ecu", "Engine", "--request-id", "0x7E0"});
    EXPECT_EQ(json::parse(n.node.lines().back())["params"]["request_id"], 2016);
    EXPECT_EQ(json::parse(n.node.lines().back())["params"]["enabled"], false);
}

TEST(CommandLine, LoadSendsTheBundleWithTheNodesOptions) {
    TempDir dir;
    dir.write("ecus/e.json", R"({"kind":"uds","name":"Engine"})");
    dir.write("v.json", R"({"name":"V","ecus":[{"path":"./ecus//e.json"}]})");
    Node n;
    const ProgramRun r = n.run({"load", (dir.path() / "v.json").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Applied load; rev=8\neffects: [\"doip\"]\n");
    const json params = json::parse(n.node.lines().back())["params"];
    // The options in the bundle request are the node's own from get_config.
    EXPECT_EQ(params["options"], json::parse(R"({"bus":{"bitrate":500000},"services":{"doip":{"enabled":true}}})"));
    // "./ecus//e.json" is normalised to ecus/e.json both in the file list and inside the vehicle
    // JSON that is sent.
    EXPECT_EQ(params["bundle"]["ecu_files"][0]["name"], "ecus/e.json");
    EXPECT_EQ(json::parse(params["bundle"]["vehicle_json"].get<std::string>())["ecus"][0]["path"], "ecus/e.json");
}

// The missing ECU path is resolved against the vehicle file's directory, and the message names its
// weakly_canonical form; the port is closed, so reading fails before any connection is needed.
TEST(CommandLine, LoadNamesAMissingEcuFileWhereverItRuns) {
    TempDir dir;
    dir.write("bad/nodir.json", R"({"name":"V","ecus":[{"path":"nosuchdir/x.json"}]})");
    const std::string missing =
        "kctl: Cannot read " + std::filesystem::weakly_canonical(dir.path() / "bad/nosuchdir/x.json").string() + "\n";
    const std::string port = std::to_string(closedPort());
    // In the vehicle's own folder the path has no folder part: the same answer as from above.
    ProgramRun r = kctl({"--port", port, "load", "nodir.json"}, {}, {}, (dir.path() / "bad").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing);
    r = kctl({"--port", port, "load", "bad/nodir.json"}, {}, {}, dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing);
}

TEST(CommandLine, CatalogNeedsNoNode) {
    TempDir dir;
    dir.write("demo.json", R"({"name":"Demo","vin":"V1","ecus":[{"kind":"uds","path":"ecus/e.json"},{"kind":"KWP"}]})");
    dir.write("ecus/e.json", R"({"kind":"uds","name":"Engine","uds":{"vin":"ABC"}})");
    // The unreachable host does not matter, since catalog never connects.
    ProgramRun r = kctl({"--host", "127.0.0.9", "catalog", "--vehicle-dir", dir.path().string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[vehicle] .  Demo [kwp+uds V1 2 ECUs] demo.json\n[ecu] ecus  Engine [uds ABC 1 ECUs] ecus/e.json\n");
    // KCTL_VEHICLE_DIR sets the directory when no option is given.
    r = kctl({"catalog", "--json"}, {"KCTL_VEHICLE_DIR=" + dir.path().string()});
    EXPECT_EQ(json::parse(r.out).size(), 2u);
    // vehicle_dir under [other] is not the top-level key, while the cfg2 file sets it at the top
    // level.
    dir.write("cfg/kctl/config.toml", "# kctl\n[other]\nvehicle_dir = \"/nowhere\"\n");
    dir.write("cfg2/kctl/config.toml", "vehicle_dir = \"" + dir.path().string() + "/ecus\"\n");
    // With XDG_CONFIG_HOME at cfg2, only the ecus directory is scanned, so its entry moves to
    // group "." with path e.json.
    r = kctl({"catalog"}, {"XDG_CONFIG_HOME=" + (dir.path() / "cfg2").string()});
    EXPECT_EQ(r.out, "[ecu] .  Engine [uds ABC 1 ECUs] e.json\n");
    // KCTL_CONFIG points at a directory, which yields a malformed-config warning; the default
    // directory under HOME is then used and does not exist.
    r = kctl({"catalog"}, {"KCTL_CONFIG=" + (dir.path() / "cfg").string(), "HOME=" + dir.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("warning: ignoring malformed \"" + (dir.path() / "cfg").string() + "\": "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kctl: Vehicle directory does not exist: " + dir.path().string() + "/.local/share/karvelo/specs"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace karv::testing
