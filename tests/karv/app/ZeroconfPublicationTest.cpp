// DNS-SD records of the control runtime: the logger service's and the control
// service's, seen through fake dns-sd programs on PATH. The tests bind only
// loopback, so the publication steps are driven directly with a host text
// that is not a loopback address.
#include <gtest/gtest.h>

#include "karv/ControlMode.h"
#include "karv/app/ControlTestSupport.h"
#include "net/FakePrograms.h"
#include "net/zeroconf/ServiceNames.h"

namespace karv::app {
namespace {

using karv::nettest::FakePrograms;
using nlohmann::json;

const std::vector<std::string> kLoggerTxt = {"process=karvelo", "interface=virtual", "channel=virtual", "bitrate=0"};

// Takes the head by value, appends the tail and returns it, so an expected argv is written as a
// fixed prefix followed by a TXT list.
std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(ZeroconfPublication, LoggerRecordFollowsTheOptions) {
    struct Case {
        const char* name;
        std::string host;
        json services;
        bool published;
    };
    const Case cases[] = {
        {"default", "192.0.2.7", json::object(), true},
        {"nested off", "192.0.2.7", {{"logger", {{"zeroconf", false}}}}, false},
        {"flat wins", "192.0.2.7", {{"logger", {{"zeroconf", false}}}, {"loggerZeroconf", true}}, true},
        {"wrong type ignored", "192.0.2.7", {{"loggerZeroconf", "no"}}, true},
        {"loopback", "127.0.0.2", json::object(), false},
        {"host name is no loopback address", "localhost", json::object(), true},
    };
    for (const Case& c : cases) {
        // A new set of fakes for each case keeps dns-sd.argv and dns-sd.signals limited to this
        // case's single invocation.
        FakePrograms fakes;
        // The fake dns-sd stays running, so withdrawing the record has a live process to send TERM
        // to.
        fakes.addLongRunning("dns-sd", false);
        ControlRuntime runtime("");
        // The lock is held for the rest of the iteration because the *Locked methods expect
        // runtimeMutex to be held.
        std::lock_guard lock(runtime.runtimeMutex);
        // Host and port are written directly instead of binding a logger, because the test can
        // only bind loopback and loopback is never published.
        runtime.logger.host = c.host;
        runtime.logger.port = 2600;
        runtime.publishLoggerLocked(c.services);
        EXPECT_EQ(runtime.logger.publisher.has_value(), c.published) << c.name;
        // Unpublished cases end here because there is no process whose argv or signals could be
        // checked.
        if (!c.published) continue;
        // The dns-sd registration form is -R, instance name, service type, domain "local", port,
        // then the TXT entries in kLoggerTxt order.
        EXPECT_EQ(fakes.lines("dns-sd.argv"),
                  concat({"dns-sd", "-R", desktop::defaultLoggerServiceName(2600), "_nodalink-log._tcp", "local",
                          "2600"},
                         kLoggerTxt))
            << c.name;
        // Shutting the services down withdraws the record.
        runtime.stopServicesLocked();
        // Stopping clears the publisher slot and sends exactly one TERM to the registration
        // process.
        EXPECT_FALSE(runtime.logger.publisher.has_value());
        EXPECT_EQ(fakes.lines("dns-sd.signals"), std::vector<std::string>{"TERM"}) << c.name;
    }
}

// Starts a real logger through the apply_ops control method on loopback, then forces a publication
// failure and checks that the logger itself survives.
TEST(ZeroconfPublication, LoggerRunsOnWhenPublishingFails) {
    FakePrograms fakes;
    fakes.addLongRunning("dns-sd", false);
    ControlRuntime runtime("");
    const uint16_t port = karv::testing::freePort();
    const json reply = karv::testing::call(
        runtime, {{"method", "apply_ops"},
                  {"params",
                   {{"base_rev", 0},
                    {"ops", {{{"kind", "service.patch"},
                              {"service", "logger"},
                              {"patch", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", port}}}}}}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    std::lock_guard lock(runtime.runtimeMutex);
    EXPECT_FALSE(runtime.logger.publisher.has_value()) << "loopback: nothing published";
    // A record the publisher refuses (no port): the failure costs only the record.
    runtime.logger.host = "192.0.2.7";
    // The bound port is saved so that it can be restored after the deliberately failing attempt.
    const uint16_t bound = runtime.logger.port;
    // Port 0 is a record the publisher refuses. publishLoggerLocked must swallow that failure and
    // leave the slot empty.
    runtime.logger.port = 0;
    runtime.publishLoggerLocked(json::object());
    EXPECT_FALSE(runtime.logger.publisher.has_value());
    EXPECT_TRUE(runtime.logger.present()) << "the logger keeps running";
    runtime.logger.port = bound;
}

TEST(ZeroconfPublication, ControlRecord) {
    // These TXT entries follow the port in both the dns-sd and the avahi argv.
    const std::vector<std::string> txt = {
        "process=karvelopp",      "runtime=karvelopp",  "transport=tcp-jsonl",  "api=6",
        "apiVersion=6",           "controlApiVersion=1", "streamingSubscribe=true", "service.canBus=true",
        "service.logger=true",    "service.nodalink=true", "service.elm327=true",  "service.hsfz=true",
        "service.doip=true",      "service.externalCan=false", "service.enetServiceBroker=true"};
    const std::string host = desktop::hostnameBasename();
    // With host "rig" the default name is "Karvelo++ Control rig:4711". When the basename is
    // "localhost", the host part is dropped.
    const std::string defaultName =
        host == "localhost" ? "Karvelo++ Control:4711" : "Karvelo++ Control " + host + ":4711";
    // An empty controlName selects the default name, and a non-empty one is used verbatim.
    for (const std::string& name : {std::string(), std::string("Bench rig 2")}) {
        FakePrograms fakes;
        fakes.addLongRunning("dns-sd", false);
        CommandLineOptions options;
        options.controlHost = "192.0.2.7";
        options.controlName = name;
        std::optional<desktop::ZeroconfPublisher> publisher;
        publishControlService(options, 4711, publisher);
        ASSERT_TRUE(publisher.has_value());
        EXPECT_EQ(fakes.lines("dns-sd.argv"),
                  concat({"dns-sd", "-R", name.empty() ? defaultName : name, "_karvelo-control._tcp", "local", "4711"},
                         txt));
        // Destroying the publisher by resetting the optional is what sends TERM to the fake
        // process.
        publisher.reset();
        EXPECT_EQ(fakes.lines("dns-sd.signals"), std::vector<std::string>{"TERM"});
    }
    {
        // Without dns-sd the avahi tool takes the same record.
        FakePrograms fakes;
        // avahi-publish-service takes the name, type and port positionally, with no -R and no
        // domain, followed by the same TXT list.
        fakes.addLongRunning("avahi-publish-service", false);
        CommandLineOptions options;
        options.controlHost = "192.0.2.8";
        std::optional<desktop::ZeroconfPublisher> publisher;
        publishControlService(options, 4711, publisher);
        ASSERT_TRUE(publisher.has_value());
        EXPECT_EQ(fakes.lines("avahi-publish-service.argv"),
                  concat({"avahi-publish-service", defaultName, "_karvelo-control._tcp", "4711"}, txt));
    }
    {
        FakePrograms fakes;
        fakes.addLongRunning("dns-sd", false);
        CommandLineOptions options;
        options.controlHost = "192.0.2.7";
        std::optional<desktop::ZeroconfPublisher> publisher;
        // Even with publication enabled, port 0 is refused, and publishControlService leaves the
        // optional disengaged instead of throwing.
        publishControlService(options, 0, publisher);  // a record the publisher refuses
        EXPECT_FALSE(publisher.has_value()) << "a failed publication leaves the slot empty";
        // With controlZeroconf false, nothing is published even for a valid port.
        options.controlZeroconf = false;
        publishControlService(options, 4711, publisher);
        EXPECT_FALSE(publisher.has_value());
    }
}

}  // namespace
}  // namespace karv::app
