#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/OpenPortTestSupport.h"
#include "karv/KarvTestSupport.h"
#include "support/ChildProcess.h"

namespace karv::testing {

// A K-Line receive record: "ar" + channel + L + status + data, L counting the
// status byte and the data.
inline std::string klineRecord(char channel, uint8_t status, const std::vector<uint8_t>& data) {
    std::string r = "ar";
    r.push_back(channel);
    r.push_back(static_cast<char>(data.size() + 1));
    r.push_back(static_cast<char>(status));
    r.append(data.begin(), data.end());
    return r;
}

// The CAN open of an OpenPort at 500000 bit/s, byte for byte.
inline std::string canOpenBytes(unsigned bitrate = 500000) {
    return "\r\n\r\nati\r\nata\r\nato5 2048 " + std::to_string(bitrate) +
           " 0\r\nats5 23 87\r\nats5 24 1\r\natf5 1 0 4\r\n" + std::string(8, '\0');
}

// The K-Line open, byte for byte.
inline std::string klineOpenBytes(const std::string& openLine, char channel = '4') {
    return "\r\n\r\nati\r\nata\r\n" + openLine + "\r\natf" + channel + " 1 0 1\r\n" + std::string(2, '\0');
}

// serialcan-tool as a child process; standard output and standard error go
// to files that the test reads while it runs.
class ToolProcess : public ChildProcess {
public:
    explicit ToolProcess(const std::vector<std::string>& args)
        : ChildProcess(SERIALCAN_TOOL_PROGRAM, args, Errors::Separate) {}
};

}  // namespace karv::testing
