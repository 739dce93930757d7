/*
 * Answers the three trouble-code services of the UDS engine: clear (0x14), read (0x19) and DTC
 * setting control (0x85). Clearing and reading share the session's `dtcs` list, so a clear empties
 * what later reads report. Each handler checks length and sub-function first and returns a
 * negative answer built by `negative`.
 */
#include <algorithm>

#include "model/uds/UDSEngineDetail.h"
#include "model/uds/UDSSession.h"

namespace karv {

using namespace uds_detail;

std::optional<std::vector<uint8_t>> UDSSession::clearDiagnosticInformation(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x14;
    // Only the group FF FF FF (all DTCs) is accepted; any other three bytes are out of range.
    if (request.size() < 4) {
        return negative(sid, incorrectMessageLength);
    }
    if (request[1] != 0xFF || request[2] != 0xFF || request[3] != 0xFF) {
        return negative(sid, requestOutOfRange);
    }
    dtcs.clear();
    return std::vector<uint8_t>{0x54};
}

std::optional<std::vector<uint8_t>> UDSSession::readDTCInformation(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x19;
    if (request.size() < 2) {
        return negative(sid, incorrectMessageLength);
    }
    uint8_t const sub = request[1];
    // A two-byte request has no status mask, which only sub-function 0x0A accepts; 0x01 or 0x02
    // without a mask is a length error.
    if (request.size() == 2) {
        if (sub != 0x0A) {
            return negative(sid, incorrectMessageLength);
        }
    } else if (sub != 0x01 && sub != 0x02 && sub != 0x0A) {
        return negative(sid, subFunctionNotSupported);
    }
    uint8_t const mask = request.size() > 2 ? request[2] : 0;

    // The configured availability mask wins; otherwise the statuses are ORed, for 0x02 only over
    // DTCs sharing a bit with the request mask. E.g. statuses 0x09 and 0x24 with mask 0x08 give
    // 0x09.
    auto const availability = [this](bool onlyMatching, uint8_t statusMask) {
        if (dtcStatusAvailabilityMask) {
            return *dtcStatusAvailabilityMask;
        }
        uint8_t combined = 0;
        for (UDSDTC const& dtc : dtcs) {
            if (!onlyMatching || (dtc.status & statusMask) != 0) {
                combined |= dtc.status;
            }
        }
        return combined;
    };

    if (sub == 0x01) {
        size_t count = 0;
        for (UDSDTC const& dtc : dtcs) {
            if ((dtc.status & mask) != 0) {
                ++count;
            }
        }
        std::vector<uint8_t> answer{0x59, 0x01, availability(false, 0), dtcFormatIdentifier};
        // The count field has two bytes, so more than 65535 matches report 0xFFFF.
        appendU16(answer, static_cast<uint16_t>(std::min<size_t>(count, 0xFFFF)));
        return answer;
    }

    bool const onlyMatching = sub == 0x02;
    std::vector<uint8_t> answer{0x59, sub, availability(onlyMatching, mask)};
    for (UDSDTC const& dtc : dtcs) {
        if (onlyMatching && (dtc.status & mask) == 0) {
            continue;
        }
        answer.insert(answer.end(), dtc.bytes.begin(), dtc.bytes.end());
        answer.push_back(dtc.status);
    }
    return answer;
}

std::optional<std::vector<uint8_t>> UDSSession::controlDTCSetting(std::vector<uint8_t> const& request) {
    constexpr uint8_t sid = 0x85;
    if (request.size() < 2) {
        return negative(sid, incorrectMessageLength);
    }
    uint8_t const type = request[1] & 0x7F;
    if (type != 0x01 && type != 0x02) {
        return negative(sid, subFunctionNotSupported);
    }
    // With bit 7 set the type is still checked, but no answer is sent.
    if ((request[1] & 0x80) != 0) {
        return std::nullopt;
    }
    return std::vector<uint8_t>{0xC5, request[1]};
}

}  // namespace karv
