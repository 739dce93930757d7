// Writes the import benchmark's candump -L log: `candump-traffic-log FRAMES FILE`.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "CandumpTraffic.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: candump-traffic-log FRAMES FILE\n";
        return 2;
    }
    char* end = nullptr;
    // Base 10 is required, and `end` must have moved and must reach the string's end, so "" and
    // "12x" are refused. 0 and counts above 100000000 are refused too.
    const unsigned long long frames = std::strtoull(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || frames == 0 || frames > 100000000ull) {
        std::cerr << "candump-traffic-log: FRAMES must be a count from 1 to 100000000\n";
        return 2;
    }
    // Truncation replaces any existing file.
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "candump-traffic-log: cannot write " << argv[2] << "\n";
        return 1;
    }
    karv::bench::CandumpTraffic traffic;
    std::string chunk;
    for (unsigned long long left = frames; left > 0;) {
        // Each chunk holds at most 65536 frames, which bounds the string's size; 100000 frames are
        // written as 65536 and then 34464.
        const size_t now = static_cast<size_t>(left < 65536 ? left : 65536);
        chunk.clear();
        traffic.append(chunk, now);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        left -= now;
    }
    // Closing flushes the stream, so a failure to write the last data is still caught by the check
    // below.
    out.close();
    if (!out) {
        std::cerr << "candump-traffic-log: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
