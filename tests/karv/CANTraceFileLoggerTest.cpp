/*
 * Tests for CANTraceFileLogger, which formats CAN frames and text markers as candump -L lines and
 * appends them to a log file. The tests cover the line format, how the ring capacity is rounded,
 * the file header, appending on each open, and counting drops when the ring is full. They also
 * check ordering under concurrent producers, the counting of failed writes, open errors, naming a
 * log file inside a directory, and the dump of pending entries on a fatal signal. Lines reach the
 * file after record() returns, so tests that read counters poll writtenCount() with a bounded
 * wait.
 */
#include "karv/CANTraceFileLogger.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <regex>

#include <gtest/gtest.h>

#include "KarvTestSupport.h"

using karv::CANFrame;
using karv::TraceDirection;
using karv::desktop::CANTraceFileLogger;
namespace fs = std::filesystem;
using karv::testing::readFile;
using karv::testing::TempDir;

namespace {

// Builds an Entry by hand so formatLine can be tested without a CANFrame. The length comes from
// bytes.size(), and the bytes are copied into e.data, so the payload must fit that array; the
// largest case here is 64 bytes.
CANTraceFileLogger::Entry entry(uint64_t timeNs, uint32_t id, uint8_t flags, std::vector<uint8_t> bytes) {
    CANTraceFileLogger::Entry e;
    e.time = timeNs;
    e.id = id;
    e.flags = flags;
    e.length = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), e.data.begin());
    return e;
}

}  // namespace

// The cases show the format rules. Nanoseconds split into seconds and six microsecond digits, so
// 1718003201000250000 gives "1718003201.000250" and 1 ns truncates to "0.000000". The channel ends
// in "tx" only with kFlagFromEmulation. Extended ids print eight hex digits and standard ids three
// (0x12 gives "012"). An FD frame uses "##" plus a "0" flags digit. A marker prints "# <time> --
// <text>".
TEST(CANTraceFileLogger, FormatsCandumpLines) {
    TempDir dir;
    CANTraceFileLogger logger({(dir.path() / "t.log").string(), "karv", 1024, false});
    using L = CANTraceFileLogger;
    struct Case { L::Entry e; std::string line; };
    // A 64-byte FD payload of the values 0 to 63 produces the longest line formatLine can emit.
    std::vector<uint8_t> fd64(64);
    for (size_t i = 0; i < 64; ++i) fd64[i] = static_cast<uint8_t>(i);
    std::string fd64Hex;
    for (size_t i = 0; i < 64; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02X", static_cast<unsigned>(i));
        fd64Hex += b;
    }
    std::string marker = "vehicle loaded";
    const Case cases[] = {
        {entry(1718003201000250000ull, 0x7E0, 0, {0x03, 0x22, 0xF1, 0x90, 0, 0, 0, 0}),
         "(1718003201.000250) karvrx 7E0#0322F19000000000\n"},
        {entry(1718003201004100000ull, 0x18DAF110, L::kFlagExtended | L::kFlagFromEmulation, {0x04, 0x62, 0xF1, 0x90}),
         "(1718003201.004100) karvtx 18DAF110#0462F190\n"},
        {entry(1718003201004100000ull, 0x7E8, L::kFlagFD | L::kFlagFromEmulation, {0x04, 0x62, 0xF1, 0x90}),
         "(1718003201.004100) karvtx 7E8##00462F190\n"},
        {entry(5000, 0x12, 0, {}), "(0.000005) karvrx 012#\n"},
        {entry(1, 0x7FF, L::kFlagFD, fd64), "(0.000000) karvrx 7FF##0" + fd64Hex + "\n"},
        {entry(1718003300120000000ull, 0, L::kFlagMarker,
               std::vector<uint8_t>(marker.begin(), marker.end())),
         "# 1718003300.120000 -- vehicle loaded\n"},
        {entry(1718003300120000000ull, 0, L::kFlagMarker, {}), "# 1718003300.120000 -- \n"},
    };
    // The buffer is sized by kMaxLineLength, and the string is built from the returned count n,
    // not from a terminator.
    char buffer[CANTraceFileLogger::kMaxLineLength];
    for (const Case& c : cases) {
        const size_t n = logger.formatLine(c.e, buffer);
        EXPECT_EQ(std::string(buffer, n), c.line);
    }
}

// The requested size rounds up to a power of two with a floor of 1024. For example, 0 and 1000
// give 1024, 65536 stays, and 70000 gives 131072.
TEST(CANTraceFileLogger, RingCapacityIsAPowerOfTwoOfAtLeast1024) {
    TempDir dir;
    const std::pair<size_t, size_t> cases[] = {{0, 1024}, {1000, 1024}, {65536, 65536}, {70000, 131072}};
    for (auto [requested, expected] : cases) {
        CANTraceFileLogger logger({(dir.path() / "c.log").string(), "", requested, false});
        EXPECT_EQ(logger.capacity(), expected) << requested;
    }
}

// Tx frames appear as "benchrx" and Rx frames as "benchtx", matching the header's "into the
// emulation" and "out of" wording. A timestampUs of 1000000 prints as "1.000000".
TEST(CANTraceFileLogger, WritesHeaderFramesAndMarkers) {
    TempDir dir;
    const fs::path path = dir.path() / "trace.log";
    {
        CANTraceFileLogger logger({path.string(), "bench", 1024, false});
        CANFrame request = CANFrame::classic(0x7E0, {0x02, 0x10, 0x03, 0, 0, 0, 0, 0});
        request.timestampUs = 1000000;
        CANFrame answer = CANFrame::classic(0x18DAF110, {0x02, 0x50, 0x03});
        answer.timestampUs = 1000500;
        logger.record(TraceDirection::Tx, request);
        // The tab, trailing spaces and control byte do not survive as-is; the expected ending is "
        // -- vehicle loaded".
        logger.mark("vehicle\tloaded  \x01");
        logger.record(TraceDirection::Rx, answer);
    }
    const auto got = karv::testing::splitLines(readFile(path));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "# Karvelo++ CAN trace, candump -L format");
    EXPECT_EQ(got[1], "# channel benchrx = into the emulation, benchtx = out of it");
    EXPECT_EQ(got[2], "(1.000000) benchrx 7E0#0210030000000000");
    // A marker is stamped with the clock rather than a frame time, so only its shape is checked.
    EXPECT_TRUE(got[3].starts_with("# ")) << got[3];
    EXPECT_TRUE(got[3].ends_with(" -- vehicle loaded")) << got[3];
    EXPECT_EQ(got[4], "(1.000500) benchtx 18DAF110#025003");
}

TEST(CANTraceFileLogger, AppendsAndRepeatsTheHeaderOnEveryOpen) {
    TempDir dir;
    const fs::path path = dir.path() / "again.log";
    for (int i = 0; i < 2; ++i) {
        CANTraceFileLogger logger({path.string(), "karv", 1024, false});
        logger.record(TraceDirection::Tx, CANFrame::classic(0x100, {static_cast<uint8_t>(i)}));
    }
    const auto got = karv::testing::splitLines(readFile(path));
    // Two opens give three lines each: the two header lines plus one frame. got[3] equalling
    // got[0] shows that the second open appended and wrote the header again instead of truncating.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[3], got[0]);
}

TEST(CANTraceFileLogger, FullRingDropsAndCountsNewestFrames) {
    TempDir dir;
    const fs::path path = dir.path() / "full.log";
    CANTraceFileLogger logger({path.string(), "karv", 1024, false});
    // Holding the writer keeps the ring from draining. Of 1030 records, the first 1024 fill it and
    // the last 6 are refused and counted as dropped.
    logger.holdWriterForTesting(true);
    for (int i = 0; i < 1030; ++i) logger.record(TraceDirection::Tx, CANFrame::classic(0x123, {1}));
    EXPECT_EQ(logger.recordedCount(), 1024u);
    EXPECT_EQ(logger.droppedCount(), 6u);
    logger.holdWriterForTesting(false);
    // This is a bounded wait of about two seconds for the released writer to catch up.
    for (int i = 0; i < 2000 && logger.writtenCount() < logger.recordedCount(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(logger.writtenCount(), 1024u);
}

TEST(CANTraceFileLogger, ConcurrentProducersLoseNothingTheyWereToldWasRecorded) {
    TempDir dir;
    const fs::path path = dir.path() / "busy.log";
    constexpr int kThreads = 4;
    // 4 threads times 4000 frames is 16000 records against a 1024-slot ring, so some may be
    // dropped. Each one must be counted either as recorded or as dropped.
    constexpr int kFrames = 4000;
    uint64_t recorded = 0;
    uint64_t dropped = 0;
    {
        CANTraceFileLogger logger({path.string(), "karv", 1024, false});
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([&logger, t] {
                for (int i = 0; i < kFrames; ++i) {
                    // The id 0x100 + t names the thread, and the two data bytes are the counter i,
                    // high byte first. A line therefore reads "10t#" followed by four hex digits.
                    logger.record(TraceDirection::Tx, CANFrame::classic(0x100 + static_cast<uint32_t>(t),
                                                                        {static_cast<uint8_t>(i >> 8),
                                                                         static_cast<uint8_t>(i & 0xFF)}));
                }
            });
        }
        for (auto& p : producers) p.join();
        // The counters are read before the logger's destructor runs; the file is only read after
        // that.
        recorded = logger.recordedCount();
        dropped = logger.droppedCount();
    }
    EXPECT_EQ(recorded + dropped, static_cast<uint64_t>(kThreads * kFrames));
    // Every recorded frame is written once, and each producer's frames keep their order.
    const auto got = karv::testing::splitLines(readFile(path));
    // The two header lines are followed by exactly one line per recorded frame.
    ASSERT_EQ(got.size(), recorded + 2);
    // Each thread starts at -1 so that its counter 0 passes the strictly-greater check.
    int last[kThreads] = {-1, -1, -1, -1};
    const std::regex frame(R"(\(\d+\.\d{6}\) karvrx 10([0-3])#([0-9A-F]{4}))");
    for (size_t i = 2; i < got.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[i], m, frame)) << got[i];
        const int thread = std::stoi(m[1]);
        const int counter = std::stoi(m[2], nullptr, 16);
        EXPECT_GT(counter, last[thread]) << got[i];
        last[thread] = counter;
    }
}

TEST(CANTraceFileLogger, WriteErrorsAreCountedAsFailedNotWritten) {
    // /dev/full accepts the open and fails every write, like a full disk.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is missing";
    // /dev/full opens but fails every write, like a full disk.
    CANTraceFileLogger logger({"/dev/full", "karv", 1024, false});
    for (int i = 0; i < 10; ++i) logger.record(TraceDirection::Tx, CANFrame::classic(0x123, {1}));
    // The wait stops once all 10 entries are accounted for as either written or failed.
    for (int i = 0; i < 2000 && logger.failedCount() + logger.writtenCount() < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(logger.writtenCount(), 0u);
    EXPECT_EQ(logger.failedCount(), 10u);
}

TEST(CANTraceFileLogger, OpenFailureNamesThePath) {
    try {
        CANTraceFileLogger logger({"/nonexistent-dir/x.log", "karv", 1024, false});
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        // The message is "Cannot open CAN trace log <path>: " followed by the system error text.
        EXPECT_EQ(std::string(e.what()), "Cannot open CAN trace log /nonexistent-dir/x.log: No such file or directory");
    }
    EXPECT_THROW(CANTraceFileLogger({"", "karv", 1024, false}), std::runtime_error);
}

TEST(CANTraceFileLogger, ResolvesNamesInADirectory) {
    TempDir dir;
    // An empty directory throws. A path that is not an existing directory comes back unchanged.
    EXPECT_THROW(CANTraceFileLogger::resolveLogPath("", "x"), std::runtime_error);
    EXPECT_EQ(CANTraceFileLogger::resolveLogPath("/tmp/not-there/file.log", "x"), "/tmp/not-there/file.log");

    const std::string d = dir.path().string();
    // For a directory, the file name is "karv-<label>-" plus an 8-digit and a 6-digit stamp and
    // ".log".
    auto nameFor = [&](const std::string& label) {
        return fs::path(CANTraceFileLogger::resolveLogPath(d, label)).filename().string();
    };
    const std::regex stamp(R"(-\d{8}-\d{6}\.log$)");
    struct Case { std::string label; std::string part; };
    // The label cases show the cleaning rules. Runs of other characters become one '-' and are
    // trimmed at the ends, so "Vehicle 1." gives "Vehicle-1". Letters, digits, '-' and '_' are
    // kept. A label with nothing left becomes "session". Long labels are cut to 48 characters.
    const Case cases[] = {
        {"BMW F30 (2015)", "BMW-F30-2015"},
        {"Vehicle 1.", "Vehicle-1"},
        {"%%%", "session"},
        {"", "session"},
        {"golf7-gs_usb:0", "golf7-gs_usb-0"},
        {std::string(60, 'a'), std::string(48, 'a')},
    };
    for (const Case& c : cases) {
        const std::string name = nameFor(c.label);
        EXPECT_TRUE(name.starts_with("karv-" + c.part + "-")) << name;
        EXPECT_TRUE(std::regex_search(name, stamp)) << name;
    }
}

TEST(CANTraceFileLogger, SecondFileInTheSameSecondGetsASuffix) {
    TempDir dir;
    // If the clock crosses a second between the two calls, the names differ in the stamp. The
    // attempt is then repeated in an emptied directory, up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string first = CANTraceFileLogger::resolveLogPath(dir.path().string(), "car");
        // The first file must exist so that the second call sees a name collision.
        std::ofstream(first).put('x');
        const std::string second = CANTraceFileLogger::resolveLogPath(dir.path().string(), "car");
        // This strips ".log" (4 characters) to get the stem that the "-2" suffix follows.
        const std::string stem = first.substr(0, first.size() - 4);
        if (second.starts_with(stem.substr(0, stem.size()))) {
            EXPECT_EQ(second, stem + "-2.log");
            return;
        }
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
    }
    FAIL() << "the clock kept crossing a second boundary";
}

TEST(CANTraceFileLogger, FatalSignalDrainsTheRing) {
    TempDir dir;
    const fs::path path = dir.path() / "crash.log";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The logger is leaked on purpose, so no destructor can flush it. The held writer keeps
        // the 5 frames in the ring, so only the fatal-signal path can write them. The last option
        // is true only in this test.
        auto* logger = new CANTraceFileLogger({path.string(), "karv", 1024, true});
        logger->holdWriterForTesting(true);
        for (int i = 0; i < 5; ++i) logger->record(TraceDirection::Tx, CANFrame::classic(0x200 + i, {1}));
        // _exit(0) runs only if raise returns, which the parent's WIFSIGNALED check rules out.
        raise(SIGABRT);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const std::string text = readFile(path);
    const auto got = karv::testing::splitLines(text);
    // There should be 8 lines: the two header lines, the "crash dump follows" marker and the 5
    // pending frames, in record order.
    ASSERT_EQ(got.size(), 8u) << text;
    EXPECT_EQ(got[2], "# crash dump follows");
    for (int i = 0; i < 5; ++i) EXPECT_NE(got[3 + i].find(" karvrx 20" + std::to_string(i) + "#01"), std::string::npos);
}
