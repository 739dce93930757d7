/*
 * Tests emitConsoleLog, which writes one line per call to descriptor 1: a millisecond timestamp, a
 * level letter, the channel and the message. ANSI colours are added only when the output is a
 * terminal and the environment allows it. captureStdout swaps descriptor 1 for a pipe or
 * pseudo-terminal around each call, and EnvGuard restores TERM and NO_COLOR after the colour test
 * changes them.
 */
#include "karv/ConsoleLog.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <algorithm>
#include <regex>
#include <string>

#include <gtest/gtest.h>

using karv::logging::ConsoleLogLevel;
using karv::logging::emitConsoleLog;

namespace {

// Runs `body` with descriptor 1 pointing at a pipe (or a terminal) and returns
// what was written there.
template <typename Body>
std::string captureStdout(Body body, bool terminal = false) {
    int readFd = -1;
    int writeFd = -1;
    if (terminal) {
        int master = -1;
        int slave = -1;
        // The pseudo-terminal's slave side is put in raw mode, so bytes arrive on the master
        // unchanged, with no "\n" to "\r\n" translation.
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        readFd = master;
        writeFd = slave;
    } else {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        readFd = fds[0];
        writeFd = fds[1];
    }
    // Descriptor 1 is saved so it can be restored after body, whatever body wrote.
    const int saved = dup(1);
    dup2(writeFd, 1);
    body();
    dup2(saved, 1);
    close(saved);
    // The write end is closed so the reader is not waiting on an open writer. The non-blocking
    // reads then stop at the first empty or failed read.
    close(writeFd);
    std::string out;
    fcntl(readFd, F_SETFL, O_NONBLOCK);
    // Nothing reads until body returns, so everything body writes must fit in the pipe or terminal
    // buffer.
    char buffer[65536];
    for (;;) {
        ssize_t n = read(readFd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    close(readFd);
    return out;
}

// EnvGuard remembers whether the variable existed. The destructor puts back the old value, or
// unsets the variable if it was absent. name_ is kept as a pointer, so it must outlive the guard;
// string literals are used here.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
private:
    const char* name_;
    std::optional<std::string> old_;
};

// This matches "YYYY-MM-DD HH:MM:SS.mmm " at the start of a line, so the rest can be compared
// exactly.
const std::regex kLinePrefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");

}  // namespace

TEST(ConsoleLog, PlainLineLayoutForEveryLevel) {
    struct Case { int level; const char* channel; std::string_view message; std::string tail; };
    // Levels 0 to 4 map to E, W, I, D and V, and the out-of-range 7 falls back to I. A null or
    // empty channel prints as "Karvelo", and two spaces separate the channel from the message.
    const Case cases[] = {
        {0, "karvelopp", "boom", "E karvelopp  boom\n"},
        {1, "karvelopp", "abc", "W karvelopp  abc\n"},
        {2, "runtime", "ok", "I runtime  ok\n"},
        {3, "services", "x", "D services  x\n"},
        {4, "control-tcp", "y", "V control-tcp  y\n"},
        {7, "karvelopp", "odd", "I karvelopp  odd\n"},
        {2, nullptr, "null channel", "I Karvelo  null channel\n"},
        {2, "", "empty channel", "I Karvelo  empty channel\n"},
        {2, "c", "", "I c  \n"},
    };
    for (const Case& c : cases) {
        const std::string line = captureStdout(
            [&] { emitConsoleLog(static_cast<ConsoleLogLevel>(c.level), c.channel, c.message); });
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, kLinePrefix)) << line;
        EXPECT_EQ(line.substr(m.length()), c.tail);
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
    }
}

TEST(ConsoleLog, LongMessageIsOneWholeLine) {
    // A 20000-byte message must come out whole, on a single line with one newline.
    const std::string message(20000, 'm');
    const std::string line = captureStdout([&] { emitConsoleLog(ConsoleLogLevel::Info, "ch", message); });
    ASSERT_EQ(line.back(), '\n');
    EXPECT_NE(line.find(message + "\n"), std::string::npos);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(ConsoleLog, ColourOnlyOnAKnownTerminalWithoutNoColor) {
    EnvGuard term("TERM");
    EnvGuard noColor("NO_COLOR");
    struct Case { const char* term; const char* noColor; bool coloured; };
    // Colour needs TERM set and not "dumb"; an empty TERM still counts. NO_COLOR must be unset,
    // since even an empty value disables colour.
    const Case cases[] = {
        {"xterm", nullptr, true},
        {"", nullptr, true},
        {"dumb", nullptr, false},
        {"xterm", "", false},
        {"xterm", "1", false},
        {nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        if (c.term) setenv("TERM", c.term, 1); else unsetenv("TERM");
        if (c.noColor) setenv("NO_COLOR", c.noColor, 1); else unsetenv("NO_COLOR");
        const std::string line =
            captureStdout([] { emitConsoleLog(ConsoleLogLevel::Warning, "karvelopp", "abc"); }, true);
        if (c.coloured) {
            // Warning colours the letter with 33;1 and the channel with 34;1, each followed by a
            // reset.
            EXPECT_NE(line.find("\x1b[33;1mW\x1b[0m \x1b[34;1mkarvelopp\x1b[0m  abc"), std::string::npos)
                << (c.term ? c.term : "(unset)");
        } else {
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << (c.term ? c.term : "(unset)");
        }
    }
    // A file or pipe never gets colours, whatever TERM says.
    setenv("TERM", "xterm", 1);
    unsetenv("NO_COLOR");
    const std::string piped = captureStdout([] { emitConsoleLog(ConsoleLogLevel::Error, "c", "m"); });
    EXPECT_EQ(piped.find('\x1b'), std::string::npos);
    // An unknown level is coloured like Info.
    const std::string odd = captureStdout(
        [] { emitConsoleLog(static_cast<ConsoleLogLevel>(9), "c", "m"); }, true);
    EXPECT_NE(odd.find("\x1b[32mI\x1b[0m"), std::string::npos);
}
