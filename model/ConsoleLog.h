#pragma once

#include <string_view>

namespace karv::logging {

enum class ConsoleLogLevel : int {
    Error = 0,
    Warning = 1,
    Info = 2,
    Debug = 3,
    Verbose = 4,
};

// Writes one console line "<local time>.<ms> <letter> <channel>  <message>\n" to
// standard output with a single write. Colours only on a terminal whose TERM is
// set and not "dumb", and only while NO_COLOR is unset. A null or empty channel
// is written as "Karvelo"; an unknown level as Info. Write errors are ignored.
void emitConsoleLog(ConsoleLogLevel level, const char* channel, std::string_view message);

}  // namespace karv::logging
