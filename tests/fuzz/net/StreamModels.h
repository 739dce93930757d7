/*
 * Predicts, without sockets, what a DoIP or HSFZ server must answer to a whole tester stream, and
 * checks what a server actually wrote against that prediction. predictDoIP and predictHSFZ walk
 * the stream once from the start. They record the non-ECU answers in order, how many requests
 * would enter the gateway queue, and whether the connection closes. splitDoIP and splitHSFZ cut
 * the written bytes into whole messages, checking each header's type and length. checkDoIP and
 * checkHSFZ then match the split output to the prediction, loosening the match only when the
 * submitted count could have filled GatewayLanes' queue.
 */
#pragma once

// Reference readers for the DoIP and HSFZ tester streams, used by the fuzz
// targets as an oracle. Each cuts a whole stream at once by the documented
// rules and predicts every answer that does not come from an ECU; each
// splitter cuts what a server wrote and aborts on anything malformed; each
// check compares the two.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "net/BigEndian.h"
#include "net/DoIPMessages.h"
#include "net/DoIPServer.h"
#include "net/GatewayLanes.h"
#include "net/HSFZMessage.h"
#include "net/HSFZServer.h"

namespace karv::fuzznet {

using Bytes = std::vector<uint8_t>;
using bigendian::readU16;
using bigendian::readU32;
using desktop::DoIPServer;
using desktop::GatewayLanes;
using desktop::HSFZServer;

// Aborting instead of throwing makes the fuzzer keep the input as a crash; this never returns.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// ---- DoIP ----

struct DoIPSetup {
    std::optional<uint16_t> tester;  // the only tester routing activation accepts
    std::set<uint16_t> targets;      // accepted targets; empty accepts any
};

// One predicted answer in stream order; whenQueueFull is set only for an accepted diagnostic
// message, whose positive acknowledgement may become an out-of-memory nack.
struct DoIPExpected {
    Bytes answer;
    std::optional<Bytes> whenQueueFull;  // what a full gateway queue answers instead
};

// submitted counts diagnostic messages that pass every check; closes marks a too-large length,
// after which nothing more is predicted.
struct DoIPPrediction {
    std::vector<DoIPExpected> answers;
    size_t submitted = 0;
    bool closes = false;
};

inline DoIPPrediction predictDoIP(const Bytes& stream, const DoIPSetup& setup) {
    DoIPPrediction out;
    // Sources accepted by an earlier routing activation in the same stream; a diagnostic message
    // from any other source gets an invalid-source nack.
    std::set<uint16_t> activated;
    size_t position = 0;
    while (position < stream.size()) {
        const uint8_t* message = stream.data() + position;
        const size_t available = stream.size() - position;
        // A wrong first byte is skipped even when fewer than a header's bytes remain, so
        // resynchronising goes on to the end of the stream.
        if (message[0] != doip::protocolVersion) { ++position; continue; }
        // A correct version byte with too few bytes after it ends the stream unanswered, as a
        // header still waiting for data.
        if (available < doip::headerSize) break;
        if (message[1] != doip::inverseProtocolVersion) { ++position; continue; }
        const uint64_t length = readU32(message + 4);
        // A length whose header-plus-payload total exceeds int32 is skipped like a bad header
        // rather than answered as too large, e.g. length 0xFFFFFFFF.
        if (doip::headerSize + length > uint64_t(std::numeric_limits<int32_t>::max())) { ++position; continue; }
        // A too-large length gets a generic nack and the connection closes; nothing after it is
        // read.
        if (length > DoIPServer::maxMessagePayload) {
            out.answers.push_back({doip::genericNack(doip::genericNackMessageTooLarge), std::nullopt});
            out.closes = true;
            break;
        }
        // A message cut off by the end of the stream gets no answer.
        if (available < doip::headerSize + length) break;
        const uint16_t type = readU16(message + 2);
        const uint8_t* payload = message + doip::headerSize;
        // Position moves past the message before its type is looked at, so unknown types and
        // too-short payloads are consumed silently.
        position += doip::headerSize + length;
        if (type == doip::routingActivationRequestType && length >= 3) {
            const uint16_t tester = readU16(payload);
            // A refused activation is still answered, with the refused code; e.g. with tester
            // 0x0E80 configured, a request from 0x0E81 is refused and not activated.
            const bool refused = setup.tester && *setup.tester != tester;
            if (!refused) activated.insert(tester);
            out.answers.push_back({doip::routingActivationResponse(tester, DoIPServer::entityAddress,
                                                                   refused ? DoIPServer::activationRefused
                                                                           : DoIPServer::activationSuccess),
                                   std::nullopt});
        } else if (type == doip::diagnosticMessageType && length >= 4) {
            const uint16_t tester = readU16(payload);
            const uint16_t target = readU16(payload + 2);
            // The first four payload bytes are the source and target addresses, not user data.
            const size_t userData = length - 4;
            // Checks run in this order (source, then target, then size), so a message failing
            // several gets only the first nack; the functional address passes any target list.
            if (activated.count(tester) == 0) {
                out.answers.push_back({doip::diagnosticNack(target, tester, doip::nackInvalidSourceAddress), {}});
            } else if (target != DoIPServer::functionalAddress && !setup.targets.empty() &&
                       setup.targets.count(target) == 0) {
                out.answers.push_back({doip::diagnosticNack(target, tester, doip::nackUnknownTargetAddress), {}});
            } else if (userData > GatewayLanes::maxPayload) {
                out.answers.push_back({doip::diagnosticNack(target, tester, doip::nackMessageTooLarge), {}});
            } else {
                ++out.submitted;
                out.answers.push_back(
                    {doip::diagnosticAck(target, tester), doip::diagnosticNack(target, tester, doip::nackOutOfMemory)});
            }
        }
    }
    return out;
}

// A server may stop writing in the middle of a message only when
// `allowCut` (the connection was cut while it wrote).
inline std::vector<Bytes> splitDoIP(const Bytes& written, bool allowCut = false) {
    std::vector<Bytes> out;
    size_t position = 0;
    while (position < written.size()) {
        const uint8_t* message = written.data() + position;
        const size_t available = written.size() - position;
        // Even a partial header is accepted only when the connection was cut.
        if (available < doip::headerSize) {
            if (allowCut) break;
            fail("truncated DoIP header from the server");
        }
        if (message[0] != doip::protocolVersion || message[1] != doip::inverseProtocolVersion) {
            fail("server wrote a bad DoIP header");
        }
        const uint32_t length = readU32(message + 4);
        const uint16_t type = readU16(message + 2);
        // Each answer type has a fixed payload length; a relayed ECU message carries one to
        // maxPayload user bytes after its two addresses.
        const bool sane = (type == doip::genericNackType && length == 1) ||
                          (type == doip::routingActivationResponseType && length == 9) ||
                          (type == doip::diagnosticAckType && length == 5) ||
                          (type == doip::diagnosticNackType && length == 5) ||
                          (type == doip::diagnosticMessageType && length > 4 && length <= 4 + GatewayLanes::maxPayload);
        if (!sane) fail("server wrote a DoIP message of unexpected type or length");
        // Subtracting from available avoids adding length to the header size, which could wrap for
        // a huge length.
        if (available - doip::headerSize < length) {
            if (allowCut) break;
            fail("truncated DoIP payload from the server");
        }
        out.emplace_back(message, message + doip::headerSize + length);
        position += doip::headerSize + length;
    }
    return out;
}

// Compares the server's answers (ECU responses left out) with the prediction.
inline void checkDoIP(const DoIPPrediction& prediction, const std::vector<Bytes>& written) {
    std::vector<const Bytes*> answers;
    for (const Bytes& message : written) {
        // Diagnostic messages are ECU responses, which depend on ECU state, so only the server's
        // own answers are compared.
        if (readU16(message.data() + 2) != doip::diagnosticMessageType) answers.push_back(&message);
    }
    if (answers.size() != prediction.answers.size()) fail("number of DoIP answers differs from the prediction");
    // Once at least maxQueued requests were submitted, any accepted one may have met a full queue.
    const bool queueMayFill = prediction.submitted >= GatewayLanes::maxQueued;
    for (size_t i = 0; i < answers.size(); ++i) {
        const DoIPExpected& expected = prediction.answers[i];
        if (*answers[i] == expected.answer) continue;
        if (queueMayFill && expected.whenQueueFull && *answers[i] == *expected.whenQueueFull) continue;
        fail("DoIP answer differs from the prediction");
    }
}

// ---- HSFZ ----

inline Bytes hsfzFrame(uint16_t control, uint8_t source, uint8_t target, Bytes payload) {
    hsfz::Message message;
    message.controlWord = control;
    message.source = source;
    message.target = target;
    message.payload = std::move(payload);
    return message.frame();
}

struct HSFZPrediction {
    std::vector<Bytes> acknowledgements;
    size_t submitted = 0;
    bool closes = false;
};

inline HSFZPrediction predictHSFZ(const Bytes& stream) {
    HSFZPrediction out;
    size_t position = 0;
    // Unlike the DoIP reader, any leftover shorter than a header is left unread.
    while (stream.size() - position >= hsfz::headerSize) {
        const uint8_t* message = stream.data() + position;
        const uint64_t length = readU32(message);
        // A zero length is skipped one byte at a time, resynchronising.
        if (length == 0) { ++position; continue; }
        if (hsfz::headerSize + length > uint64_t(std::numeric_limits<int32_t>::max())) { ++position; continue; }
        // A too-large length closes the connection without any answer.
        if (length > HSFZServer::maxMessagePayload) { out.closes = true; break; }
        if (stream.size() - position < hsfz::headerSize + length) break;
        position += hsfz::headerSize + length;
        // Messages without room for the two address bytes are consumed without answer.
        if (length < 2) continue;
        // Only control word 0x0001 is acknowledged; any other word is consumed silently.
        if (message[4] != 0x00 || message[5] != 0x01) continue;
        const size_t userData = length - 2;
        // Oversized user data is dropped without acknowledgement.
        if (userData > GatewayLanes::maxPayload) continue;
        ++out.submitted;
        // The acknowledgement echoes source, target and at most acknowledgeEchoSize user bytes; a
        // 3-byte VIN read, for instance, is echoed whole when that size is at least 3.
        const size_t echo = std::min(userData, HSFZServer::acknowledgeEchoSize);
        out.acknowledgements.push_back(
            hsfzFrame(hsfz::controlAcknowledge, message[6], message[7], Bytes(message + 8, message + 8 + echo)));
    }
    return out;
}

inline std::vector<Bytes> splitHSFZ(const Bytes& written, bool allowCut = false) {
    std::vector<Bytes> out;
    size_t position = 0;
    while (position < written.size()) {
        const uint8_t* message = written.data() + position;
        const size_t available = written.size() - position;
        if (available < hsfz::headerSize) {
            if (allowCut) break;
            fail("truncated HSFZ header from the server");
        }
        const uint32_t length = readU32(message);
        const uint16_t control = static_cast<uint16_t>((message[4] << 8) | message[5]);
        // An acknowledgement holds the two address bytes plus up to five echoed bytes.
        const bool sane = (control == hsfz::controlAcknowledge && length >= 2 && length <= 2 + 5) ||
                          (control == hsfz::controlDiagnosticMessage && length > 2 &&
                           length <= 2 + GatewayLanes::maxPayload);
        if (!sane) fail("server wrote an HSFZ message of unexpected control word or length");
        if (available - hsfz::headerSize < length) {
            if (allowCut) break;
            fail("truncated HSFZ message from the server");
        }
        out.emplace_back(message, message + hsfz::headerSize + length);
        position += hsfz::headerSize + length;
    }
    return out;
}

inline void checkHSFZ(const HSFZPrediction& prediction, const std::vector<Bytes>& written) {
    std::vector<Bytes> acknowledgements;
    for (const Bytes& message : written) {
        // Acknowledgements are picked out by the low byte of the control word.
        if (message[5] == hsfz::controlAcknowledge) acknowledgements.push_back(message);
    }
    // Below maxQueued submissions, no request can be dropped, so the acknowledgements must match
    // exactly and in order.
    if (prediction.submitted < GatewayLanes::maxQueued) {
        if (acknowledgements != prediction.acknowledgements) fail("HSFZ acknowledgements differ from the prediction");
        return;
    }
    // A full queue drops requests without an answer: what was acknowledged
    // must still be predicted ones, in order.
    size_t next = 0;
    // Each written acknowledgement must match a later predicted one, keeping order without reuse:
    // predicted A,B,C with written A,C passes, while C,A fails.
    for (const Bytes& acknowledgement : acknowledgements) {
        while (next < prediction.acknowledgements.size() && prediction.acknowledgements[next] != acknowledgement) {
            ++next;
        }
        if (next == prediction.acknowledgements.size()) fail("unpredicted HSFZ acknowledgement");
        ++next;
    }
}

}  // namespace karv::fuzznet
