/*
 * Formats one log line from a level, a channel and a message, with local wall-clock time to the
 * millisecond and optional terminal colours, then writes it to standard output. The level picks
 * the letter and colour, the colour check runs anew on every call, and the whole line is built
 * before the single write.
 */
#include "model/ConsoleLog.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace karv::logging {
namespace {


struct LevelStyle {
    char letter;
    const char* colour;
};

LevelStyle styleFor(ConsoleLogLevel level) {
    // Level 2 and any value outside 0..4 fall to the default, so both print as Info.
    switch (static_cast<unsigned>(level)) {
        case 0: return {'E', "\x1b[31;1m"};
        case 1: return {'W', "\x1b[33;1m"};
        case 3: return {'D', "\x1b[36m"};
        case 4: return {'V', "\x1b[90m"};
        default: return {'I', "\x1b[32m"};
    }
}

bool shouldColour() {
    // This runs on every call, so redirecting output or changing the environment takes effect on
    // the next line.
    if (isatty(1) != 1) return false;
    const char* term = std::getenv("TERM");
    if (term == nullptr || std::strcmp(term, "dumb") == 0) return false;
    return std::getenv("NO_COLOR") == nullptr;
}

}  // namespace

void emitConsoleLog(ConsoleLogLevel level, const char* channel, std::string_view message) {
    const LevelStyle style = styleFor(level);
    const char* channelText = (channel == nullptr || channel[0] == '\0') ? "Karvelo" : channel;
    const size_t channelLength = std::strlen(channelText);
    const bool colour = shouldColour();

    const auto now = std::chrono::system_clock::now();
    // Seconds and milliseconds come from one sample: 1234567 microseconds give second 1 and
    // millisecond 234.
    const long long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char dateText[24];
    // If formatting fails, the date is left empty and the line starts with the millisecond
    // fraction.
    if (std::strftime(dateText, sizeof dateText, "%Y-%m-%d %H:%M:%S", &local) == 0) dateText[0] = '\0';
    char timeText[32];
    std::snprintf(timeText, sizeof timeText, "%s.%03lld", dateText, (micros / 1000) % 1000);

    std::string line;
    line.reserve(message.size() + channelLength + 48);
    line += timeText;
    line += ' ';
    if (colour) {
        line += style.colour;
        line += style.letter;
        line += "\x1b[0m";
    } else {
        line += style.letter;
    }
    line += ' ';
    if (colour) {
        line += "\x1b[34;1m";
        line.append(channelText, channelLength);
        line += "\x1b[0m";
    } else {
        line.append(channelText, channelLength);
    }
    line += "  ";
    line.append(message.data(), message.size());
    line += '\n';
    ssize_t ignored = ::write(1, line.data(), line.size());
    (void)ignored;
}

}  // namespace karv::logging
