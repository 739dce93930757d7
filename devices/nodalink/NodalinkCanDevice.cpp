/*
 * Implements a CAN device on a TCP connection to a Nodalink adapter. open parses the selector,
 * connects within a deadline, times the link with pings, opens a raw CAN or CAN FD channel and
 * sets an initial arbitration. Every read goes through pumpOnce, which cuts PDUs out of buffer_
 * and hands them to dispatch. dispatch sends received frames to frames_, bus status answers to
 * health_ and everything else to responses_, where awaitResponse picks them up. send and
 * applyArbitration each send a PDU and expect an Ack, and receive also drives the periodic health
 * query; hard errors end in fail, which records the text, marks health unavailable, closes the
 * socket and throws.
 */
#include "devices/nodalink/NodalinkCanDevice.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "devices/nodalink/NodalinkAccessPoint.h"
#include "devices/nodalink/NodalinkConnection.h"
#include "net/nodalink/LZ4Block.h"

namespace karv::desktop {
namespace {

using SteadyClock = std::chrono::steady_clock;
using nodalink::PDU;
using nodalink::PDUType;

// Bounds both the connect in open and each awaitResponse wait; the "no answer within 3 s" text in
// open assumes this value.
constexpr std::chrono::milliseconds responseTimeout{3000};
// Minimum spacing between the starts of two health queries issued from receive.
constexpr std::chrono::milliseconds healthInterval{500};
// How long a health query may stay unanswered before receive marks health unavailable and pauses
// polling.
constexpr std::chrono::milliseconds healthTimeout{2000};
constexpr const char* selectorMessage = "Nodalink selector must be nodalink:<host>[:<port>]";

// The port stays at the adapter default when the selector names none.
struct HostPort {
    std::string host;
    uint16_t port = nodalinkDefaultPort;
};

HostPort parseSelector(std::string_view selector) {
    if (!NodalinkCanDevice::matchesSelector(selector)) throw std::runtime_error(selectorMessage);
    // Skips the nine characters of the "nodalink:" prefix, whose presence matchesSelector has just
    // checked.
    const std::string rest(selector.substr(9));
    HostPort hp;
    std::string portText;
    // A bracketed host lets the host itself contain colons: "nodalink:[fe80::1]:130" gives host
    // "fe80::1" and port 130; anything after "]" other than ":<port>" is rejected.
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) throw std::runtime_error(selectorMessage);
        hp.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw std::runtime_error(selectorMessage);
            portText = after.substr(1);
        }
    } else {
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            hp.host = rest;
        } else {
            hp.host = rest.substr(0, colon);
            portText = rest.substr(colon + 1);
        }
    }
    // Rejects "nodalink:" and "nodalink::129", which leave no host.
    if (hp.host.empty()) throw std::runtime_error(selectorMessage);
    // An empty port text, as in "nodalink:host:", keeps the default port.
    if (!portText.empty()) {
        // At most five digits keeps stoul from throwing or overflowing; "0" and "70000" pass here
        // and are caught by the range check below.
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw std::runtime_error(selectorMessage);
        }
        const unsigned long port = std::stoul(portText);
        if (port < 1 || port > 65535) throw std::runtime_error(selectorMessage);
        hp.port = static_cast<uint16_t>(port);
    }
    return hp;
}

// Big-endian bytes, e.g. 500000 (0x7A120) becomes 00 07 A1 20.
std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

}  // namespace

// A destructor must not throw, so any exception from close is discarded.
NodalinkCanDevice::~NodalinkCanDevice() {
    try {
        close();
    } catch (...) {
    }
}

bool NodalinkCanDevice::isOpen() const { return fd_ >= 0; }

std::string NodalinkCanDevice::lastError() const { return lastError_; }

CANBusHealth NodalinkCanDevice::busHealth() const { return health_.snapshot(); }

std::optional<CanLinkRoundTrip> NodalinkCanDevice::linkRoundTrip() const { return roundTrip_; }

// Safe to call repeatedly; once fd_ is -1, isOpen is false and sendPDU and pumpOnce refuse to
// touch the socket.
void NodalinkCanDevice::closeSocket() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    fd_ = -1;
}

// Never returns; callers rely on the throw to leave the current operation after the session has
// been torn down.
void NodalinkCanDevice::fail(const std::string& text) {
    lastError_ = text;
    health_.unavailable(text);
    closeSocket();
    throw std::runtime_error(text);
}

void NodalinkCanDevice::open(std::string_view selector, const CanOpenOptions& options) {
    if (options.selfTest != CanSelfTestMode::none) {
        throw std::runtime_error("CAN self-test mode is not supported by this adapter");
    }
    // Ends any previous session, and resets polling, drop count and round trip so nothing carries
    // over into the new one.
    close();
    health_.reset(false, false);
    pollingPaused_ = false;
    requestOutstanding_ = false;
    droppedFrames_ = 0;
    nextRequest_ = SteadyClock::time_point{};
    roundTrip_.reset();

    promiscuous_ = options.receiveAll;
    acceptanceUnusable_ = false;
    filterFromAcceptance_ = false;
    // Derives one acceptance filter from the requested ids: the mask keeps only bits shared by all
    // of them. For ids 0x7E0 and 0x7E8, diff is 0x008, the mask is 0x7F7 and filterId_ is 0x7E0,
    // so other ids that agree on those bits pass too.
    if (!options.filterIds.empty()) {
        const uint32_t first = options.filterIds.front();
        const bool standard = first <= 0x7FF;
        bool usable = true;
        uint32_t diff = 0;
        for (uint32_t id : options.filterIds) {
            if (id >= (1u << 29) || (id <= 0x7FF) != standard) usable = false;
            diff |= id ^ first;
        }
        // An id of 29 bits or more, or a mix of standard and extended ids, cannot be expressed, so
        // reception falls back to accepting every frame.
        if (!usable) {
            acceptanceUnusable_ = true;
            promiscuous_ = true;
        } else {
            filterMask_ = (standard ? 0x7FFu : 0x1FFFFFFFu) & ~diff;
            filterId_ = first & filterMask_;
            filterFromAcceptance_ = true;
        }
    }

    // Selector errors are thrown before any connection is attempted; the filter state set above is
    // simply redone by the next open.
    const HostPort hp = parseSelector(selector);
    const auto connection = nodalinkclient::connectWithin(hp.host, hp.port, SteadyClock::now() + responseTimeout);
    if (!connection.resolved) throw std::runtime_error("Cannot resolve Nodalink host " + hp.host);
    if (connection.fd < 0) {
        std::string text = "Cannot reach Nodalink adapter at " + hp.host + ":" + std::to_string(hp.port);
        if (connection.timedOut) text += ": no answer within 3 s";
        else if (!connection.error.empty()) text += ": " + connection.error;
        throw std::runtime_error(text);
    }
    fd_ = connection.fd;
    // connectWithin hands back a non-blocking socket; blocking mode lets sendPDU write whole PDUs,
    // while reads stay gated by select in pumpOnce.
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    // Disables batching so each small PDU goes out at once, which matters for the timed pings and
    // ack round trips.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buffer_.clear();
    frames_.clear();
    responses_.clear();

    // Link check, then eight timed pings when the adapter echoes exactly.
    const std::vector<uint8_t> zeros(13, 0);
    // An all-zero ping checks the link; only an exact echo leads to the eight timed pings,
    // otherwise roundTrip_ stays empty.
    sendPDU(PDU(PDUType::Ping, zeros));
    const PDU first = awaitResponse();
    if (first.is(PDUType::PingReply) && first.payload == zeros) {
        std::vector<double> times;
        for (uint8_t i = 1; i <= 8; ++i) {
            // Each ping carries a payload filled with its own index, so a late reply to an earlier
            // ping fails the comparison and stops the measurement.
            const std::vector<uint8_t> body(13, i);
            const auto start = SteadyClock::now();
            sendPDU(PDU(PDUType::Ping, body));
            const PDU reply = awaitResponse();
            const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
            if (!reply.is(PDUType::PingReply) || reply.payload != body) break;
            times.push_back(ms);
        }
        if (times.size() == 8) {
            std::sort(times.begin(), times.end());
            // With eight sorted times, times[4] is the upper median and back() the slowest.
            roundTrip_ = CanLinkRoundTrip{times[4], times.back(), 8};
        }
    }

    fd_session_ = options.fd;
    // Drops anything left over from the pings so it cannot be taken as the answer to the channel
    // request.
    buffer_.clear();
    frames_.clear();
    responses_.clear();
    arbitrationInForce_ = false;

    // Layout: protocol byte, big-endian bitrate, for FD also the big-endian data bitrate, then a
    // zero byte.
    std::vector<uint8_t> payload;
    if (!options.fd) {
        payload.push_back(static_cast<uint8_t>(nodalink::ChannelProtocol::RawCAN));
        const auto rate = be32(options.bitrate);
        payload.insert(payload.end(), rate.begin(), rate.end());
        payload.push_back(0);
        sendPDU(PDU(PDUType::OpenChannel, payload));
    } else {
        payload.push_back(static_cast<uint8_t>(nodalink::ChannelProtocol::RawCANFD));
        const auto rate = be32(options.bitrate);
        const auto data = be32(options.dataBitrate);
        payload.insert(payload.end(), rate.begin(), rate.end());
        payload.insert(payload.end(), data.begin(), data.end());
        payload.push_back(0);
        sendPDU(PDU(PDUType::OpenFDChannel, payload));
    }
    const PDU opened = awaitResponse();
    if (!opened.is(PDUType::ChannelOpened) || opened.payload.empty()) {
        fail("Nodalink adapter refused to open a raw CAN channel");
    }
    // The first payload byte is the channel number that every later PDU of this session carries.
    channel_ = opened.payload[0];
    // Sets the receive filter before any frame is sent; the identifier 0 falls in the standard
    // range.
    applyArbitration(0);
    lastError_.clear();
    // The session is counted only after every step succeeded, so a failed open leaves the count
    // unchanged.
    nodalinkclient::countSession(1);
    counted_ = true;
    nodalinkclient::sessionOpenedOn(hp.host + ":" + std::to_string(hp.port));
}

void NodalinkCanDevice::close() {
    // Decremented even if the socket was already lost, keeping the process-wide count balanced
    // with open.
    if (counted_) {
        nodalinkclient::countSession(-1);
        counted_ = false;
    }
    if (fd_ < 0) return;
    try {
        // Best effort: a failed send has already closed the socket through fail, and its exception
        // is ignored.
        sendPDU(PDU(PDUType::CloseChannel, {channel_}));
    } catch (...) {
    }
    closeSocket();
    buffer_.clear();
    frames_.clear();
    responses_.clear();
    arbitrationInForce_ = false;
}

// Loops over partial sends; MSG_NOSIGNAL avoids SIGPIPE on a dead peer, EINTR is retried, and zero
// or an error ends the session through fail.
void NodalinkCanDevice::sendPDU(const PDU& pdu) {
    if (fd_ < 0) throw std::runtime_error("Nodalink adapter is not open");
    const std::vector<uint8_t> bytes = pdu.frame();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Nodalink connection lost while sending");
        done += static_cast<size_t>(n);
    }
}

// Returns the oldest queued non-frame PDU or waits up to responseTimeout for one; frames and
// health answers arriving meanwhile are queued or applied, not returned.
PDU NodalinkCanDevice::awaitResponse() {
    if (!responses_.empty()) {
        PDU p = std::move(responses_.front());
        responses_.pop_front();
        return p;
    }
    const auto deadline = SteadyClock::now() + responseTimeout;
    while (true) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        // Stops once less than a millisecond is left instead of calling select with a zero
        // timeout.
        if (remaining < std::chrono::milliseconds(1)) fail("Nodalink adapter did not answer in time");
        pumpOnce(remaining);
        if (!responses_.empty()) {
            PDU p = std::move(responses_.front());
            responses_.pop_front();
            return p;
        }
        // pumpOnce may have closed the socket; its recorded reason is reused when there is one.
        if (fd_ < 0) fail(lastError_.empty() ? "Nodalink connection lost" : lastError_);
    }
}

// One select and at most one recv of up to 4096 bytes. Returns true after reading or on EINTR,
// false on timeout, on a select error or when the peer closed, which also ends the session.
bool NodalinkCanDevice::pumpOnce(std::chrono::milliseconds timeout) {
    if (fd_ < 0 || fd_ >= FD_SETSIZE) return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd_, &readable);
    // A negative timeout becomes zero, turning select into a poll.
    const long long ms = std::max<long long>(0, timeout.count());
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    const int r = ::select(fd_ + 1, &readable, nullptr, nullptr, &tv);
    if (r < 0) return errno == EINTR;
    if (r == 0) return false;
    uint8_t chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        lastError_ = "Nodalink connection closed by the adapter";
        closeSocket();
        health_.unavailable(lastError_);
        return false;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    while (true) {
        // Bytes before the attention byte are discarded, so the parser resynchronises after
        // garbage.
        const auto attention = std::find(buffer_.begin(), buffer_.end(), nodalink::kAttentionByte);
        buffer_.erase(buffer_.begin(), attention);
        if (buffer_.size() < nodalink::kHeaderSize) break;
        // Header bytes 2 and 3 hold the big-endian payload length: 0x01 0x02 means 258 payload
        // bytes after the header.
        const size_t total = nodalink::kHeaderSize + ((size_t(buffer_[2]) << 8) | buffer_[3]);
        if (buffer_.size() < total) break;
        const std::vector<uint8_t> bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
        PDU pdu;
        try {
            pdu = PDU::fromBytes(bytes);
        } catch (const std::exception&) {
            // A PDU that fails to parse is dropped, already removed from the buffer, and scanning
            // continues.
            continue;
        }
        dispatch(std::move(pdu));
    }
    return true;
}

// A payload the session's frame type rejects is dropped silently. When the queue is full, the
// frame is counted in droppedFrames_ and in health rxDropped under the monitor's mutex.
void NodalinkCanDevice::queueFrame(uint32_t identifier, const std::vector<uint8_t>& data) {
    CANFrame frame;
    try {
        frame = fd_session_ ? CANFrame::fd(identifier, data) : CANFrame::classic(identifier, data);
    } catch (const std::exception&) {
        return;
    }
    if (frames_.size() < frameQueueLimit) {
        frames_.push_back(frame);
        return;
    }
    ++droppedFrames_;
    std::lock_guard<std::mutex> lock(health_.mutex);
    health_.health.rxDropped = health_.health.rxDropped.value_or(0) + 1;
}

void NodalinkCanDevice::dispatch(PDU pdu) {
    const auto& p = pdu.payload;
    if (pdu.is(PDUType::Received) && p.size() >= 6) {
        // Bytes 1 to 4 carry the big-endian identifier and the frame data starts at byte 6.
        const uint32_t id = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
        queueFrame(id, std::vector<uint8_t>(p.begin() + 6, p.end()));
        return;
    }
    if (pdu.is(PDUType::ReceivedCompressed)) {
        // Unpacked and queued like Received; a block that does not give
        // exactly its raw length is dropped, never taken for a reply.
        if (p.size() < 8) return;
        const uint32_t id = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
        // Bytes 6 and 7 give the big-endian unpacked length, and the LZ4 block starts at byte 8.
        const size_t rawLength = (size_t(p[6]) << 8) | p[7];
        std::vector<uint8_t> data;
        try {
            data = nodalink::lz4DecodeBlock(std::vector<uint8_t>(p.begin() + 8, p.end()), rawLength);
        } catch (const std::exception&) {
            return;
        }
        if (data.size() != rawLength) return;
        queueFrame(id, data);
        return;
    }
    // A parse failure yields a non-object here rather than an exception. An invalid answer marks
    // health unavailable but leaves polling running, while a valid one resumes polling after a
    // pause.
    if (pdu.is(PDUType::QueryReply)) {
        requestOutstanding_ = false;
        const nlohmann::json doc = nlohmann::json::parse(p.begin(), p.end(), nullptr, false);
        CANBusHealth record;
        bool valid = doc.is_object();
        if (valid) {
            try {
                record = canBusHealthFromJson(doc);
            } catch (const std::exception&) {
                valid = false;
            }
        }
        if (!valid) {
            health_.unavailable("Invalid Nodalink CAN status response");
            return;
        }
        pollingPaused_ = false;
        // Frames dropped locally are added to every fresh record, so the total survives each new
        // status answer.
        if (droppedFrames_ > 0) record.rxDropped = record.rxDropped.value_or(0) + droppedFrames_;
        std::lock_guard<std::mutex> lock(health_.mutex);
        health_.health = record;
        return;
    }
    // Failure or Unsupported counts as the health answer only while a query is outstanding;
    // polling then stays paused until a valid status answer or the next open.
    if ((pdu.is(PDUType::Failure) || pdu.is(PDUType::Unsupported)) && requestOutstanding_) {
        pollingPaused_ = true;
        requestOutstanding_ = false;
        std::lock_guard<std::mutex> lock(health_.mutex);
        health_.health = CANBusHealth{};
        return;
    }
    // An adapter that keeps sending unasked messages must not grow this without bound.
    if (responses_.size() < responseQueueLimit) responses_.push_back(std::move(pdu));
}

// Skips the round trip when this identifier's arbitration is already in force. The receive filter
// is chosen in order: accept everything, the acceptance filter from open, then a fixed extended or
// standard range picked by the identifier's size.
void NodalinkCanDevice::applyArbitration(uint32_t identifier) {
    if (arbitrationInForce_ && arbitrationId_ == identifier) return;
    nodalink::Arbitration a;
    a.txId = identifier;
    if (promiscuous_) {
        a.rxId = 0;
        a.rxMask = 0;
    } else if (filterFromAcceptance_) {
        a.rxId = filterId_;
        a.rxMask = filterMask_;
    } else if (identifier > 0x7FF) {
        a.rxId = 0x18DA0000;
        a.rxMask = 0x1FFE0000;
    } else {
        a.rxId = 0x700;
        a.rxMask = 0x700;
    }
    std::vector<uint8_t> payload{channel_};
    const auto record = a.toPayload();
    payload.insert(payload.end(), record.begin(), record.end());
    sendPDU(PDU(PDUType::SetArbitration, payload));
    // A rejected arbitration ends the session.
    if (!awaitResponse().is(PDUType::Ack)) fail("Nodalink adapter rejected the arbitration for this frame");
    arbitrationId_ = identifier;
    arbitrationInForce_ = true;
}

// Costs one acknowledged round trip, or two when the identifier differs from the last one sent.
void NodalinkCanDevice::send(const CANFrame& frame) {
    if (fd_ < 0) throw std::runtime_error("Nodalink adapter is not open");
    applyArbitration(frame.id);
    std::vector<uint8_t> payload{channel_};
    // Copies at most frame.length bytes, capped at 64.
    payload.insert(payload.end(), frame.data.begin(), frame.data.begin() + std::min<size_t>(frame.length, 64));
    sendPDU(PDU(PDUType::Send, payload));
    if (!awaitResponse().is(PDUType::Ack)) fail("Nodalink adapter did not accept the frame");
}

void NodalinkCanDevice::setPromiscuous(bool on) {
    // Turning it off returns to promiscuous mode anyway when the acceptance filter was unusable.
    const bool target = on ? true : acceptanceUnusable_;
    if (target == promiscuous_) return;
    promiscuous_ = target;
    if (fd_ >= 0) {
        // Clearing the flag forces applyArbitration to resend with the last identifier and the new
        // filter.
        arbitrationInForce_ = false;
        applyArbitration(arbitrationId_);
    }
}

std::optional<CANFrame> NodalinkCanDevice::receive(std::chrono::milliseconds timeout) {
    // Health polling piggybacks on receive: one query at a time, started at most every 500 ms, and
    // paused after 2 s without an answer.
    if (fd_ >= 0 && !pollingPaused_) {
        const auto now = SteadyClock::now();
        if (!requestOutstanding_ && now >= nextRequest_) {
            const std::string name = "can_bus_health";
            sendPDU(PDU(PDUType::Query, std::vector<uint8_t>(name.begin(), name.end())));
            requestOutstanding_ = true;
            nextRequest_ = now + healthInterval;
            requestLimit_ = now + healthTimeout;
        } else if (requestOutstanding_ && now >= requestLimit_) {
            health_.unavailable("Nodalink CAN status request timed out");
            pollingPaused_ = true;
        }
    }
    const auto takeFrame = [&]() {
        CANFrame f = frames_.front();
        frames_.pop_front();
        return f;
    };
    // Queued frames are returned without reading the socket.
    if (!frames_.empty()) return takeFrame();
    if (fd_ < 0) return std::nullopt;
    const auto deadline = SteadyClock::now() + timeout;
    while (true) {
        const auto remaining = std::max(std::chrono::milliseconds(0),
                                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
        // Returns nothing on timeout or a lost connection; PDUs that carry no frame are handled by
        // dispatch and the loop waits on.
        if (!pumpOnce(remaining)) return std::nullopt;
        if (!frames_.empty()) return takeFrame();
        if (SteadyClock::now() >= deadline) return std::nullopt;
    }
}

}  // namespace karv::desktop
