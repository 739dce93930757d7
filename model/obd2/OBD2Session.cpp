/*
 * Answers OBD-II requests for one emulated ECU. handle builds a CAN answer from the mode byte plus
 * 0x40, the echoed parameter byte and the value taken from current data, a freeze frame, a test
 * registry, an information type or a trouble-code list. handleKLine reshapes the trouble-code,
 * mode 05 and mode 09 answers into K-Line message layouts and passes every other mode to handle as
 * one message. supportedPidBitmap builds the four-byte supported bitmap for every registry. Reads
 * go through PIDValue::content, which can advance sequences, and mode 04 clears stored and pending
 * codes, so both handlers change the session.
 */
#include "model/obd2/OBD2Session.h"

#include <array>
#include <bit>
#include <utility>

#include "model/Clock.h"

namespace karv {

namespace {

using Bytes = std::vector<uint8_t>;

// Multiples of 0x20 (0x00, 0x20 … 0xE0) are supported-range queries and are never treated as
// ordinary keys.
bool isRangeBase(unsigned id) { return id % 0x20 == 0; }

// SAE J1979 information types announce how many items their value holds in
// a leading count byte; configured values often leave it out.
Bytes withCountByte(uint8_t type, Bytes value) {
    // A count is added only when the size matches the type's bare layout. A value that already
    // starts with its count no longer matches: 16n+1 bytes for 0x04, 4n+1 for 0x06, an odd size
    // for 0x08/0x0B, or 18 bytes for 0x02. Such a value passes through unchanged.
    std::optional<size_t> count;
    switch (type) {
    case 0x02:
        if (value.size() == 17) count = 1;
        break;
    case 0x0A:
        if (value.size() == 20) count = 1;
        break;
    case 0x04:
        // Example: 32 bytes of type 0x04 give count 2, so the result is 0x02 followed by the 32
        // bytes.
        if (!value.empty() && value.size() % 16 == 0) count = value.size() / 16;
        break;
    case 0x06:
        if (!value.empty() && value.size() % 4 == 0) count = value.size() / 4;
        break;
    case 0x08:
    case 0x0B:
        if (!value.empty() && value.size() % 2 == 0) count = value.size() / 2;
        break;
    default:
        break;
    }
    if (count) {
        // The count is cut to one byte, so 256 items would be announced as 0x00.
        value.insert(value.begin(), static_cast<uint8_t>(*count & 0xFF));
    }
    return value;
}

// Takes the map by non-const reference because content may advance a sequence stored in it; a key
// that is not configured yields no value, so the request goes unanswered.
std::optional<Bytes> valueOrBitmap(PIDMap& pids, uint8_t pid, Clock const& clock) {
    if (isRangeBase(pid)) {
        return supportedPidBitmap(pids, pid);
    }
    auto it = pids.find(pid);
    if (it == pids.end()) {
        return std::nullopt;
    }
    return it->second.content(clock);
}

// --- K-Line layouts ---------------------------------------------------------

// Largest vehicle-information value that numbered four-byte messages carry
// (the message number is one byte).
constexpr size_t kMaxKLineInfoBytes = 1020;

std::vector<TimedResponse> singleMessage(Bytes payload) {
    std::vector<TimedResponse> out;
    out.push_back(TimedResponse{std::move(payload), 0});
    return out;
}

// Trouble codes three to a message, the unused pairs left zero.
std::vector<TimedResponse> kLineTroubleCodes(uint8_t mode, std::vector<DTC> const& dtcs) {
    // Example: four codes give two messages, sid + three pairs, then sid + one pair + four zero
    // bytes. Codes shorter than two bytes are skipped.
    const uint8_t sid = static_cast<uint8_t>(mode + 0x40);
    std::vector<TimedResponse> out;
    Bytes message(7, 0);
    message[0] = sid;
    size_t pairs = 0;
    for (DTC const& dtc : dtcs) {
        if (dtc.bytes.size() < 2) {
            continue;
        }
        message[1 + pairs * 2] = dtc.bytes[0];
        message[2 + pairs * 2] = dtc.bytes[1];
        if (++pairs == 3) {
            out.push_back(TimedResponse{message, 0});
            message.assign(7, 0);
            message[0] = sid;
            pairs = 0;
        }
    }
    // With no usable codes at all, one message of sid and six zero bytes is still sent; exactly
    // three codes give a single message because pairs is back at 0.
    if (pairs > 0 || out.empty()) {
        out.push_back(TimedResponse{message, 0});
    }
    return out;
}

// Data types whose K-Line form drops the count byte.
bool hasKLineCountByte(uint8_t type) {
    switch (type) {
    case 0x02:
    case 0x04:
    case 0x06:
    case 0x08:
    case 0x0A:
    case 0x0B:
        return true;
    default:
        return false;
    }
}

// The value is first brought into its CAN form with a count byte, then that leading byte is
// removed.
Bytes kLineForm(uint8_t type, Bytes value) {
    if (!hasKLineCountByte(type)) {
        return value;
    }
    value = withCountByte(type, std::move(value));
    if (!value.empty()) {
        value.erase(value.begin());
    }
    // Example: a 17-byte VIN becomes 18 bytes with its count, 17 again after the erase, then 20
    // with three leading zeros, which fills five four-byte messages.
    if (type == 0x02 && value.size() == 17) {
        value.insert(value.begin(), 3, 0x00);
    }
    return value;
}

// countType is the information type whose K-Line answer is the number of messages that dataType
// needs; the fallback type stands in when dataType is not configured.
struct InfoPair {
    uint8_t countType;
    uint8_t dataType;
    uint8_t fallbackDataType;  // 0: none
};

// Only 0x07 has a fallback: its count may describe 0x08 or, when 0x08 is absent, 0x0B.
constexpr std::array<InfoPair, 6> kInfoPairs{{
    {0x01, 0x02, 0},
    {0x03, 0x04, 0},
    {0x05, 0x06, 0},
    {0x07, 0x08, 0x0B},
    {0x09, 0x0A, 0},
    {0x0C, 0x0D, 0},
}};

// The configured data type of a pair, if any.
std::optional<uint8_t> configuredDataType(PIDMap const& info, InfoPair const& pair) {
    // The pair's own data type wins over the fallback when both are configured.
    if (info.count(pair.dataType)) {
        return pair.dataType;
    }
    if (pair.fallbackDataType != 0 && info.count(pair.fallbackDataType)) {
        return pair.fallbackDataType;
    }
    return std::nullopt;
}

// Returns null for any type that is not one of the six count types.
InfoPair const* pairForCountType(uint8_t type) {
    for (InfoPair const& pair : kInfoPairs) {
        if (pair.countType == type) {
            return &pair;
        }
    }
    return nullptr;
}

}  // namespace

// Any key that is a multiple of 0x20 is ignored both as a bit and as a reason to announce a
// following range.
std::optional<std::vector<uint8_t>> supportedPidBitmap(PIDMap const& map, uint8_t base) {
    if (!isRangeBase(base)) {
        return std::nullopt;
    }
    // True when the map holds a non-base key strictly greater than p; nothing lies above 0xFF.
    auto hasOrdinaryKeyAbove = [&map](unsigned p) {
        if (p >= 0xFF) {
            return false;
        }
        for (auto it = map.upper_bound(static_cast<uint8_t>(p)); it != map.end(); ++it) {
            if (!isRangeBase(it->first)) {
                return true;
            }
        }
        return false;
    };
    // Base 0 is always answered, even for an empty map, where the bitmap is four zero bytes.
    if (base != 0 && !hasOrdinaryKeyAbove(base)) {
        return std::nullopt;
    }
    uint32_t word = 0;
    // The last range covers only 0xE1 to 0xFF; position 32 would be 0x100, so its continuation bit
    // stays clear.
    const unsigned last = base == 0xE0 ? 31 : 32;
    for (unsigned j = 1; j <= last; ++j) {
        const unsigned p = base + j;
        if (!isRangeBase(p)) {
            if (map.count(static_cast<uint8_t>(p))) {
                // Example: base 0 with keys 0x0C and 0x0D sets bits 20 and 19, giving the bytes 00
                // 18 00 00.
                word |= uint32_t{1} << (32 - j);
            }
        } else if (hasOrdinaryKeyAbove(p)) {
            word |= 1;
        }
    }
    return Bytes{static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                 static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
}

std::optional<std::vector<uint8_t>> OBD2Session::currentFrame(uint8_t pid, Clock const& clock) {
    if (frames.empty()) {
        return std::nullopt;
    }
    return valueOrBitmap(frames.front().pids, pid, clock);
}

std::optional<std::vector<uint8_t>> OBD2Session::freezeFrame(uint8_t number, uint8_t pid, Clock const& clock) {
    // Computed in size_t so freeze frame 255 maps to index 256 without wrapping; with only current
    // data configured every freeze-frame request is refused.
    const size_t index = size_t{number} + 1;
    if (index >= frames.size()) {
        return std::nullopt;
    }
    return valueOrBitmap(frames[index].pids, pid, clock);
}

std::optional<std::vector<uint8_t>> OBD2Session::registrySupported(uint8_t id, PIDMap const& map) const {
    if (isRangeBase(id)) {
        return supportedPidBitmap(map, id);
    }
    auto it = map.find(id);
    if (it == map.end()) {
        return std::nullopt;
    }
    // The method is const, so the stored entry cannot be read in place; reading a copy leaves a
    // sequence's position in the map where it was.
    PIDValue copy = it->second;
    const SystemClock fresh;
    return copy.content(fresh);
}

std::optional<std::vector<uint8_t>> OBD2Session::informationalValue(uint8_t type, Clock const& clock) {
    if (isRangeBase(type)) {
        // Supported ranges of mode 09 go through registrySupported, while ordinary types below are
        // read with the real clock and advance sequences.
        return registrySupported(type, informational);
    }
    auto it = informational.find(type);
    if (it == informational.end()) {
        return std::nullopt;
    }
    return withCountByte(type, it->second.content(clock));
}

// Example: codes {01 23}, {04} and {05 67} encode as 02 01 23 05 67; the one-byte code is left out
// of both bytes and count.
std::vector<uint8_t> OBD2Session::encodeDtcs(std::vector<DTC> const& dtcs) {
    Bytes out{0};
    size_t count = 0;
    for (DTC const& dtc : dtcs) {
        if (dtc.bytes.size() >= 2) {
            out.push_back(dtc.bytes[0]);
            out.push_back(dtc.bytes[1]);
            ++count;
        }
    }
    out[0] = static_cast<uint8_t>(count & 0xFF);
    return out;
}

std::optional<std::vector<uint8_t>> OBD2Session::handle(std::vector<uint8_t> const& request, Clock const& clock) {
    if (request.empty()) {
        return std::nullopt;
    }
    const uint8_t mode = request[0];
    // Only modes 01 to 0A are served; every other mode byte gets no answer.
    if (mode == 0 || mode > 0x0A) {
        return std::nullopt;
    }
    Bytes response{static_cast<uint8_t>(mode + 0x40)};
    // The second request byte is echoed for every mode that has one, before anything the mode
    // appends.
    if (request.size() >= 2) {
        response.push_back(request[1]);
    }
    // A missing value leaves the whole answer empty, so nothing is sent rather than a partial
    // response.
    auto append = [&response](std::optional<Bytes> const& rest) -> std::optional<Bytes> {
        if (!rest) {
            return std::nullopt;
        }
        response.insert(response.end(), rest->begin(), rest->end());
        return response;
    };

    switch (mode) {
    case 0x01:
        if (request.size() < 2) return std::nullopt;
        return append(currentFrame(request[1], clock));
    case 0x02:
        if (request.size() < 3) return std::nullopt;
        // A mode 02 request is mode, PID, frame number, so the answer echoes both as 42 PID frame,
        // and freezeFrame receives them in the reverse order.
        response.push_back(request[2]);
        return append(freezeFrame(request[2], request[1], clock));
    case 0x03:
        return append(encodeDtcs(storedDtcs));
    case 0x04:
        // Permanent codes survive the clear; the answer carries no data beyond the response byte
        // and any echoed byte.
        storedDtcs.clear();
        pendingDtcs.clear();
        return response;
    case 0x05:
        if (request.size() < 2) return std::nullopt;
        return append(registrySupported(request[1], oxygenSensorMonitoring));
    case 0x06:
        if (request.size() < 2) return std::nullopt;
        return append(registrySupported(request[1], onBoardMonitoring));
    case 0x07:
        return append(encodeDtcs(pendingDtcs));
    case 0x08:
        if (request.size() < 2) return std::nullopt;
        return append(registrySupported(request[1], controlOperations));
    case 0x09:
        if (request.size() < 2) return std::nullopt;
        return append(informationalValue(request[1], clock));
    case 0x0A:
        return append(encodeDtcs(permanentDtcs));
    default:
        return std::nullopt;
    }
}

std::vector<TimedResponse> OBD2Session::handleKLine(std::vector<uint8_t> const& request, Clock const& clock) {
    if (request.empty()) {
        return {};
    }
    const uint8_t mode = request[0];

    // These modes always produce at least one message, even with no codes.
    if (mode == 0x03 || mode == 0x07 || mode == 0x0A) {
        const std::vector<DTC>& dtcs = mode == 0x03 ? storedDtcs : mode == 0x07 ? pendingDtcs : permanentDtcs;
        return kLineTroubleCodes(mode, dtcs);
    }

    if (mode == 0x05) {
        // One sensor per request: the results are addressed to it.
        if (request.size() != 3 || std::popcount(request[2]) != 1) {
            return {};
        }
        const uint8_t tid = request[1];
        const uint8_t sensor = request[2];
        PIDMap sensorResults;
        // Only results addressed to the requested sensor are kept. A result qualifies when its
        // first byte equals the sensor bit and its length is two bytes for test identifiers 01 to
        // 04 and four for the others. Reading a copy keeps stored sequences from advancing.
        for (auto const& [key, value] : oxygenSensorMonitoring) {
            if (isRangeBase(key)) {
                continue;
            }
            PIDValue copy = value;
            const Bytes bytes = copy.content(clock);
            const size_t expected = key >= 0x01 && key <= 0x04 ? 2 : 4;
            if (bytes.size() == expected && bytes[0] == sensor) {
                sensorResults.emplace(key, value);
            }
        }
        if (sensorResults.empty()) {
            return {};
        }
        Bytes message{0x45, tid};
        // A range query answers with a bitmap built over this sensor's results alone, placed after
        // the sensor byte.
        if (isRangeBase(tid)) {
            const auto bitmap = supportedPidBitmap(sensorResults, tid);
            if (!bitmap) {
                return {};
            }
            message.push_back(sensor);
            message.insert(message.end(), bitmap->begin(), bitmap->end());
            return singleMessage(std::move(message));
        }
        auto it = sensorResults.find(tid);
        if (it == sensorResults.end()) {
            return {};
        }
        // The selected value already begins with the sensor byte, so it follows 45 tid directly.
        PIDValue copy = it->second;
        const Bytes bytes = copy.content(clock);
        message.insert(message.end(), bytes.begin(), bytes.end());
        return singleMessage(std::move(message));
    }

    if (mode == 0x09) {
        // Mode 09 on K-Line requires exactly mode and type.
        if (request.size() != 2) {
            return {};
        }
        const uint8_t type = request[1];

        if (isRangeBase(type)) {
            // On K-Line the message-count types are announced with their data types.
            PIDMap announced = informational;
            // Count types get an empty placeholder so the bitmap announces them alongside their
            // configured data type; a count type configured with its own value keeps it.
            for (InfoPair const& pair : kInfoPairs) {
                if (configuredDataType(announced, pair) && !announced.count(pair.countType)) {
                    announced.emplace(pair.countType, PIDValue{});
                }
            }
            const auto bitmap = registrySupported(type, announced);
            if (!bitmap) {
                return {};
            }
            // The 0x01 is the message number of this single message.
            Bytes message{0x49, type, 0x01};
            message.insert(message.end(), bitmap->begin(), bitmap->end());
            return singleMessage(std::move(message));
        }

        // A count type whose data type is configured answers the number of four-byte messages the
        // data needs, e.g. 20 VIN bytes give 5; its own configured value is then never read.
        if (InfoPair const* pair = pairForCountType(type)) {
            if (const auto dataType = configuredDataType(informational, *pair)) {
                // The count is measured on a copy so that counting does not advance a sequence of
                // the data type.
                PIDValue copy = informational.at(*dataType);
                const size_t n = kLineForm(*dataType, copy.content(clock)).size();
                if (n < 1 || n > kMaxKLineInfoBytes) {
                    return {};
                }
                return singleMessage(Bytes{0x49, type, static_cast<uint8_t>((n + 3) / 4)});
            }
        }

        auto it = informational.find(type);
        if (it == informational.end()) {
            return {};
        }
        // Reached only for a count type whose data type is not configured; its value must be
        // exactly one byte.
        if (pairForCountType(type)) {
            // A count type configured with a value of its own.
            const Bytes value = it->second.content(clock);
            if (value.size() != 1) {
                return {};
            }
            return singleMessage(Bytes{0x49, type, value[0]});
        }
        // Unlike the count path, this reads the stored value itself, so a sequence advances.
        Bytes data = kLineForm(type, it->second.content(clock));
        if (data.empty() || data.size() > kMaxKLineInfoBytes) {
            return {};
        }
        // Example: 6 bytes are padded to 8 and sent as 49 type 01 b0 b1 b2 b3 and 49 type 02 b4 b5
        // 00 00; the 1020-byte limit keeps message numbers within 1 to 255.
        data.resize((data.size() + 3) / 4 * 4, 0x00);
        std::vector<TimedResponse> out;
        for (size_t i = 0; i < data.size(); i += 4) {
            out.push_back(TimedResponse{
                Bytes{0x49, type, static_cast<uint8_t>(i / 4 + 1), data[i], data[i + 1], data[i + 2], data[i + 3]},
                0});
        }
        return out;
    }

    // Every other mode reuses the CAN answer as one undelayed message.
    auto answer = handle(request, clock);
    if (!answer) {
        return {};
    }
    return singleMessage(std::move(*answer));
}

}  // namespace karv
