#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <csignal>

#include "model/CANFrame.h"
#include "model/CANTraceEntry.h"

namespace karv::desktop {

// Appends every frame of the virtual bus, and marker comments, to a candump -L
// text file. Producers never block: entries go into a lock-free bounded ring and
// one writer thread formats and writes them in batches. A fatal signal drains
// what is still in the ring before the process ends.
class CANTraceFileLogger {
public:
    struct Options {
        std::string path;
        std::string channel = "karv";
        size_t capacity = 65536;
        bool installCrashHandler = true;
    };

    struct Entry {
        uint64_t time = 0;  // nanoseconds since the Unix epoch
        uint32_t id = 0;
        uint8_t length = 0;
        uint8_t flags = 0;
        std::array<uint8_t, 64> data{};
    };

    static constexpr uint8_t kFlagExtended = 1;
    static constexpr uint8_t kFlagFD = 2;
    static constexpr uint8_t kFlagFromEmulation = 4;
    static constexpr uint8_t kFlagMarker = 8;
    // Longest line formatLine can produce, line feed included.
    static constexpr size_t kMaxLineLength = 256;

    // The file to open for a "--can-log" argument: the argument itself unless it
    // names an existing directory, in which case a fresh name inside it is made
    // from the session label and the local time.
    static std::string resolveLogPath(const std::string& argument, const std::string& label);

    explicit CANTraceFileLogger(Options options);
    ~CANTraceFileLogger();
    CANTraceFileLogger(const CANTraceFileLogger&) = delete;
    CANTraceFileLogger& operator=(const CANTraceFileLogger&) = delete;

    void record(TraceDirection direction, const CANFrame& frame);
    void mark(std::string_view text);

    // Writes one line (with its line feed) into `out`, which holds at least
    // kMaxLineLength bytes; returns its length.
    size_t formatLine(const Entry& entry, char* out) const;

    uint64_t recordedCount() const { return recorded_.load(std::memory_order_acquire); }
    uint64_t writtenCount() const { return written_.load(std::memory_order_acquire); }
    uint64_t droppedCount() const { return dropped_.load(std::memory_order_acquire); }
    // Entries taken from the ring whose write failed (a full disk, for example).
    uint64_t failedCount() const { return failed_.load(std::memory_order_acquire); }
    const std::string& path() const { return path_; }
    size_t capacity() const { return capacity_; }

    // Writes the crash marker and everything left in the ring; async-signal-safe.
    void drainFromSignalHandler();
    // A logger that replaces `previous` takes over its fatal-signal drain
    // (there is one for the whole process), so a crash after a rotation still
    // drains the file being written.
    void takeOverCrashHandling(CANTraceFileLogger& previous);

    // Tests hold the writer off to fill the ring deterministically.
    void holdWriterForTesting(bool hold) { writerHeld_.store(hold, std::memory_order_release); }

private:
    struct Slot {
        std::atomic<uint64_t> sequence{0};
        Entry entry;
    };

    bool enqueue(const Entry& entry);
    bool dequeue(Entry& entry);
    void writerLoop();
    static void installSignalHandlers(CANTraceFileLogger* logger);
    static void restoreSignalHandlers();
    static void handleFatalSignal(int signal, siginfo_t* info, void* context);

    std::string path_;
    std::array<char, 24> rxName_{};
    size_t rxNameLength_ = 0;
    std::array<char, 24> txName_{};
    size_t txNameLength_ = 0;
    std::unique_ptr<Slot[]> ring_;
    size_t capacity_ = 0;
    uint64_t mask_ = 0;
    alignas(64) std::atomic<uint64_t> enqueuePos_{0};
    alignas(64) std::atomic<uint64_t> dequeuePos_{0};
    alignas(64) std::atomic<uint64_t> recorded_{0};
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> failed_{0};
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> writerHeld_{false};
    bool installedHandlers_ = false;
    std::thread writer_;
};

}  // namespace karv::desktop
