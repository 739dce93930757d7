/*
 * Drives discover against a SimulatedDnsSd that scripts browse events, resolve answers and address
 * records, with ScriptedNode servers on local ports standing in for control nodes. It also drives
 * choose_endpoint, either with in-memory streams or in a forked child whose input is a
 * pseudo-terminal. discover merges repeated announcements, resolves and probes each one, and drops
 * nodes whose hello reports no methods, such as gamma. Progress lines go to stderr and are
 * captured so their exact text can be checked. The wait mode and the system-library test stop
 * through the shared interrupted flag, which each of them sets back to false so later tests start
 * clean.
 */
#include "kctl/client/Discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "tests/kctl/ScriptedNode.h"
#include "tests/kctl/SimulatedDnsSd.h"
#include "tests/kctl/Support.h"

namespace karv::client {
namespace {

using namespace std::chrono_literals;
using karv::testing::failureOf;
using karv::testing::NodeConnection;
using karv::testing::ScriptedNode;
using karv::testing::SimulatedDnsSd;
using nlohmann::json;

// Built from the standard handler with status_light in its method list; discovery keeps nodes made
// this way.
ScriptedNode compatibleNode() {
    return ScriptedNode(karv::testing::standardHandler([](const std::string&, const json&) { return json::object(); },
                                                       {"status_light"}));
}

// Replies to every request, hello included, with an empty capabilities.methods array, and the
// tests expect discovery to drop such a node.
ScriptedNode emptyMethodsNode() {
    return ScriptedNode([](const json& request, NodeConnection& c) {
        c.reply(request["id"], {{"capabilities", {{"methods", json::array()}}}});
    });
}

TEST(Discovery, AnnouncementsAreMergedProbedAndSorted) {
    ScriptedNode alpha = compatibleNode();
    ScriptedNode beta = compatibleNode();
    ScriptedNode gamma = emptyMethodsNode();
    ScriptedNode delta = compatibleNode();
    SimulatedDnsSd dns;
    // alpha is announced on interfaces 1 and 2 but must yield one endpoint; gone is added and then
    // removed by a record without the add flag, so it is never resolved.
    dns.browses = {{dnssd::kFlagAdd, 1, "alpha"}, {dnssd::kFlagAdd, 2, "alpha"}, {dnssd::kFlagAdd, 1, "beta"},
                   {dnssd::kFlagAdd, 1, "gamma"}, {dnssd::kFlagAdd, 1, "delta"}, {dnssd::kFlagAdd, 1, "gone"},
                   {0, 1, "gone"}};
    dns.resolves["alpha"] = {"alpha.local.", alpha.port(), {"runtime=karvelopp"}, 2};
    // Duplicate TXT keys keep the last value (a=2), a bare key maps to an empty string and b=
    // gives an empty value, as asserted below.
    dns.resolves["beta"] = {"beta.local.", beta.port(), {"a=1", "flag", "a=2", "b="}, 1};
    dns.resolves["gamma"] = {"gamma.local.", gamma.port(), {}, 1};
    // delta has no address records, yet it still appears with its host kept as localhost, last in
    // the list.
    dns.resolves["delta"] = {"localhost", delta.port(), {}, 1};
    dns.addresses["alpha.local."] = {{"fe80::1", 2}, {"127.0.0.1", 2}};
    dns.addresses["beta.local."] = {{"127.0.0.1", 1}, {"127.0.0.0", 1}};
    dns.addresses["gamma.local."] = {{"127.0.0.1", 1}};
    ::testing::internal::CaptureStderr();
    const std::vector<Endpoint> endpoints = discover(false, dns);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Searching for Karvelo control nodes via DNS-SD...\n");
    ASSERT_EQ(endpoints.size(), 3u);
    // Which of alpha and beta comes first depends on their ephemeral ports, so each is picked out
    // by port and the order itself is checked on the next line.
    const Endpoint& first = endpoints[0].port == alpha.port() ? endpoints[0] : endpoints[1];
    const Endpoint& second = endpoints[0].port == alpha.port() ? endpoints[1] : endpoints[0];
    EXPECT_LT(endpoints[0].port, endpoints[1].port);
    EXPECT_EQ(first.name, "alpha._karvelo-control._tcp.local.");
    EXPECT_EQ(first.host, "127.0.0.1");
    EXPECT_EQ(first.txt, json({{"runtime", "karvelopp"}}));
    // The label joins name and host:port with two spaces, then shows the runtime TXT value and the
    // hello apiVersion in brackets.
    EXPECT_EQ(first.label(), "alpha._karvelo-control._tcp.local.  127.0.0.1:" + std::to_string(alpha.port()) +
                                 " [karvelopp api=6]");
    EXPECT_EQ(second.name, "beta._karvelo-control._tcp.local.");
    EXPECT_EQ(second.host, "127.0.0.1");
    EXPECT_EQ(second.txt, json({{"a", "2"}, {"flag", ""}, {"b", ""}}));
    EXPECT_EQ(second.hello["apiVersion"], 6);
    // gamma is dropped, so delta is the third and last entry.
    EXPECT_EQ(endpoints[2].host, "localhost");
    EXPECT_EQ(endpoints[2].port, delta.port());
    // alpha answered on IPv4, so its link-local address was never probed;
    // "gone" was removed before the pass ended and never resolved.
    EXPECT_EQ(alpha.connections(), 1);
    EXPECT_EQ(beta.connections(), 1);
    EXPECT_EQ(std::count(dns.queried.begin(), dns.queried.end(), "gone/1"), 0);
}

TEST(Discovery, WaitKeepsBrowsingUntilInterrupted) {
    ScriptedNode gamma = emptyMethodsNode();
    SimulatedDnsSd dns;
    dns.browses = {{dnssd::kFlagAdd, 1, "gamma"}};
    dns.resolves["gamma"] = {"gamma.local.", gamma.port(), {}, 1};
    dns.addresses["gamma.local."] = {{"127.0.0.1", 1}};
    // Interrupted once it has tried the node a second time, however long
    // the passes take on a busy machine.
    std::thread stopper([&gamma] {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (gamma.connections() < 2 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        interrupted = true;
    });
    ::testing::internal::CaptureStderr();
    const std::vector<Endpoint> endpoints = discover(true, dns);
    const std::string err = ::testing::internal::GetCapturedStderr();
    stopper.join();
    // Reset so that the flag does not end later discover calls at once.
    interrupted = false;
    EXPECT_TRUE(endpoints.empty());
    // The second line is printed when announcements exist but none of them is a compatible node.
    EXPECT_EQ(err, "Waiting for Karvelo control nodes via DNS-SD...\n"
                   "Control announcements are not reachable/compatible yet; continuing discovery (Ctrl-C cancels).\n");
    EXPECT_GE(gamma.connections(), 2);
}

TEST(Discovery, BrowseFailures) {
    SimulatedDnsSd refused;
    // A non-zero start result is reported with its code and the --host hint.
    refused.browseStart = -65537;
    EXPECT_EQ(failureOf([&] { discover(false, refused); }),
              "Cannot start DNS-SD discovery (-65537); check the system Bonjour/Avahi service or use --host");
    SimulatedDnsSd failing;
    // The fourth field gives the browse callback an error code, which fails with a shorter
    // message.
    failing.browses = {{dnssd::kFlagAdd, 1, "x", -65540}};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(failureOf([&] { discover(false, failing); }), "DNS-SD browse failed");
    ::testing::internal::GetCapturedStderr();
}

// Uses the real DNS-SD library: discovery either starts or fails with the start message, and
// either way AVAHI_COMPAT_NOWARN must be set to 1 afterwards.
TEST(Discovery, SystemLibraryWithoutADaemonCannotStart) {
    // CI has no avahi-daemon; where one runs, a plain search is fine as well.
    ::testing::internal::CaptureStderr();
    const std::string message = failureOf([] {
        interrupted = true;  // keep a search with a running daemon short
        discover(false);
    });
    interrupted = false;
    ::testing::internal::GetCapturedStderr();
    // failureOf gives (no failure) when the call returns normally.
    if (message != "(no failure)") {
        EXPECT_EQ(message.rfind("Cannot start DNS-SD discovery (", 0), 0u) << message;
        EXPECT_NE(message.find("); check the system Bonjour/Avahi service or use --host"), std::string::npos);
    }
    EXPECT_STREQ(std::getenv("AVAHI_COMPAT_NOWARN"), "1");
}

// Three endpoints that differ only by name and have empty TXT and hello, so their labels show an
// empty runtime and api.
std::vector<Endpoint> three() {
    std::vector<Endpoint> list;
    for (const char* name : {"one", "two", "three"}) list.push_back(Endpoint{name, "10.0.0.1", 1, json::object(), json::object()});
    return list;
}

TEST(Discovery, ChooseEndpointWithoutATerminal) {
    EXPECT_EQ(failureOf([] { choose_endpoint({}, false); }),
              "No compatible control nodes discovered; specify --host and --port");
    ::testing::internal::CaptureStderr();
    std::istringstream none;
    // A single endpoint is returned without reading the stream, and it is announced on stderr.
    EXPECT_EQ(choose_endpoint({three()[0]}, true, none, false).name, "one");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Connecting to one  10.0.0.1:1 [ api=]\n");
    ::testing::internal::CaptureStderr();
    // With these flags, several endpoints are listed and numbered from 1, then refused.
    EXPECT_EQ(failureOf([&] { choose_endpoint(three(), false, none, false); }),
              "Multiple targets found; choose one explicitly with --host and --port");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Compatible control nodes:\n  1. one  10.0.0.1:1 [ api=]\n  2. two  10.0.0.1:1 [ api=]\n"
              "  3. three  10.0.0.1:1 [ api=]\n");
    ::testing::internal::CaptureStderr();
    // Even with a valid number waiting on the stream, this flag combination refuses instead of
    // reading it.
    std::istringstream typed("2\n");
    EXPECT_EQ(failureOf([&] { choose_endpoint(three(), true, typed, true); }),
              "Multiple targets found; choose one explicitly with --host and --port");
    ::testing::internal::GetCapturedStderr();
}

// Runs choose_endpoint in a child whose standard input is a pseudo-terminal
// fed with `typed`; gives the child's standard error and its exit status.
std::pair<std::string, int> chooseOnTerminal(const std::string& typed) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {"openpty failed", -1};
    int errPipe[2];
    if (pipe(errPipe) != 0) return {"pipe failed", -1};
    const pid_t pid = fork();
    // In the child, the pty slave becomes stdin so choose_endpoint sees a terminal, and stderr
    // goes into the pipe.
    if (pid == 0) {
        dup2(slave, 0);
        dup2(errPipe[1], 2);
        close(master);
        close(errPipe[0]);
        try {
            const Endpoint chosen = choose_endpoint(three(), false);
            std::cerr << "chose " << chosen.name << "\n" << std::flush;
            // _exit skips the test framework's exit handlers and static destructors, which belong
            // to the parent.
            _exit(0);
        } catch (const std::exception& e) {
            std::cerr << "failed " << e.what() << "\n" << std::flush;
            _exit(1);
        }
    }
    // Closing the parent's copies of the slave and of the pipe's write end lets read return 0 once
    // the child exits.
    close(slave);
    close(errPipe[1]);
    (void)!write(master, typed.data(), typed.size());
    std::string err;
    char buffer[512];
    for (ssize_t n; (n = read(errPipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(errPipe[0]);
    close(master);
    // Gives -1 when the child did not exit normally, for example when a signal killed it.
    return {err, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Discovery, ChooseEndpointAtATerminalPrompt) {
    // 0 and 4 are out of range, x is not a number and the empty line is blank, so four retries
    // come before the valid 2.
    const auto [err, status] = chooseOnTerminal("0\nx\n\n4\n2\n");
    EXPECT_EQ(status, 0) << err;
    const std::string prompt = "Choose node [1-3]: ";
    const std::string again = prompt + "Enter a listed number.\n";
    // find is used because the numbered list is printed before the first prompt.
    EXPECT_NE(err.find(again + again + again + again + prompt + "chose two\n"), std::string::npos) << err;

    // After one bad line, the Ctrl-D byte ends input at the terminal, so the child fails with exit
    // status 1.
    const auto [eofErr, eofStatus] = chooseOnTerminal("x\n\x04");
    EXPECT_EQ(eofStatus, 1);
    EXPECT_NE(eofErr.find("failed No target selected\n"), std::string::npos) << eofErr;
}

}  // namespace
}  // namespace karv::client
