/*
 * Records CAN frames and text markers to a trace file in candump -L form without blocking the
 * callers. record and mark copy each event into a fixed-size lock-free ring of sequence-numbered
 * slots; a full ring drops the event and counts it. A lower-priority writer thread drains the ring
 * in batches, formats lines and appends them to the file, and on shutdown keeps draining until the
 * ring is empty. One logger at a time can register for fatal signals, whose handler writes what is
 * left straight to the file before passing the signal on.
 */
#include "karv/CANTraceFileLogger.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace karv::desktop {
namespace {

// The fatal-signal drain shares the ring positions, slot sequences and counters
// with the writer; inside a signal handler only lock-free atomics are safe.
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<CANTraceFileLogger*>::is_always_lock_free);

// Parallel to gPreviousActions: index i holds the action replaced for kFatalSignals[i].
constexpr int kFatalSignals[5] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
std::atomic<CANTraceFileLogger*> gCrashLogger{nullptr};
struct sigaction gPreviousActions[5];

constexpr char kHex[] = "0123456789ABCDEF";
constexpr size_t kBatchEntries = 512;
constexpr size_t kBatchBufferBytes = 128 * 1024;

// Returns 0 when the clock cannot be read.
uint64_t realtimeNanos() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Writes everything, repeating after partial writes and interruptions.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes no terminator and returns the digit count; 0 writes "0" and the largest value needs 20
// digits.
size_t appendDecimal(char* out, uint64_t value) {
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    return count;
}

// A run of other characters becomes one dash between kept ones: "ECU sim #1" gives "ECU-sim-1".
// The result is cut to 48 characters, trailing dashes and dots are dropped, and an empty result
// becomes "session".
std::string labelPart(const std::string& label) {
    std::string out;
    bool pendingSeparator = false;
    for (char c : label) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '.';
        if (keep) {
            if (pendingSeparator && !out.empty()) out += '-';
            pendingSeparator = false;
            out += c;
        } else {
            pendingSeparator = true;
        }
    }
    if (out.size() > 48) out.resize(48);
    while (!out.empty() && (out.back() == '-' || out.back() == '.')) out.pop_back();
    if (out.empty()) out = "session";
    return out;
}

}  // namespace

// A path that is not an existing directory, including one whose check fails, is the file name
// itself. For a directory the name is karv-, the label part, local time and .log, with -2 up to
// -1000 added until an unused name is found.
std::string CANTraceFileLogger::resolveLogPath(const std::string& argument, const std::string& label) {
    if (argument.empty()) throw std::runtime_error("CAN trace log path must not be empty");
    std::error_code ec;
    if (!std::filesystem::is_directory(argument, ec)) return argument;

    const std::string part = labelPart(label);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char timeText[32];
    std::strftime(timeText, sizeof timeText, "%Y%m%d-%H%M%S", &local);

    for (int n = 1; n <= 1000; ++n) {
        std::string name = "karv-" + part + "-" + timeText;
        if (n > 1) {
            // Two appends: "-" + text draws a false -Wrestrict from GCC 12 at -O2 (GCC bug 105329).
            name += '-';
            name += std::to_string(n);
        }
        name += ".log";
        const std::filesystem::path candidate = std::filesystem::path(argument) / name;
        std::error_code existsError;
        if (!std::filesystem::exists(candidate, existsError)) {
            return candidate.lexically_normal().string();
        }
    }
    throw std::runtime_error("Cannot find an unused CAN trace log name in " + argument);
}

CANTraceFileLogger::CANTraceFileLogger(Options options) : path_(std::move(options.path)) {
    if (path_.empty()) throw std::runtime_error("CAN trace log path must not be empty");

    // The channel is cut to 20 characters before rx and tx are appended.
    std::string channel = options.channel.empty() ? std::string("karv") : options.channel;
    if (channel.size() > 20) channel.resize(20);
    const std::string rx = channel + "rx";
    const std::string tx = channel + "tx";
    std::memcpy(rxName_.data(), rx.data(), rx.size());
    rxNameLength_ = rx.size();
    std::memcpy(txName_.data(), tx.data(), tx.size());
    txNameLength_ = tx.size();

    // Rounds the capacity up to a power of two, at least 1024, so pos & mask_ picks a slot: 3000
    // becomes 4096 with mask 4095.
    size_t wanted = std::max<size_t>(options.capacity, 1024);
    capacity_ = 1024;
    while (capacity_ < wanted) {
        if (capacity_ > (SIZE_MAX >> 1)) throw std::runtime_error("CAN trace log capacity is too large");
        capacity_ <<= 1;
    }
    mask_ = capacity_ - 1;
    // The system may promise more memory than it has and only fail once the ring
    // is touched, so a ring larger than physical memory is refused up front.
    const std::string tooLarge = "Cannot allocate a CAN trace ring of " + std::to_string(capacity_) + " entries";
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0 &&
        capacity_ > static_cast<size_t>(pages) / sizeof(Slot) * static_cast<size_t>(pageSize)) {
        throw std::runtime_error(tooLarge);
    }
    try {
        ring_.reset(new Slot[capacity_]);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(tooLarge);
    }
    // Slot i starts with sequence i, meaning free for position i.
    for (size_t i = 0; i < capacity_; ++i) ring_[i].sequence.store(i, std::memory_order_relaxed);

    // Appends to an existing log; O_CLOEXEC keeps the descriptor out of child processes.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::runtime_error("Cannot open CAN trace log " + path_ + ": " + std::strerror(errno));
    }
    const std::string header = "# Karvelo++ CAN trace, candump -L format\n# channel " + rx +
                               " = into the emulation, " + tx + " = out of it\n";
    writeAll(fd_, header.data(), header.size());

    if (options.installCrashHandler) {
        CANTraceFileLogger* expected = nullptr;
        // Only the logger that claims the empty global pointer installs handlers; later ones trace
        // without crash draining.
        if (gCrashLogger.compare_exchange_strong(expected, this)) {
            installSignalHandlers(this);
            installedHandlers_ = true;
        }
    }

    try {
        writer_ = std::thread([this] { writerLoop(); });
    } catch (...) {
        if (installedHandlers_) {
            restoreSignalHandlers();
            gCrashLogger.store(nullptr);
        }
        ::close(fd_);
        throw;
    }
}

CANTraceFileLogger::~CANTraceFileLogger() {
    // Handlers are removed first so a fatal signal during shutdown cannot drain a logger being
    // torn down; clearing writerHeld_ and setting stop_ lets the writer flush the ring before the
    // join, and the file is closed last.
    if (installedHandlers_) {
        restoreSignalHandlers();
        gCrashLogger.store(nullptr);
    }
    writerHeld_.store(false, std::memory_order_release);
    stop_.store(true, std::memory_order_release);
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
}

// Sequence equal to pos: the slot is free and this producer claims it by advancing enqueuePos_.
// Below pos: the slot still holds an entry from one lap earlier, so the ring is full and the entry
// is dropped. Above pos: another producer took pos, so reload and retry. Storing pos + 1 hands the
// slot to the consumer.
bool CANTraceFileLogger::enqueue(const Entry& entry) {
    uint64_t pos = enqueuePos_.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = ring_[pos & mask_];
        const uint64_t seq = slot.sequence.load(std::memory_order_acquire);
        if (seq == pos) {
            if (enqueuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                slot.entry = entry;
                slot.sequence.store(pos + 1, std::memory_order_release);
                recorded_.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
        } else if (seq < pos) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        } else {
            pos = enqueuePos_.load(std::memory_order_relaxed);
        }
    }
}

// A slot is ready when its sequence is pos + 1; lower means empty. Consuming stores pos +
// capacity_, freeing the slot for the producer one lap later: with capacity 1024 slot 0 goes 0, 1,
// 1024.
bool CANTraceFileLogger::dequeue(Entry& entry) {
    uint64_t pos = dequeuePos_.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = ring_[pos & mask_];
        const uint64_t seq = slot.sequence.load(std::memory_order_acquire);
        if (seq == pos + 1) {
            if (dequeuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                entry = slot.entry;
                slot.sequence.store(pos + capacity_, std::memory_order_release);
                return true;
            }
        } else if (seq < pos + 1) {
            return false;
        } else {
            pos = dequeuePos_.load(std::memory_order_relaxed);
        }
    }
}

// Frame timestamps in microseconds become nanoseconds and frames without one take wall-clock time.
// TraceDirection::Rx sets kFlagFromEmulation, which formatLine prints under the tx channel name.
// Data is cut to 64 bytes.
void CANTraceFileLogger::record(TraceDirection direction, const CANFrame& frame) {
    Entry entry;
    entry.time = frame.timestampUs ? *frame.timestampUs * 1000ull : realtimeNanos();
    entry.id = frame.id;
    entry.length = std::min<uint8_t>(frame.length, 64);
    entry.flags = 0;
    if (direction == TraceDirection::Rx) entry.flags |= kFlagFromEmulation;
    if (frame.extended) entry.flags |= kFlagExtended;
    if (frame.isFD) entry.flags |= kFlagFD;
    std::memcpy(entry.data.data(), frame.data.data(), entry.length);
    enqueue(entry);
}

// Marker text keeps printable ASCII only, other bytes become spaces, and it is cut to 64 bytes
// with trailing spaces removed.
void CANTraceFileLogger::mark(std::string_view text) {
    Entry entry;
    entry.time = realtimeNanos();
    entry.id = 0;
    entry.flags = kFlagMarker;
    size_t length = std::min<size_t>(text.size(), 64);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        entry.data[i] = (c >= 32 && c <= 126) ? c : ' ';
    }
    while (length > 0 && entry.data[length - 1] == ' ') --length;
    entry.length = static_cast<uint8_t>(length);
    enqueue(entry);
}

size_t CANTraceFileLogger::formatLine(const Entry& entry, char* out) const {
    size_t n = 0;
    const uint64_t seconds = entry.time / 1000000000ull;
    const uint64_t micros = (entry.time / 1000ull) % 1000000ull;
    auto appendMicros = [&] {
        uint64_t value = micros;
        // Micros are zero-padded to six digits, filled from the right.
        for (int i = 5; i >= 0; --i) {
            out[n + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        n += 6;
    };
    const size_t length = std::min<size_t>(entry.length, 64);
    if (entry.flags & kFlagMarker) {
        out[n++] = '#';
        out[n++] = ' ';
        n += appendDecimal(out + n, seconds);
        out[n++] = '.';
        appendMicros();
        std::memcpy(out + n, " -- ", 4);
        n += 4;
        std::memcpy(out + n, entry.data.data(), length);
        n += length;
        out[n++] = '\n';
        return n;
    }
    out[n++] = '(';
    n += appendDecimal(out + n, seconds);
    out[n++] = '.';
    appendMicros();
    out[n++] = ')';
    out[n++] = ' ';
    if (entry.flags & kFlagFromEmulation) {
        std::memcpy(out + n, txName_.data(), txNameLength_);
        n += txNameLength_;
    } else {
        std::memcpy(out + n, rxName_.data(), rxNameLength_);
        n += rxNameLength_;
    }
    out[n++] = ' ';
    if (entry.flags & kFlagExtended) {
        for (int shift = 28; shift >= 0; shift -= 4) out[n++] = kHex[(entry.id >> shift) & 0xF];
    } else {
        for (int shift = 8; shift >= 0; shift -= 4) out[n++] = kHex[(entry.id >> shift) & 0xF];
    }
    out[n++] = '#';
    if (entry.flags & kFlagFD) {
        out[n++] = '#';
        out[n++] = '0';
    }
    for (size_t i = 0; i < length; ++i) {
        out[n++] = kHex[entry.data[i] >> 4];
        out[n++] = kHex[entry.data[i] & 0xF];
    }
    out[n++] = '\n';
    return n;
}

// While writerHeld_ is set and stop_ is not, the writer only sleeps. Otherwise it formats up to
// 512 entries into one buffer, writes them at once and counts them as written or failed. A full
// batch loops at once, a partial one sleeps 20 ms, and once stop_ is set it keeps going until a
// batch comes up empty.
void CANTraceFileLogger::writerLoop() {
    // Logging is background work: let the bus and the services go first.
    setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    std::vector<char> buffer(kBatchBufferBytes);
    for (;;) {
        if (writerHeld_.load(std::memory_order_acquire) && !stop_.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        size_t used = 0;
        size_t taken = 0;
        Entry entry;
        while (taken < kBatchEntries && dequeue(entry)) {
            used += formatLine(entry, buffer.data() + used);
            ++taken;
        }
        if (used > 0) {
            if (writeAll(fd_, buffer.data(), used)) {
                written_.fetch_add(taken, std::memory_order_release);
            } else {
                failed_.fetch_add(taken, std::memory_order_release);
            }
        }
        if (taken == kBatchEntries) continue;
        if (!stop_.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (taken == 0) break;
    }
}

// Uses only a stack buffer, formatLine and write, and takes entries through the same dequeue as
// the writer thread, so each entry is written by at most one of them. It stops after capacity_
// entries so producers still running cannot keep it going.
void CANTraceFileLogger::drainFromSignalHandler() {
    if (fd_ < 0) return;
    static const char kMarker[] = "# crash dump follows\n";
    writeAll(fd_, kMarker, sizeof kMarker - 1);
    char line[kMaxLineLength];
    Entry entry;
    for (size_t i = 0; i < capacity_ && dequeue(entry); ++i) {
        const size_t n = formatLine(entry, line);
        if (writeAll(fd_, line, n)) written_.fetch_add(1, std::memory_order_relaxed);
    }
}

// Moves the crash registration from previous to this logger when previous still holds it;
// installed handlers and saved actions stay as they are.
void CANTraceFileLogger::takeOverCrashHandling(CANTraceFileLogger& previous) {
    if (!previous.installedHandlers_ || installedHandlers_) return;
    CANTraceFileLogger* expected = &previous;
    if (gCrashLogger.compare_exchange_strong(expected, this)) {
        previous.installedHandlers_ = false;
        installedHandlers_ = true;
    }
}

// After draining, restores the action saved for this signal and raises it again unless that action
// ignores it, so the earlier handler or default action still runs; the signal is blocked while
// this handler runs, so the raise takes effect once it returns.
void CANTraceFileLogger::handleFatalSignal(int signal, siginfo_t*, void*) {
    if (CANTraceFileLogger* logger = gCrashLogger.load()) logger->drainFromSignalHandler();
    for (size_t i = 0; i < 5; ++i) {
        if (kFatalSignals[i] != signal) continue;
        sigaction(signal, &gPreviousActions[i], nullptr);
        if (gPreviousActions[i].sa_handler != SIG_IGN) raise(signal);
        return;
    }
}

void CANTraceFileLogger::installSignalHandlers(CANTraceFileLogger*) {
    // A stack overflow can only be drained on a stack of its own: give the
    // installing thread (the program's main thread) an alternate signal stack
    // unless something else has set one up already.
    static std::array<char, 64 * 1024> alternateStack;
    stack_t current{};
    // SS_DISABLE means no alternate stack is active on this thread.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t stack{};
        stack.ss_sp = alternateStack.data();
        stack.ss_size = alternateStack.size();
        stack.ss_flags = 0;
        sigaltstack(&stack, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = &CANTraceFileLogger::handleFatalSignal;
    // SA_SIGINFO selects the three-argument handler and SA_ONSTACK runs it on the alternate stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < 5; ++i) sigaction(kFatalSignals[i], &action, &gPreviousActions[i]);
}

void CANTraceFileLogger::restoreSignalHandlers() {
    for (size_t i = 0; i < 5; ++i) sigaction(kFatalSignals[i], &gPreviousActions[i], nullptr);
}

}  // namespace karv::desktop
