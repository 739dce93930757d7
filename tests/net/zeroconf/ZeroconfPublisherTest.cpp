/*
 * Tests ZeroconfPublisher, which advertises one ZeroconfService by running dns-sd -R, or
 * avahi-publish-service when dns-sd is missing, as a child process held until stop, a second start
 * or destruction. start checks the record before forking, treats a child that ends during its
 * start watch as a failure and reports through lastError. stop sends SIGTERM, kills a child that
 * ignores it after about half a second, and only reaps a child that has already ended. Fake
 * programs log their argv and signals to files the tests read back. The host-name helpers used for
 * service names are tested at the end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

#include "net/FakePrograms.h"
#include "net/zeroconf/ServiceNames.h"
#include "net/zeroconf/ZeroconfPublisher.h"

namespace karv::desktop {
namespace {

using nettest::FakePrograms;
using Clock = std::chrono::steady_clock;

ZeroconfService controlRecord() {
    // The argv check below shows the order dns-sd receives these fields, with "local" inserted as
    // the domain before the port.
    return {"Karvelo++ Control golf:29190", "_karvelo-control._tcp", 29190, {"runtime=karvelopp"}};
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child that ends at once may still look alive after 100 ms on a machine
// under heavy load; the failure tests watch it longer.
bool failsToStart(ZeroconfPublisher& publisher) {
    // The window is widened to 5000 ms so that a child which exits at once is always seen as a
    // failure.
    publisher.setStartWatch(std::chrono::milliseconds(5000));
    return !publisher.start(controlRecord());
}

// Signal 0 only probes. A zombie still accepts it, so this returns true only once the child has
// been reaped as well as ended.
bool processGone(int pid) { return ::kill(pid, 0) != 0; }

// True once the child has ended; it is left for its parent to reap.
bool endsUnreaped(int pid) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        siginfo_t info{};
        // WNOWAIT observes the exit without consuming it, so the zombie remains for stop() to
        // reap. WNOHANG together with the 10 ms sleep turns this into a poll lasting up to 30 s.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ZeroconfPublisher, RunsDnsSdWithTheRecordAsArguments) {
    FakePrograms fakes;
    fakes.addLongRunning("dns-sd", false);
    ZeroconfPublisher publisher;
    ASSERT_TRUE(publisher.start(controlRecord())) << publisher.lastError();
    EXPECT_EQ(publisher.lastError(), "");
    EXPECT_GT(publisher.childPid(), 0);
    EXPECT_EQ(fakes.lines("dns-sd.argv"),
              (std::vector<std::string>{"dns-sd", "-R", "Karvelo++ Control golf:29190",
                                        "_karvelo-control._tcp", "local", "29190",
                                        "runtime=karvelopp"}));
    const int pid = publisher.childPid();
    publisher.stop();
    // A pid of -1 marks a publisher with no child.
    EXPECT_EQ(publisher.childPid(), -1);
    EXPECT_TRUE(processGone(pid));
    // A single TERM line shows that stop signalled the child exactly once.
    EXPECT_EQ(fakes.lines("dns-sd.signals"), std::vector<std::string>{"TERM"});
}

TEST(ZeroconfPublisher, FallsBackToAvahiWithoutDnsSd) {
    FakePrograms fakes;
    fakes.addLongRunning("avahi-publish-service", false);
    ZeroconfPublisher publisher;
    ZeroconfService record{"Karvelo++ Logger:2518", "_nodalink-log._tcp", 2518,
                           {"process=karvelo", "interface=virtual", "channel=virtual", "bitrate=0"}};
    ASSERT_TRUE(publisher.start(record)) << publisher.lastError();
    // avahi-publish-service receives no -R and no domain: only the name, type and port, followed
    // by each TXT entry in order.
    EXPECT_EQ(fakes.lines("avahi-publish-service.argv"),
              (std::vector<std::string>{"avahi-publish-service", "Karvelo++ Logger:2518",
                                        "_nodalink-log._tcp", "2518", "process=karvelo",
                                        "interface=virtual", "channel=virtual", "bitrate=0"}));
}

TEST(ZeroconfPublisher, InvalidRecordsFailWithoutForking) {
    FakePrograms fakes;
    fakes.addLongRunning("dns-sd", false);
    const std::vector<ZeroconfService> invalid = {
        {"name", "_x._tcp", 0, {}}, {"name", "", 1, {}}, {"", "_x._tcp", 1, {}}};
    for (const ZeroconfService& record : invalid) {
        ZeroconfPublisher publisher;
        EXPECT_FALSE(publisher.start(record));
        EXPECT_EQ(publisher.lastError(), "invalid zeroconf service description");
        EXPECT_EQ(publisher.childPid(), -1);
    }
    // The absence of an argv file shows that no child was started for any of the three records.
    EXPECT_FALSE(fakes.exists("dns-sd.argv"));
}

TEST(ZeroconfPublisher, ChildThatExitsAtOnceIsAFailure) {
    struct Case {
        const char* program;
        const char* error;
    };
    for (const Case& c : {Case{"dns-sd", "dns-sd exited while starting"},
                          Case{"avahi-publish-service", "avahi-publish-service exited while starting"}}) {
        FakePrograms fakes;
        // /bin/false exits at once, and the error names whichever program was run.
        fakes.link(c.program, "/bin/false");
        ZeroconfPublisher publisher;
        EXPECT_TRUE(failsToStart(publisher));
        EXPECT_EQ(publisher.lastError(), c.error);
        EXPECT_EQ(publisher.childPid(), -1);
    }
}

TEST(ZeroconfPublisher, MissingProgramIsAFailure) {
    FakePrograms fakes;  // neither dns-sd nor avahi-publish-service on PATH
    ZeroconfPublisher publisher;
    EXPECT_TRUE(failsToStart(publisher));
    // With neither program present, the error names avahi-publish-service, the program tried last.
    EXPECT_EQ(publisher.lastError(), "avahi-publish-service exited while starting");
}

TEST(ZeroconfPublisher, SecondStartEndsTheFirstChild) {
    FakePrograms fakes;
    fakes.addLongRunning("dns-sd", false);
    ZeroconfPublisher publisher;
    ASSERT_TRUE(publisher.start(controlRecord()));
    // start can return before the fake shell has set its trap. Waiting for the seven argv lines
    // ensures the coming SIGTERM is logged rather than simply ending the shell.
    ASSERT_EQ(fakes.lines("dns-sd.argv").size(), 7u);  // its SIGTERM trap is set
    const int first = publisher.childPid();
    ASSERT_TRUE(publisher.start(controlRecord()));
    EXPECT_NE(publisher.childPid(), first);
    EXPECT_TRUE(processGone(first));
    EXPECT_EQ(fakes.lines("dns-sd.signals"), std::vector<std::string>{"TERM"});
}

TEST(ZeroconfPublisher, ChildIgnoringSigtermIsKilledAfterAboutHalfASecond) {
    FakePrograms fakes;
    fakes.addLongRunning("dns-sd", true);
    ZeroconfPublisher publisher;
    ASSERT_TRUE(publisher.start(controlRecord()));
    ASSERT_EQ(fakes.lines("dns-sd.argv").size(), 7u);  // its SIGTERM trap is set
    const int pid = publisher.childPid();
    const auto start = Clock::now();
    publisher.stop();
    const double took = secondsSince(start);
    // Between 0.4 s and 2.0 s: SIGTERM is ignored, so only the later kill ends the child.
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 2.0);
    EXPECT_TRUE(processGone(pid));
}

TEST(ZeroconfPublisher, StopAfterTheChildEndedOnlyReapsIt) {
    FakePrograms fakes;
    // Runs long enough to pass the start check, then ends by itself.
    fakes.add("dns-sd", "sleep 0.3", "trap 'echo TERM >> \"$LOG/dns-sd.signals\"' TERM");
    ZeroconfPublisher publisher;
    ASSERT_TRUE(publisher.start(controlRecord()));
    const int pid = publisher.childPid();
    ASSERT_TRUE(endsUnreaped(pid));
    publisher.stop();
    EXPECT_EQ(publisher.childPid(), -1);
    // No signals file means stop sent nothing to a child that had already ended.
    EXPECT_FALSE(fakes.exists("dns-sd.signals"));
    int status = 0;
    // waitpid fails because stop() has already collected the child's status.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // already reaped
}

TEST(ZeroconfPublisher, DestructorWithdrawsTheRecord) {
    FakePrograms fakes;
    fakes.addLongRunning("dns-sd", false);
    int pid = -1;
    {
        ZeroconfPublisher publisher;
        ASSERT_TRUE(publisher.start(controlRecord()));
        pid = publisher.childPid();
    }
    EXPECT_TRUE(processGone(pid));
    // stop on a publisher that never started does nothing, even when called twice.
    ZeroconfPublisher idle;
    idle.stop();
    idle.stop();
    EXPECT_EQ(idle.childPid(), -1);
}

TEST(ServiceNames, HostNameReductionAndLoggerName) {
    struct Case {
        const char* raw;
        const char* base;
    };
    for (const Case& c : {Case{"golf", "golf"}, Case{"golf.example.org", "golf"}, Case{"golf.", "golf"},
                          Case{"...", "localhost"}, Case{"", "localhost"}, Case{".golf", "localhost"}}) {
        // Only the text before the first dot is kept. When that text is empty, as for "", "..." or
        // ".golf", the result is "localhost".
        EXPECT_EQ(hostnameBasenameOf(c.raw), c.base) << c.raw;
    }
    const std::string host = hostnameBasename();
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find('.'), std::string::npos);
    const std::string expected =
        host == "localhost" ? "Karvelo++ Logger:2518" : "Karvelo++ " + host + ":2518";
    EXPECT_EQ(defaultLoggerServiceName(2518), expected);
}

}  // namespace
}  // namespace karv::desktop
