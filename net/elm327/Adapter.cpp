// The adapter's line interpreter: settings, the handling of one typed line,
// the reply layout, and the hexadecimal and protocol texts it reads and prints.
#include "net/elm327/Adapter.h"

#include <array>
#include <cctype>
#include <exception>
#include <stdexcept>

namespace karv::elm327 {

namespace {

// One selectable protocol: the ATSP/ATTP texts that choose it, its ATDP and ATDPN texts, and the
// receive filter and mask loaded when it is chosen.
struct ProtocolEntry {
    uint32_t number;
    std::array<std::string_view, 3> arguments;  // unused slots are empty
    const char* description;
    const char* numberText;
    uint32_t defaultRequestId;
    uint32_t filter;
    uint32_t mask;
};

// Protocols 1 to 6; 0 is the automatic search.
const ProtocolEntry kProtocols[] = {
    {1, {"6", "06", "60"}, "ISO 15765-4 (CAN 11/500)", "6", 0x7DF, 0x7E8, 0x7F8},
    {2, {"7", "07", "70"}, "ISO 15765-4 (CAN 29/500)", "7", 0x18DB33F1, 0x18DAF100, 0x1FFFFF00},
    {3, {"8", "08", "80"}, "ISO 15765-4 (CAN 11/250)", "8", 0x7DF, 0x7E8, 0x7F8},
    {4, {"9", "09", "90"}, "ISO 15765-4 (CAN 29/250)", "9", 0x18DB33F1, 0x18DAF100, 0x1FFFFF00},
    {5, {"B"}, "User1 (CAN 11/125)", "B", 0x7DF, 0x7E8, 0x7F8},
    {6, {"C"}, "User2 (CAN 11/50)", "C", 0x7DF, 0x7E8, 0x7F8},
};

// Returns null for 0, the automatic search, and for any number outside the table.
const ProtocolEntry* findProtocol(uint32_t number) {
    for (const ProtocolEntry& entry : kProtocols) {
        if (entry.number == number) return &entry;
    }
    return nullptr;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Stops as soon as the value passes 32 bits, so the 64-bit accumulator cannot overflow: "FFFFFFFF"
// gives 0xFFFFFFFF, while "100000000" fails.
uint32_t parseHexUInt(std::string_view text, bool& ok) {
    ok = false;
    if (text.empty()) return 0;
    uint64_t value = 0;
    for (char c : text) {
        const int digit = hexValue(c);
        if (digit < 0) return 0;
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFull) return 0;
    }
    ok = true;
    return static_cast<uint32_t>(value);
}

// The high nibble is printed first: 0x3A gives "3A".
std::string hexByte(uint8_t value) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[value >> 4], digits[value & 0x0F]};
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Starts from reset so the power-on values are set in one place.
Adapter::Adapter() { reset(); }

void Adapter::reset() {
    {
        // Only these receive members are touched under the lock, because feed may write them from
        // another thread.
        std::lock_guard<std::mutex> lock(receiveMutex);
        activeRequest.reset();
        busActivitySeen = false;
    }
    monitoring = false;
    echo = true;
    linefeeds = false;
    spaces = true;
    canAutoFormat = true;
    variableDlc = false;
    headers = false;
    responses = true;
    segmentedReceive = false;
    segmentedTransmit = false;
    header = 0;
    txExtAddress.reset();
    rxExtAddress.reset();
    protocol = 0;
    autoFallbackProtocol.reset();
    // Protocol 0 has no table entry, so the filter and mask both become 0.
    loadProtocolFilter(protocol);
    receiveFilterSet = false;
    flowControlHeader.reset();
    flowControlData = {0x30, 0x00, 0x00};
    flowControlMode = 0;
    flowControlPairs.clear();
    testerAddress = 0xF1;
    responseTimeoutMs = 200;
    periodicMessages.clear();
    tp20Open = false;
    tp20Target = 0x01;
    tp20SetupId = 0x200;
    tp20RxId = 0x300;
    tp20TxId = 0;
    tp20App = 0x01;
    tp20BlockSizeRequested = 0x0F;
    tp20BlockSize = 0x0F;
    tp20Timing = {0xC4, 0xFF, 0x01, 0xFF};
    tp20TxSequence = 0;
    tp20RxSequence = 0;
}

void Adapter::loadProtocolFilter(uint32_t number) {
    const ProtocolEntry* entry = findProtocol(number);
    receiveFilter = entry != nullptr ? entry->filter : 0;
    receiveMask = entry != nullptr ? entry->mask : 0;
}

std::string Adapter::handleLine(std::string line) { return replyToLine(std::move(line), false); }

std::string Adapter::refuseOverlongLine(std::string line) { return replyToLine(std::move(line), true); }

std::string Adapter::replyToLine(std::string line, bool overlong) {
    // Periodic frames that are due go out before the line's own traffic.
    pollPeriodic();

    // The echo shows the line as typed; the command has no blanks and is upper case.
    const std::string typed = std::move(line);
    std::string command;
    if (!overlong) {
        command.reserve(typed.size());
        // Blanks are removed and letters are upper-cased, so "01 0c" becomes "010C"; trailing CR
        // and LF are then trimmed. An overlong line leaves the command empty.
        for (char c : typed) {
            if (c != ' ') command.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
        while (!command.empty() && (command.back() == '\r' || command.back() == '\n')) command.pop_back();
    }

    if (command == "ATMA") {
        // Monitoring streams nothing; it only makes the next line stop it.
        monitoring = true;
        // This reply has no prompt. With echo off or an empty line, it is empty.
        return echo && !typed.empty() ? typed + lineEnding() : std::string();
    }

    std::vector<std::string> lines;
    if (echo && !typed.empty()) lines.push_back(typed);
    // Any line typed during monitoring, even an empty one, only stops the monitoring; the line
    // itself is not run.
    if (monitoring) {
        monitoring = false;
        lines.push_back("STOPPED");
        return finishLines(lines);
    }

    std::string answer;
    try {
        // Whatever the kept part would mean, a cut line is no command.
        answer = overlong ? std::string("?") : answerLine(command, lines);
    } catch (const std::exception&) {
        // An identifier above 29 bits, a payload no frame or ISO-TP message can
        // carry, or non-hex flow-control data: the tester gets "?" like for any
        // refused command, and no request stays open.
        endCollecting();
        answer = "?";
    }
    // With responses off, the answer is dropped while the echo still shows. An empty answer adds
    // no line.
    if (responses && !answer.empty()) lines.push_back(answer);
    return finishLines(lines);
}

std::string Adapter::answerLine(const std::string& command, std::vector<std::string>& lines) {
    // An empty line repeats the last request, or is refused when no request has been made.
    if (command.empty()) {
        if (!lastRequest) return "?";
        const BusRequest repeated = *lastRequest;
        return handleBusCommand(repeated);
    }
    bool allHex = true;
    for (char c : command) {
        if (hexValue(c) < 0) {
            allHex = false;
            break;
        }
    }
    if (!allHex) return handleAdapterCommand(command);

    std::string digits = command;
    std::optional<uint32_t> limit;
    // An odd count of hex digits that ends in a decimal digit carries a response limit: "010C1"
    // sends 01 0C and prints at most one answer line. When the last digit is A to F, the line is
    // tried as an adapter command.
    if (digits.size() % 2 == 1) {
        const char last = digits.back();
        if (last < '0' || last > '9') return handleAdapterCommand(command);
        limit = static_cast<uint32_t>(last - '0');
        digits.pop_back();
    }
    BusRequest request{hexToBytes(digits), limit, std::nullopt};
    lastRequest = request;
    // In automatic mode with no answer seen yet, the search is announced and the fallback
    // protocol, or protocol 1, is chosen. A filter the user set stays in place.
    if (protocol == 0 && !activitySeen()) {
        lines.push_back("SEARCHING...");
        protocol = autoFallbackProtocol.value_or(1);
        if (!receiveFilterSet) loadProtocolFilter(protocol);
    }
    return handleBusCommand(request);
}

// With linefeeds off, the lines "010C" and "41 0C 1A F8" give "010C\r41 0C 1A F8\r\r>"; no lines
// give just ">".
std::string Adapter::finishLines(const std::vector<std::string>& lines) const {
    const std::string ending = lineEnding();
    std::string out;
    for (const std::string& line : lines) out += line + ending;
    if (!lines.empty()) out += ending;
    out += ">";
    return out;
}

// Unlike finishLines, no ending follows the last line.
std::string Adapter::joinLines(const std::vector<std::string>& lines) const {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += lineEnding();
        out += lines[i];
    }
    return out;
}

std::vector<uint8_t> Adapter::hexToBytes(const std::string& text) const {
    std::vector<uint8_t> bytes;
    if (text.empty()) return bytes;
    // A leading '0' fills an odd count, so "ABC" gives 0x0A 0xBC.
    const std::string digits = text.size() % 2 == 1 ? "0" + text : text;
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int high = hexValue(digits[i]);
        const int low = hexValue(digits[i + 1]);
        if (high < 0 || low < 0) throw std::runtime_error("invalid hex byte");
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::string Adapter::formatHeader(uint32_t id) const {
    static const char digits[] = "0123456789ABCDEF";
    // 0x7E8 gives "7E8" and 0x18DAF110 gives "18DAF110". 0x800 gives "00000800", because the loop
    // stops at zero and leaves the leading zeros.
    const int width = id < 0x800 ? 3 : 8;
    std::string out(static_cast<size_t>(width), '0');
    for (int i = width - 1; i >= 0 && id != 0; --i) {
        out[static_cast<size_t>(i)] = digits[id & 0x0F];
        id >>= 4;
    }
    return out;
}

bool Adapter::setHeader(const std::string& text, uint32_t& value) const {
    if (text.size() != 3 && text.size() != 6 && text.size() != 8) return false;
    const std::string_view digits =
        text.size() == 6 && startsWith(text, "000") ? std::string_view(text).substr(3) : std::string_view(text);
    bool ok = false;
    const uint32_t parsed = parseHexUInt(digits, ok);
    if (ok) value = parsed;
    return ok;
}

bool Adapter::setProtocol(const std::string& text) {
    for (const ProtocolEntry& entry : kProtocols) {
        for (std::string_view argument : entry.arguments) {
            // An explicit protocol forgets earlier bus activity, the automatic fallback and any
            // user filter, then loads the entry's filter and mask.
            if (argument.empty() || text != argument) continue;
            protocol = entry.number;
            setBusActivitySeen(false);
            autoFallbackProtocol.reset();
            receiveFilterSet = false;
            receiveFilter = entry.filter;
            receiveMask = entry.mask;
            return true;
        }
    }
    // Choosing automatic keeps the current filter and the activity flag.
    if (text == "0" || text == "00" || text == "A0" || text == "0A") {
        protocol = 0;
        autoFallbackProtocol.reset();
        return true;
    }
    if (text.size() == 2 && text[0] == 'A' && text[1] >= '6' && text[1] <= '9') {
        protocol = 0;
        // "A6" to "A9" make protocols 1 to 4 the fallback: '7' - '5' gives 2, and
        // protocolNumberText adds 5 back to print "A7".
        autoFallbackProtocol = static_cast<uint32_t>(text[1] - '5');
        return true;
    }
    return false;
}

std::string Adapter::protocolDescription() const {
    if (protocol == 0) return "Automatic";
    const ProtocolEntry* entry = findProtocol(protocol);
    // A protocol number missing from the table reads "Unknown".
    return entry != nullptr ? entry->description : "Unknown";
}

std::string Adapter::protocolNumberText() const {
    if (protocol == 0) {
        if (autoFallbackProtocol && *autoFallbackProtocol >= 1 && *autoFallbackProtocol <= 4) {
            // Appended rather than "A" + text: GCC 12 reports a false
            // -Wrestrict inside operator+ at -O2 (GCC bug 105329).
            std::string text = "A";
            text += std::to_string(*autoFallbackProtocol + 5);
            return text;
        }
        return "A0";
    }
    const ProtocolEntry* entry = findProtocol(protocol);
    return entry != nullptr ? entry->numberText : "0";
}

uint32_t Adapter::defaultRequestId() const {
    // Protocols 2 and 4 are the 29-bit entries in the table; every other protocol, 0 included,
    // uses the 11-bit identifier.
    return protocol == 2 || protocol == 4 ? 0x18DB33F1u : 0x7DFu;
}

}  // namespace karv::elm327
