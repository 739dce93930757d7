/*
 * Builds, parses and prints CAN frames. The classic and fd factories check the 29-bit id limit and
 * the payload length, then a shared builder fills the fixed data array. parse reads the text form
 * ID#DATA into a classic frame. toString and payload read back only the first length bytes.
 */
#include "model/CANFrame.h"

#include <algorithm>
#include <stdexcept>

namespace karv {

namespace {

// 2^29: ids from 0 to 0x1FFFFFFF are accepted.
constexpr uint32_t kIdLimit = 1u << 29;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void checkId(uint32_t id) {
    if (id >= kIdLimit) throw std::invalid_argument("CAN arbitration id exceeds 29-bit range");
}

// Callers check the payload length first; an id above 0x7FF is marked extended, so 0x800 is
// extended and 0x7FF is not.
CANFrame build(uint32_t id, std::span<const uint8_t> bytes, bool fd) {
    CANFrame frame;
    frame.id = id;
    frame.isFD = fd;
    frame.extended = id > 0x7FF;
    frame.length = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), frame.data.begin());
    return frame;
}

}  // namespace

CANFrame CANFrame::classic(uint32_t id, std::span<const uint8_t> bytes) {
    checkId(id);
    if (bytes.size() > 8) throw std::invalid_argument("classic CAN payload exceeds 8 bytes");
    return build(id, bytes, false);
}

CANFrame CANFrame::classic(uint32_t id, std::initializer_list<uint8_t> bytes) {
    return classic(id, std::span<const uint8_t>(bytes.begin(), bytes.size()));
}

CANFrame CANFrame::fd(uint32_t id, std::span<const uint8_t> bytes) {
    checkId(id);
    if (!isValidFDLength(bytes.size())) {
        throw std::invalid_argument("CAN FD payload length is not representable by a CAN FD DLC");
    }
    return build(id, bytes, true);
}

CANFrame CANFrame::fd(uint32_t id, std::initializer_list<uint8_t> bytes) {
    return fd(id, std::span<const uint8_t>(bytes.begin(), bytes.size()));
}

// FD lengths are 0 to 8 or one of the steps 12, 16, 20, 24, 32, 48 and 64, so 9 or 10 is refused.
bool CANFrame::isValidFDLength(size_t length) {
    switch (length) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8:
        case 12: case 16: case 20: case 24: case 32: case 48: case 64:
            return true;
        default:
            return false;
    }
}

// Rounds a length up to the next FD length: 9 gives 12, 33 gives 48, and anything above 48, even
// past 64, gives 64.
size_t CANFrame::fdLengthFor(size_t length) {
    if (length <= 8) return length;
    for (size_t candidate : {size_t{12}, size_t{16}, size_t{20}, size_t{24}, size_t{32}, size_t{48}}) {
        if (length <= candidate) return candidate;
    }
    return 64;
}

CANFrame CANFrame::parse(std::string_view text) {
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos) throw std::invalid_argument("CAN frame must use ID#DATA format");

    std::string_view idText = text.substr(0, hash);
    // An optional 0x or 0X prefix is dropped; "0x" alone leaves an empty id, which is refused.
    if (idText.size() >= 2 && idText[0] == '0' && (idText[1] == 'x' || idText[1] == 'X')) {
        idText.remove_prefix(2);
    }
    if (idText.empty()) throw std::invalid_argument("invalid CAN arbitration id");
    uint64_t id = 0;
    for (char c : idText) {
        const int digit = hexValue(c);
        if (digit < 0) throw std::invalid_argument("invalid CAN arbitration id");
        id = id * 16 + static_cast<uint64_t>(digit);
        // Checked after each digit, so a long id cannot overflow before the 29-bit check:
        // "1FFFFFFF" passes, while "20000000" fails in checkId.
        if (id > 0xFFFFFFFFull) throw std::invalid_argument("invalid CAN arbitration id");
    }
    checkId(static_cast<uint32_t>(id));

    std::string dataText;
    // Whitespace anywhere in the data is dropped, so "123#DE AD" gives the two bytes DE and AD.
    for (char c : text.substr(hash + 1)) {
        if (!isBlank(c)) dataText.push_back(c);
    }
    // Allows at most 16 hex digits in pairs, so an odd count or more than 8 bytes is refused; an
    // empty data part gives a zero-length frame.
    if (dataText.size() > 16 || dataText.size() % 2 != 0) {
        throw std::invalid_argument("classic CAN payload must contain 0 to 8 bytes");
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(dataText.size() / 2);
    for (size_t i = 0; i < dataText.size(); i += 2) {
        const int high = hexValue(dataText[i]);
        const int low = hexValue(dataText[i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("invalid CAN byte");
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    // Text always yields a classic frame; FD frames come only from fd().
    return classic(static_cast<uint32_t>(id), bytes);
}

// Prints the id in uppercase hex without leading zeros, then the length and each byte, as in
// "0x123 [2] DE AD".
std::string CANFrame::toString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    std::string idText;
    uint32_t value = id;
    do {
        idText.insert(idText.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    text += idText;
    text += " [";
    text += std::to_string(length);
    text += ']';
    // Bounded by the array size as well, in case length exceeds it.
    const size_t count = std::min<size_t>(length, data.size());
    for (size_t i = 0; i < count; ++i) {
        text += ' ';
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0xF];
    }
    return text;
}

// Copies only the first length bytes of the fixed array.
std::vector<uint8_t> CANFrame::payload() const {
    const size_t count = std::min<size_t>(length, data.size());
    return std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace karv
