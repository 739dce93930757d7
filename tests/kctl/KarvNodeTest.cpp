// kctl against the real control node: karv --control-port 0 --control-host 127.0.0.1.

#ifdef KARV_PROGRAM

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kctl/client/ControlClient.h"
#include "kctl/client/CanInterfaces.h"
#include "kctl/client/Operations.h"
#include "tests/kctl/KarvNode.h"

namespace karv::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the kctl program against a fresh node and checks each command's exit status and the start
// of its output.
TEST(KarvNode, CommandLineDrivesTheNode) {
    KarvNode node;
    ASSERT_NE(node.port(), 0) << read_all(node.log());
    ProgramRun r = node.kctl({"rpc", "hello"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json hello = json::parse(r.out);
    EXPECT_TRUE(hello["capabilities"]["methods"].is_array());

    r = node.kctl({"get"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Kept so the revision can be shown to grow after the enable below.
    const json before = json::parse(r.out)["rev"];
    ASSERT_TRUE(before.is_number_integer());

    r = node.kctl({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(r.out.rfind("service               available enabled state       detail\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Internal Bus"), std::string::npos) << r.out;

    // The internal bus binds no port, so switching it is safe next to other tests.
    r = node.kctl({"enable", "canBus"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Applied enable; rev=", 0), 0u) << r.out;
    r = node.kctl({"--json", "get"});
    EXPECT_GT(json::parse(r.out)["rev"].get<int64_t>(), before.get<int64_t>());
    r = node.kctl({"disable", "canBus", "--dry-run"});
    // A dry run reports what it would apply; the revision is not compared afterwards.
    EXPECT_EQ(r.out.rfind("Would apply disable; rev=", 0), 0u) << r.out << r.err;

    r = node.kctl({"load", kDemo});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Applied load; rev=", 0), 0u) << r.out;
    r = node.kctl({"ecus"});
    EXPECT_NE(r.out.find("Engine"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Transmission"), std::string::npos) << r.out;
    r = node.kctl({"config"});
    EXPECT_NE(json::parse(r.out)["config"]["bundle"]["vehicle_json"].get<std::string>().find("Karvelo demo hatchback"),
              std::string::npos);

    r = node.kctl({"health"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(json::parse(r.out).contains("runtime")) << r.out;
}

TEST(KarvNode, ClientLibraryAgainstTheNode) {
    // Started with the demo vehicle, then driven through the client library instead of the kctl
    // program.
    KarvNode node(kDemo);
    ASSERT_NE(node.port(), 0) << read_all(node.log());
    client::ControlClient c("127.0.0.1", node.port(), 3000ms);
    c.hello();
    const json config = c.request("get_config", json::object());
    // enable_ops builds the operations from the node's status, and apply_ops sends them against
    // the revision it reads, so the returned rev must exceed the one fetched just before.
    const json applied = client::apply_ops(c, client::enable_ops(c, "canBus", true), false);
    EXPECT_GT(applied["rev"].get<int64_t>(), config["rev"].get<int64_t>());
    std::stop_source stop;
    json first;
    try {
        // The callback keeps the first status and asks to stop; subscribe may end by throwing
        // Interrupted, which is accepted, and first must hold a snapshot either way.
        c.subscribe(stop.get_token(), [&](const json& status) {
            first = status;
            stop.request_stop();
        });
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Interrupted");
    }
    EXPECT_TRUE(first.contains("snapshot")) << first.dump();
}

}  // namespace
}  // namespace karv::testing

#endif
