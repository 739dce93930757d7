/*
 * Converts log times to integer microseconds, works out which diagnostic service a reassembled
 * message belongs to, and formats numbers and byte strings as upper-case hexadecimal.
 * secondsToMicros saturates instead of overflowing, and isUsableSeconds tells a caller beforehand
 * whether a time would need that saturation. messageTimeMicros prefers the timestamp, then the
 * first frame index, then zero. takesPart combines messageService and isAcceptedService into the
 * filter that decides which messages enter the analysis.
 */
#include "buslog-import/CanLogRecords.h"

#include <cmath>
#include <limits>

namespace karv::canlog {

namespace {
// 2^63 as a double: the first microsecond value that no longer fits.
constexpr double kMicrosLimit = 9223372036854775808.0;
}  // namespace

bool isUsableSeconds(double seconds) {
    if (!std::isfinite(seconds)) return false;
    // Rounding happens before the range test, so a value like 1.5e-6 s becomes 2 µs and is judged
    // as 2.
    const double micros = std::round(seconds * 1000000.0);
    // The finiteness test on the product catches huge finite inputs whose product overflows to
    // infinity. 2^63 itself is out of range, but -2^63 fits, hence the asymmetric comparisons.
    return std::isfinite(micros) && micros < kMicrosLimit && micros >= -kMicrosLimit;
}

int64_t secondsToMicros(double seconds) {
    // NaN would fail both bound tests and reach a cast that has no defined result, so it maps to
    // 0.
    if (std::isnan(seconds)) return 0;
    const double micros = std::round(seconds * 1000000.0);
    // Positive infinity lands here and gives the largest value; negative infinity is caught by the
    // next test.
    if (micros >= kMicrosLimit) return std::numeric_limits<int64_t>::max();
    if (micros < -kMicrosLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(micros);
}

int64_t messageTimeMicros(const IsoTpMessage& message) {
    // A present timestamp is used even when it is out of range; it is saturated, not skipped.
    if (message.timestamp) return secondsToMicros(*message.timestamp);
    if (!message.frameIndices.empty()) {
        // Without a time, the first frame index serves as an ordinal: index 42 gives 42 µs.
        const uint64_t index = message.frameIndices.front();
        return index > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(index);
    }
    return 0;
}

std::optional<uint8_t> messageService(const IsoTpMessage& message) {
    const auto& p = message.payload;
    if (p.empty()) return std::nullopt;
    if (message.direction == MessageDirection::Request) return p[0];
    // The 0x7F test must come before the offset rule, which would otherwise turn 0x7F into 0x3F.
    // "7F 22 31" gives 0x22, and a lone "7F" gives none.
    if (p[0] == 0x7F) {
        if (p.size() < 2) return std::nullopt;
        return p[1];
    }
    // Positive answers carry the service plus 0x40 (0x62 gives 0x22), so a first byte below 0x40
    // cannot be one.
    if (p[0] < 0x40) return std::nullopt;
    return static_cast<uint8_t>(p[0] - 0x40);
}

bool isAcceptedService(uint8_t s) {
    return (s >= 0x01 && s <= 0x0A) || (s >= 0x10 && s <= 0x3E) || (s >= 0x83 && s <= 0x87);
}

bool takesPart(const IsoTpMessage& message) {
    if (!message.complete || message.payload.empty()) return false;
    const auto s = messageService(message);
    return s && isAcceptedService(*s);
}

std::string plainHexText(uint64_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Without this case the loop would not run and the result would be empty.
    if (value == 0) return "0";
    std::string text;
    while (value) {
        // Digits come out lowest first and each is put in front: 0x1A3 builds "3", "A3", "1A3".
        text.insert(text.begin(), kDigits[value & 0x0F]);
        value >>= 4;
    }
    return text;
}

std::string bytesToHex(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Two digits and one blank per byte, one more than needed.
    text.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) text.push_back(' ');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace karv::canlog
