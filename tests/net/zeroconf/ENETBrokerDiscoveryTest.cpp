/*
 * Tests broker discovery over zeroconf. chooseENETBroker turns the parseable output of
 * avahi-browse into at most one ZeroconfDiscoveryResult, and discoverENETBroker runs avahi-browse,
 * passes its output to that choice and bounds the run by a limit in milliseconds and by an output
 * size. The table test fixes which resolved line wins and how the URL scheme is picked from TXT
 * entries. The process tests use fake programs from FakePrograms to check the argument list, the
 * shared not-found error, the end of a browser that ignores SIGTERM or leaves a grandchild on the
 * pipe, and the 1 MiB output cut.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/FakePrograms.h"
#include "net/zeroconf/ENETBrokerDiscovery.h"

namespace karv::desktop {
namespace {

using nettest::FakePrograms;

// The same message is expected whether avahi-browse is absent or finds no usable resolved line.
const std::string kNotFound =
    "Zeroconf service 'enet-service-broker._enetbroker._tcp' was not found on the local network";

std::string resolved(const std::string& iface, const std::string& protocol, const std::string& instance,
                     const std::string& host, const std::string& address, const std::string& port,
                     const std::string& txt = "") {
    // The TXT text is added as a tenth field only when it is non-empty, so most lines carry nine
    // fields.
    return "=;" + iface + ";" + protocol + ";" + instance + ";_enetbroker._tcp;local;" + host + ";" + address +
           ";" + port + (txt.empty() ? "" : ";" + txt) + "\n";
}

TEST(ENETBrokerDiscovery, ChoosesTheBestResolvedEntry) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<ZeroconfDiscoveryResult> expected;
    };
    // In every case the result's host is the bare address and its name is the host name. An IPv6
    // address is bracketed only inside the URL. The scheme is matched case-sensitively, so
    // "scheme=HTTPS" is ignored and only "tls=yes" makes that case https. The address is stripped
    // of spaces, quotes and a carriage return. Lines with too few fields, another service type, an
    // empty address, or port 0 or 70000 yield nothing.
    const std::vector<Case> cases = {
        {"scheme from TXT",
         resolved("eth0", "IPv4", "broker", "golf.local", "192.168.10.20", "8080",
                  "\"scheme=https\" \"version=2\""),
         ZeroconfDiscoveryResult{"https://192.168.10.20:8080", "192.168.10.20", "golf.local"}},
        {"IPv4 beats IPv6",
         resolved("eth0", "IPv6", "broker", "golf.local", "fe80::1", "8080") +
             resolved("eth0", "IPv4", "broker", "golf.local", "10.0.0.5", "8080"),
         ZeroconfDiscoveryResult{"http://10.0.0.5:8080", "10.0.0.5", "golf.local"}},
        {"IPv6 alone is bracketed",
         resolved("eth0", "IPv6", "broker", "golf.local", "fe80::1", "8080"),
         ZeroconfDiscoveryResult{"http://[fe80::1]:8080", "fe80::1", "golf.local"}},
        {"loopback loses whatever the order",
         resolved("lo", "IPv4", "a", "a.local", "127.0.0.1", "1") + resolved("eth0", "IPv4", "b", "b.local", "10.0.0.5", "2"),
         ZeroconfDiscoveryResult{"http://10.0.0.5:2", "10.0.0.5", "b.local"}},
        {"loopback loses, other order",
         resolved("eth0", "IPv4", "b", "b.local", "10.0.0.5", "2") + resolved("lo", "IPv4", "a", "a.local", "127.0.0.1", "1"),
         ZeroconfDiscoveryResult{"http://10.0.0.5:2", "10.0.0.5", "b.local"}},
        {"tie keeps the earlier",
         resolved("eth0", "IPv4", "a", "a.local", "10.0.0.1", "1") + resolved("eth1", "IPv4", "b", "b.local", "10.0.0.2", "2"),
         ZeroconfDiscoveryResult{"http://10.0.0.1:1", "10.0.0.1", "a.local"}},
        {"tls=yes gives https, HTTPS is not a scheme",
         resolved("eth0", "IPv4", "b", "b.local", "10.0.0.5", "443", "\"scheme=HTTPS\" \"tls=yes\""),
         ZeroconfDiscoveryResult{"https://10.0.0.5:443", "10.0.0.5", "b.local"}},
        {"other tls values give http",
         resolved("eth0", "IPv4", "b", "b.local", "10.0.0.5", "80", "\"tls=0\""),
         ZeroconfDiscoveryResult{"http://10.0.0.5:80", "10.0.0.5", "b.local"}},
        {"empty host name takes the instance name; fields are trimmed",
         resolved("eth0", "IPv4", "My Broker", "", " \"10.0.0.9\"\r", "81"),
         ZeroconfDiscoveryResult{"http://10.0.0.9:81", "10.0.0.9", "My Broker"}},
        {"short lines, other types, unresolved lines, empty address, bad ports are skipped",
         "+;eth0;IPv4;broker;_enetbroker._tcp;local\n=;eth0;IPv4;broker;_enetbroker._tcp;local;h;10.0.0.1\n"
         "=;eth0;IPv4;x;_http._tcp;local;h;10.0.0.2;80\n" +
             resolved("eth0", "IPv4", "x", "h", "", "80") + resolved("eth0", "IPv4", "x", "h", "10.0.0.3", "0") +
             resolved("eth0", "IPv4", "x", "h", "10.0.0.3", "70000") + "garbage\n\n;;;;;;;;;\n",
         std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto chosen = chooseENETBroker(c.output);
        // ASSERT stops the test at the first case whose presence differs, so the field checks
        // below never read an empty optional.
        ASSERT_EQ(chosen.has_value(), c.expected.has_value()) << c.name;
        if (!chosen) continue;
        EXPECT_EQ(chosen->url, c.expected->url) << c.name;
        EXPECT_EQ(chosen->host, c.expected->host) << c.name;
        EXPECT_EQ(chosen->name, c.expected->name) << c.name;
    }
    // A non-numeric port throws, whereas an out-of-range numeric port is only skipped.
    EXPECT_THROW(chooseENETBroker(resolved("eth0", "IPv4", "x", "h", "10.0.0.3", "port")), std::invalid_argument);
}

// Keys must match exactly, so "schemex" is not "scheme". The first of two "scheme" entries wins.
// "tls=" gives a present empty value, while an absent key gives no value at all.
TEST(ENETBrokerDiscovery, TxtValue) {
    const std::vector<std::string> txt = {"schemex=1", "scheme=http", "scheme=https", "tls="};
    EXPECT_EQ(txtValue(txt, "scheme"), "http");
    EXPECT_EQ(txtValue(txt, "tls"), "");
    EXPECT_FALSE(txtValue(txt, "version"));
}

TEST(ENETBrokerDiscovery, RunsAvahiBrowseAndReadsItsOutput) {
    FakePrograms fakes;
    fakes.add("avahi-browse", "printf '%s\\n' '+;eth0;IPv4;broker;_enetbroker._tcp;local' "
                              "'=;eth0;IPv4;broker;_enetbroker._tcp;local;golf.local;192.168.1.7;8443;\"tls=on\"'");
    const ZeroconfDiscoveryResult result = discoverENETBroker(2000);
    EXPECT_EQ(result.url, "https://192.168.1.7:8443");
    EXPECT_EQ(result.host, "192.168.1.7");
    EXPECT_EQ(result.name, "golf.local");
    // -t, -r and -p make avahi-browse stop after the initial listing, resolve each service and
    // print the ';'-separated form that chooseENETBroker reads.
    EXPECT_EQ(fakes.lines("avahi-browse.argv"),
              (std::vector<std::string>{"avahi-browse", "-t", "-r", "-p", "_enetbroker._tcp"}));
}

TEST(ENETBrokerDiscovery, MissingBrowserOrNoBrokerIsNotFound) {
    for (const bool present : {false, true}) {
        FakePrograms fakes;
        // This browser prints only a "+" line, which is never resolved, so it must fail exactly
        // like an absent program.
        if (present) fakes.add("avahi-browse", "echo '+;eth0;IPv4;broker;_enetbroker._tcp;local'");
        try {
            discoverENETBroker(2000);
            // This line is reached only if discovery returned instead of throwing.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), kNotFound);
        }
    }
}

TEST(ENETBrokerDiscovery, HangingBrowserEndsWithinTheLimit) {
    struct Case {
        bool ignoreTerm;
        bool grandchildHoldsPipe;
    };
    // The three cases are a plain endless loop, a shell that ignores SIGTERM, and a backgrounded
    // sleep that keeps the output pipe open after the shell has ended.
    for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        FakePrograms fakes;
        std::string body = "echo '=;eth0;IPv4;b;_enetbroker._tcp;local;b.local;10.0.0.5;80'\n";
        if (c.grandchildHoldsPipe) body += "sleep 5 &\n";
        body += "while :; do sleep 0.05; done";
        fakes.add("avahi-browse", body, c.ignoreTerm ? "trap '' TERM" : "");
        const auto start = std::chrono::steady_clock::now();
        const ZeroconfDiscoveryResult result = discoverENETBroker(2000);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result.url, "http://10.0.0.5:80");
        // The line printed first must still be returned, and the call must last roughly the 2000
        // ms limit, between 1.9 s and 3.9 s.
        EXPECT_GE(took, 1.9);
        EXPECT_LT(took, 3.9);  // two to three seconds, plus the SIGKILL grace when SIGTERM is ignored
    }
}

TEST(ENETBrokerDiscovery, EndlessBrowserOutputIsCutAndTheBrowserEnded) {
    FakePrograms fakes;
    fakes.add("avahi-browse",
              "echo '=;eth0;IPv4;b;_enetbroker._tcp;local;b.local;10.0.0.5;80'\n"
              "while :; do echo '+;eth0;IPv4;noise;_enetbroker._tcp;local'; done",
              "trap 'echo TERM >> \"$LOG/avahi-browse.signals\"; exit 0' TERM");
    ::testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    // A limit far beyond what the cut takes: the browser is ended by the
    // size of its output, not by the time.
    const ZeroconfDiscoveryResult result = discoverENETBroker(60000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.url, "http://10.0.0.5:80");
    EXPECT_EQ(result.name, "b.local");
    // Because of the 60 s limit, only the size cut can end the run this early.
    EXPECT_LT(took, 30.0);
    EXPECT_EQ(fakes.lines("avahi-browse.signals"), std::vector<std::string>{"TERM"});
    size_t warnings = 0;
    // The search restarts one character past each match, so the count gives how many times the
    // warning was printed. It must be printed once, tagged as a Zeroconf warning.
    for (size_t at = console.find("avahi-browse output cut at 1 MiB"); at != std::string::npos;
         at = console.find("avahi-browse output cut at 1 MiB", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << console;
    EXPECT_NE(console.find(" W Zeroconf  "), std::string::npos) << console;
}

TEST(ENETBrokerDiscovery, BrowserWhoseChildKeepsPrintingIsCutToo) {
    // The shell ends on SIGTERM while its child goes on writing: closing the
    // pipe after the cut ends that one.
    FakePrograms fakes;
    // yes writes without end from a child of the shell, so the browser's output keeps growing
    // after the shell receives SIGTERM.
    fakes.add("avahi-browse", "echo '=;eth0;IPv4;b;_enetbroker._tcp;local;b.local;10.0.0.5;80'\n"
                              "yes '+;eth0;IPv4;noise;_enetbroker._tcp;local'");
    ::testing::internal::CaptureStdout();
    const ZeroconfDiscoveryResult result = discoverENETBroker(60000);
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.url, "http://10.0.0.5:80");
    // The cut must still be reported, and the resolved line read before it must still win.
    EXPECT_NE(console.find("avahi-browse output cut at 1 MiB"), std::string::npos) << console;
}

}  // namespace
}  // namespace karv::desktop
