// Message logs of the Nodalink adapter's desktop software: whole diagnostic
// messages with a time of day, hex dumps of the adapter PDUs it wrote, and
// "#META," lines describing the recording.
#include <exception>
#include <limits>
#include <map>
#include <set>

#include "buslog-import/ConversationAnalysis.h"
#include "buslog-import/LogReaders.h"
#include "buslog-import/LogText.h"
#include "buslog-import/Vin.h"

namespace karv::canlog {

namespace {

// How far after a message an adapter setting may lie and still be used for it, when no setting at
// or before the message fits; 500000 µs is half a second.
constexpr int64_t kArbitrationLookAheadUs = 500000;
// Forward window of 5 s in which responses are gathered to guess the peer of a request that no
// setting explains.
constexpr int64_t kResponderWindowUs = 5000000;

// One parsed message line before it becomes an IsoTpMessage; serviceId stays empty for a negative
// response shorter than two bytes.
struct RawMessage {
    int64_t timeMicros = 0;
    uint32_t canId = 0;
    std::vector<uint8_t> payload;
    MessageDirection direction = MessageDirection::Request;
    std::optional<uint8_t> serviceId;
};

// Identifiers and extended addresses taken from one written adapter PDU; a response identifier
// fits when it agrees with responseId on every bit set in responseMask.
struct NodalinkArbitration {
    int64_t timeMicros = 0;
    uint32_t requestId = 0;
    uint8_t requestExtendedAddress = 0;
    uint32_t responseId = 0;
    uint32_t responseMask = 0;
    uint8_t responseExtendedAddress = 0;
};

// A run of decimal digits read into a signed 32-bit value; longer runs do not
// fit and make the time unreadable.
std::optional<int64_t> digitRun(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // The limit is tested after each digit, so the int64 holds at most ten times the int32
        // maximum plus nine and cannot overflow.
        if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    }
    return value;
}

// H:M:S.F as microseconds since midnight.
std::optional<int64_t> parseTimeOfDay(std::string_view text) {
    // Needs two colons and then a point; hours are not limited to 24, nor minutes and seconds to
    // 59.
    const size_t first = text.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    const size_t second = text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const size_t point = text.find('.', second + 1);
    if (point == std::string_view::npos) return std::nullopt;
    const auto hours = digitRun(text.substr(0, first));
    const auto minutes = digitRun(text.substr(first + 1, second - first - 1));
    const auto seconds = digitRun(text.substr(second + 1, point - second - 1));
    std::string fraction(text.substr(point + 1));
    if (!hours || !minutes || !seconds || fraction.empty()) return std::nullopt;
    for (char c : fraction) {
        if (!isDigit(c)) return std::nullopt;
    }
    // The fraction is padded with zeros or cut to three digits, so ".5" gives 500 ms and ".123456"
    // gives 123 ms; finer digits are dropped.
    fraction.resize(3, '0');
    const int64_t millis = (fraction[0] - '0') * 100 + (fraction[1] - '0') * 10 + (fraction[2] - '0');
    // Example: "01:02:03.45" gives ((3600 + 120 + 3) * 1000 + 450) * 1000 = 3723450000 µs.
    return ((*hours * 3600 + *minutes * 60 + *seconds) * 1000 + millis) * 1000;
}

uint32_t bigEndian32(const std::vector<uint8_t>& b, size_t at) {
    return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
           (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

std::optional<NodalinkArbitration> arbitrationFromPdu(const std::vector<uint8_t>& pdu, int64_t time) {
    // Byte 0 must be 0x1F; bytes 2 and 3 hold the body length big-endian, and the whole body must
    // be present.
    if (pdu.size() < 4 || pdu[0] != 0x1F) return std::nullopt;
    const size_t length = (static_cast<size_t>(pdu[2]) << 8) | pdu[3];
    if (pdu.size() < length + 4) return std::nullopt;
    if (pdu[1] != 0x34 && pdu[1] != 0x35) return std::nullopt;
    // Fifteen body bytes are read: body byte 0 is skipped, then request id (4), request extended
    // address (1), response id (4), mask (4) and response extended address (1).
    if (length < 15) return std::nullopt;
    const size_t p = 4;
    NodalinkArbitration a;
    a.timeMicros = time;
    a.requestId = bigEndian32(pdu, p + 1);
    a.requestExtendedAddress = pdu[p + 5];
    a.responseId = bigEndian32(pdu, p + 6);
    a.responseMask = bigEndian32(pdu, p + 10);
    a.responseExtendedAddress = pdu[p + 14];
    return a;
}

// Keys are lowercased so matching ignores case; two keys get their camel-case spelling back.
std::string metadataKey(const std::string& raw) {
    const std::string key = toLower(raw);
    if (key == "appinfo") return "appInfo";
    if (key == "adapterinfo") return "adapterInfo";
    return key;
}

// 0x41 to 0x7F covers positive responses (request byte plus 0x40) and 0x7F negative responses;
// bytes from 0xC0 up also count as responses.
bool isResponseByte(uint8_t b) { return (b >= 0x41 && b <= 0x7F) || b >= 0xC0; }

}  // namespace

AnalysisResult analyzeNodalink(std::string_view text) {
    AnalysisResult result;
    std::vector<RawMessage> raw;
    std::vector<NodalinkArbitration> arbitrations;
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> senders;  // requests, responses
    std::set<uint32_t> seen;

    size_t start = 0;
    while (true) {
        // The last piece, with no newline after it, is read too, so text ending in a newline adds
        // one empty line to linesSeen.
        const size_t end = text.find('\n', start);
        const std::string_view rawLine =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        ++result.linesSeen;
        const uint64_t lineNumber = result.linesSeen;
        const std::string line = trim(rawLine);
        try {
            // A #META line feeds metadata only; the '#' test below keeps it from being read as a
            // message.
            if (line.size() >= 6 && line.starts_with("#META,")) {
                const std::string rest = line.substr(6);
                const size_t comma = rest.find(',');
                if (comma != std::string::npos) {
                    const std::string key = metadataKey(trim(rest.substr(0, comma)));
                    std::string value = trimQuotes(rest.substr(comma + 1));
                    // Empty keys or values are dropped; a VIN value is stored in its cleaned form,
                    // the first valid one also becomes result.vin, and one that fails cleaning is
                    // not stored.
                    bool keep = !key.empty() && !value.empty();
                    if (keep && key == "vin") {
                        const auto vin = cleanVin(value);
                        if (vin) {
                            value = *vin;
                            if (!result.vin) result.vin = *vin;
                        } else {
                            keep = false;
                        }
                    }
                    if (keep) result.metadata.emplace(key, value);
                }
            }
            if (!line.empty() && line.front() != '#') {
                const std::vector<std::string> fields = splitChar(line, ',');
                // Field 0 is the time of day; field 1 is either a record kind or, for a message,
                // its identifier in hex; field 2 holds the bytes.
                if (fields.size() < 2) {
                    ++result.linesSkipped;
                } else if (const auto time = parseTimeOfDay(trim(fields[0])); !time) {
                    ++result.linesSkipped;
                } else {
                    const std::string kind = toLower(trim(fields[1]));
                    if (kind == "read" || kind == "oob" || kind == "unsol" || kind.starts_with("error")) {
                        // Adapter traffic the software received: nothing to learn.
                    } else if (kind == "write" || kind == "wrote") {
                        // Only write lines whose hex parses as an arbitration PDU are kept;
                        // arbitrations stay in file order, which the matching below relies on to
                        // stop early.
                        if (fields.size() >= 3) {
                            if (auto a = arbitrationFromPdu(parseLooseHexBytes(fields[2]), *time)) {
                                arbitrations.push_back(*a);
                            }
                        }
                    } else if (fields.size() < 3) {
                        ++result.linesSkipped;
                    } else {
                        // Any other field 1 is taken as an identifier; an exception from parsing
                        // lands in the catch below, which skips the line with a warning.
                        const uint32_t id = parseHexId(trim(fields[1]));
                        std::vector<uint8_t> payload = parseLooseHexBytes(fields[2]);
                        if (payload.empty()) {
                            ++result.linesSkipped;
                        } else {
                            RawMessage m;
                            m.timeMicros = *time;
                            m.canId = id;
                            // Direction comes from the first payload byte alone, not from the
                            // identifier.
                            m.direction = isResponseByte(payload[0]) ? MessageDirection::Response
                                                                     : MessageDirection::Request;
                            if (m.direction == MessageDirection::Request) {
                                m.serviceId = payload[0];
                                ++senders[id].first;
                            } else {
                                // Negative response 7F xx names the service in byte 1; a positive
                                // response gives it by subtracting 0x40, so 0x62 becomes 0x22.
                                if (payload[0] == 0x7F) {
                                    if (payload.size() >= 2) m.serviceId = payload[1];
                                } else {
                                    m.serviceId = static_cast<uint8_t>(payload[0] - 0x40);
                                }
                                ++senders[id].second;
                            }
                            seen.insert(id);
                            m.payload = std::move(payload);
                            raw.push_back(std::move(m));
                        }
                    }
                }
            }
        } catch (const std::exception& error) {
            // A failing line is skipped and reported with its number; reading continues with the
            // next line.
            ++result.linesSkipped;
            result.warnings.push_back("line " + std::to_string(lineNumber) + ": " + error.what());
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    std::optional<uint32_t> tester;
    double bestScore = 0.0;
    for (const auto& [id, counts] : senders) {
        const auto [requests, responses] = counts;
        if (requests == 0) continue;
        const double ratio = static_cast<double>(requests) / static_cast<double>(requests + responses);
        // More than half of the identifier's messages must be requests.
        if (!(ratio > 0.5)) continue;
        // Identifiers 0xF0 to 0xFF earn a 0.1 bonus: 10 requests alone on 0xF1 score 1.1 and beat
        // 0x7E0 at 1.0. On a tie the lower identifier keeps the place, since the map is walked in
        // ascending order and only a higher score replaces it.
        const double score = ratio + ((id & 0xFFFFFFF0u) == 0xF0 ? 0.1 : 0.0);
        if (!tester || score > bestScore) {
            tester = id;
            bestScore = score;
        }
    }
    // With no such sender, the lowest seen identifier from 0xF0 to 0xFF is used, if any.
    if (!tester) {
        for (uint32_t id : seen) {
            if (id >= 0xF0 && id <= 0xFF) {
                tester = id;
                break;
            }
        }
    }

    for (size_t i = 0; i < raw.size(); ++i) {
        const RawMessage& m = raw[i];
        const bool request = m.direction == MessageDirection::Request;
        const NodalinkArbitration* fitting = nullptr;
        // Among fitting settings the latest one at or before the message wins; only if none exists
        // is the earliest one within the look-ahead used.
        for (const NodalinkArbitration& a : arbitrations) {
            if (a.timeMicros > m.timeMicros + kArbitrationLookAheadUs) break;
            // Example: responseId 0x7E8 with mask 0x7F0 fits a response on 0x7E9, as the differing
            // bit lies outside the mask.
            const bool fits = request ? a.requestId == m.canId : (a.responseMask & (a.responseId ^ m.canId)) == 0;
            if (!fits) continue;
            if (a.timeMicros <= m.timeMicros) {
                fitting = &a;
            } else if (!fitting) {
                // The first fitting setting after t, unless one before t turns up.
                fitting = &a;
            }
        }
        IsoTpMessage message;
        if (fitting) {
            // A request's peer is the setting's response id, a response's peer its request id.
            message.peerId = request ? fitting->responseId : fitting->requestId;
            message.extendedAddress = request ? fitting->requestExtendedAddress : fitting->responseExtendedAddress;
        } else {
            // Without a fitting setting the peer is the tester, or else the message's own
            // identifier.
            const uint32_t fallback = tester ? *tester : m.canId;
            message.peerId = fallback;
            if (request) {
                std::set<uint32_t> responders;
                // The scan ends after 5 s or at the next request on the same identifier; negative
                // responses count, their serviceId being the rejected service.
                for (size_t j = i + 1; j < raw.size(); ++j) {
                    const RawMessage& next = raw[j];
                    if (next.timeMicros - m.timeMicros > kResponderWindowUs) break;
                    if (next.direction == MessageDirection::Request && next.canId == m.canId) break;
                    if (next.direction == MessageDirection::Response && next.serviceId == m.serviceId) {
                        responders.insert(next.canId);
                    }
                }
                // Only a single distinct responder replaces the fallback; none or several leave
                // it.
                if (responders.size() == 1) message.peerId = *responders.begin();
            }
        }
        // Seconds since midnight.
        message.timestamp = static_cast<double>(m.timeMicros) / 1000000.0;
        message.canId = m.canId;
        message.direction = m.direction;
        message.payload = m.payload;
        // Each log line holds a whole message, so it counts as one complete frame.
        message.frameCount = 1;
        message.complete = true;
        result.messages.push_back(std::move(message));
    }
    result.recordsParsed = raw.size();
    result.addressing = IsoTpAddressing::Normal;
    populateVinMetadataFromMessages(result);
    result.candidates = analyzeConversations(result.messages);
    return result;
}

}  // namespace karv::canlog
