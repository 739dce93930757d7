/*
 * Runs a CAN and CAN-FD USB adapter over bulk endpoints. open parses a five-field selector, reads
 * the endpoint layout from the firmware and starts an asynchronous read pump, then programs bit
 * timing, filters and options through 16-byte command transfers. The pump callback appends raw
 * bytes to rxBytes_ and parses complete records into rxFrames_ under rxMutex_, waking receive
 * through rxWake_. Status and error records update health_ under its own mutex, which busHealth
 * reads. send builds one transmit record per frame, and close reverses open and clears all receive
 * and timestamp state.
 */
#include "devices/peak/PeakUsbFdDevice.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "devices/usb/LittleEndian.h"

#include "devices/usb/SelectorFields.h"

namespace karv::desktop {
namespace {

using std::chrono::milliseconds;
namespace le = karv::littleendian;

enum Opcode : uint16_t {
    resetMode = 0x001,
    normalMode = 0x002,
    listenOnlyMode = 0x003,
    nominalTiming = 0x004,
    dataTiming = 0x005,
    standardFilter = 0x008,
    transmitAbort = 0x009,
    writeErrorCounters = 0x00A,
    setOption = 0x00B,
    clockSet = 0x080,
    ledSet = 0x086,
};

// Wall-clock milliseconds, used for the health updatedAtMs field.
uint64_t nowMs() { return static_cast<uint64_t>(WrappingDeviceClock::wallMicros() / 1000); }
// Counts an optional counter up, treating an empty value as 0.
void bump(std::optional<uint64_t>& c) { c = c.value_or(0) + 1; }

using selector::parseNumber;
using selector::splitAll;

// Maps a CAN-FD DLC code to its payload length; codes above 15 give 64.
size_t fdLengthOfCode(uint8_t code) {
    static const size_t table[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    return code < 16 ? table[code] : 64;
}

// Returns the smallest DLC code whose length holds the payload; for example, 10 bytes gives code 9
// (12 bytes).
uint8_t dlcCodeOf(size_t length) {
    if (length <= 8) return static_cast<uint8_t>(length);
    if (length <= 12) return 9;
    if (length <= 16) return 10;
    if (length <= 20) return 11;
    if (length <= 24) return 12;
    if (length <= 32) return 13;
    if (length <= 48) return 14;
    return 15;
}

// One way to divide tseg time quanta into tseg1 and tseg2. error is how far the sample point lies
// below the target, in per mille.
struct Split {
    uint32_t tseg1 = 0;
    uint32_t tseg2 = 0;
    uint32_t error = std::numeric_limits<uint32_t>::max();
    bool valid = false;
};

// Tries tseg2 rounded two ways around the target sp (per mille of n = tseg + 1), clamps both to
// the segment limits and rejects any whose sample point exceeds sp. Example: tseg 39, sp 875 gives
// base 35 and candidates 5 and 4. tseg2 5 gives (40-5)*1000/40 = 875, valid with error 0; tseg2 4
// gives 900, invalid, so the first wins.
Split splitTseg(uint32_t tseg, uint32_t sp, uint32_t tseg1Max, uint32_t tseg2Max) {
    const uint32_t n = tseg + 1;
    const uint32_t base = n * sp / 1000;
    uint32_t candidates[2];
    candidates[0] = (tseg < base || n - base == 0) ? 1 : n - base;
    candidates[1] = tseg > base ? tseg - base : 1;
    Split s[2];
    for (int i = 0; i < 2; ++i) {
        uint32_t tseg2 = std::min(candidates[i], tseg2Max);
        uint32_t tseg1 = tseg >= tseg2 ? tseg - tseg2 : 0;
        // When tseg1 would exceed its limit, the excess moves into tseg2, which lowers the sample
        // point.
        if (tseg1 > tseg1Max) {
            tseg2 = tseg - tseg1Max;
            tseg1 = tseg1Max;
        }
        const uint32_t samplePoint = (n - tseg2) * 1000 / n;
        s[i].tseg1 = tseg1;
        s[i].tseg2 = tseg2;
        s[i].valid = samplePoint <= sp;
        s[i].error = s[i].valid ? sp - samplePoint : std::numeric_limits<uint32_t>::max();
    }
    // The second candidate wins only if it is valid and strictly closer; ties keep the first.
    if (s[1].valid && (!s[0].valid || s[1].error < s[0].error)) return s[1];
    return s[0];
}

}  // namespace

// Searches against an 80 MHz clock, with a sample-point target of 875 up to 500 kbit/s, 800 up to
// 800 kbit/s and 750 above. Each quanta count n is tried twice, largest first, with the prescaler
// rounded down (even t) and up (odd t). The lowest bitrate error wins, and a sample-point error no
// worse than the best decides among equal ones. Example 500000: 80000000/(40*500000) = 4 exactly,
// and tseg 39 splits 34/5 with zero error, so the loop stops with propSeg 17, phaseSeg1 17,
// phaseSeg2 5, sjw 2 and brp 4.
std::optional<PeakUsbFdDevice::Timing> PeakUsbFdDevice::calculateBitTiming(uint32_t b, bool dataPhase) {
    if (b == 0) return std::nullopt;
    constexpr uint32_t clock = 80000000;
    const uint32_t sp = b <= 500000 ? 875 : b <= 800000 ? 800 : 750;
    const uint32_t tseg1Max = dataPhase ? 16 : 64;
    const uint32_t tseg2Max = dataPhase ? 8 : 16;
    const uint32_t sjwMax = dataPhase ? 4 : 16;
    bool found = false;
    uint32_t bestError = std::numeric_limits<uint32_t>::max();
    uint32_t bestE = std::numeric_limits<uint32_t>::max();
    uint32_t bestBrp = 0;
    Split best;
    for (uint32_t t = 2 * (tseg1Max + tseg2Max) + 1; t >= 4; --t) {
        const uint32_t tseg = t / 2;
        const uint32_t n = tseg + 1;
        const uint64_t nb = uint64_t(n) * b;
        // Skips a product that truncates to 0 in 32 bits, which would otherwise divide by zero.
        if (static_cast<uint32_t>(nb) == 0) continue;
        const uint32_t brp = clock / static_cast<uint32_t>(nb) + (t % 2);
        // The prescaler must stay within 1..1024, matching the 1023 clamp on brp - 1 in open.
        if (brp < 1 || brp > 1024) continue;
        const uint64_t actual = clock / (uint64_t(brp) * n);
        const uint32_t error = static_cast<uint32_t>(actual > b ? actual - b : b - actual);
        if (error > bestError) continue;
        const Split split = splitTseg(tseg, sp, tseg1Max, tseg2Max);
        // A tseg without a valid sample point would program tseg1 = tseg2 = 0.
        if (!split.valid) continue;
        if (error < bestError || split.error <= bestE) {
            found = true;
            bestError = error;
            bestE = split.error;
            bestBrp = brp;
            best = split;
            if (error == 0 && split.error == 0) break;
        }
    }
    if (!found) return std::nullopt;
    Timing timing;
    timing.propSeg = best.tseg1 / 2;
    timing.phaseSeg1 = best.tseg1 - timing.propSeg;
    timing.phaseSeg2 = best.tseg2;
    // SJW is half of phase segment 2, at least 1 and at most the phase's limit.
    timing.sjw = best.tseg2 > 1 ? std::min(sjwMax, best.tseg2 / 2) : 1;
    timing.brp = bestBrp;
    return timing;
}

PeakUsbFdDevice::PeakUsbFdDevice() : usb_(makeUsbInterface()) {}

PeakUsbFdDevice::~PeakUsbFdDevice() {
    try {
        close();
    } catch (...) {
    }
    // Runs even when close threw, so the USB handle is always released.
    usb_->close();
}

std::vector<PeakUsbFdChannelInfo> PeakUsbFdDevice::enumerate() {
    std::vector<PeakUsbFdChannelInfo> out;
    auto usb = makeUsbInterface();
    for (const auto& d : usb->enumerate(vendorId, 0x0011)) {
        // Product 0x0011 is listed as two channels and 0x0012 as one, matching the channel check
        // in open.
        for (uint8_t ch = 0; ch < 2; ++ch) out.push_back({0x0011, static_cast<uint8_t>(d.address), ch, d.serial});
    }
    for (const auto& d : usb->enumerate(vendorId, 0x0012)) out.push_back({0x0012, static_cast<uint8_t>(d.address), 0, d.serial});
    return out;
}

void PeakUsbFdDevice::command(uint16_t opcode, const uint8_t* rest6, uint8_t channel) {
    uint8_t transfer[16];
    std::memset(transfer, 0, 8);
    std::memset(transfer + 8, 0xFF, 8);
    // Bytes 0-1 hold the opcode in the low 10 bits and the channel in bits 12-15, and bytes 2-7
    // hold the arguments (zero when rest6 is null). Example: ledSet on channel 1 gives the word
    // 0x1086. Commands called without a channel go to channel 0.
    le::writeU16(transfer, static_cast<uint16_t>((opcode & 0x3FF) | (uint16_t(channel & 0x0F) << 12)));
    if (rest6) std::memcpy(transfer + 2, rest6, 6);
    usb_->writeBulkEndpoint(commandOut_, transfer, sizeof transfer, milliseconds(1000), "PEAK command write");
}

void PeakUsbFdDevice::writeChunked(uint8_t endpoint, const uint8_t* data, size_t length, const char* what) {
    // With a packet size of 64 or an unknown size, data goes out in 64-byte writes, so a 512-byte
    // buffer becomes 8 transfers.
    if (!smallPackets_) {
        usb_->writeBulkEndpoint(endpoint, data, length, milliseconds(1000), what);
        return;
    }
    for (size_t off = 0; off < length; off += 64) {
        usb_->writeBulkEndpoint(endpoint, data + off, std::min<size_t>(64, length - off), milliseconds(1000), what);
    }
}

void PeakUsbFdDevice::setClockDomain() { command(clockSet); }

void PeakUsbFdDevice::setLed(uint8_t mode) {
    const uint8_t rest[6] = {mode, 0, 0, 0, 0, 0};
    command(ledSet, rest, channel_);
}

void PeakUsbFdDevice::setBusReset() { command(resetMode); }

void PeakUsbFdDevice::open(std::string_view selector, const CanOpenOptions& options) {
    if (options.selfTest == CanSelfTestMode::controllerLoopback) {
        throw std::runtime_error("CAN controller loopback is not supported by this adapter");
    }
    close();
    echo_ = options.selfTest == CanSelfTestMode::txEcho;
    const auto fields = splitAll(std::string(selector));
    // Example: "peak_usb_fd:12:1:5:0" reads product id 0x12 (hex) with bus, address and channel 0
    // in decimal.
    if (fields.size() != 5 || fields[0] != "peak_usb_fd") {
        throw std::runtime_error("PEAK selector must be peak_usb_fd:<pid>:<bus>:<addr>:<channel>");
    }
    uint32_t pid = 0, bus = 0, address = 0, channel = 0;
    if (!parseNumber(fields[1], 16, pid) || !parseNumber(fields[2], 10, bus) || !parseNumber(fields[3], 10, address) ||
        !parseNumber(fields[4], 10, channel)) {
        throw std::runtime_error("Invalid PEAK selector field");
    }
    productId_ = static_cast<uint16_t>(pid);
    if (productId_ != 0x0011 && productId_ != 0x0012) throw std::runtime_error("Unsupported PEAK USB product id");
    const uint8_t ch = static_cast<uint8_t>(channel);
    // Product 0x0012 has only channel 0.
    if (ch > 1 || (ch == 1 && productId_ == 0x0012)) throw std::runtime_error("Unsupported PEAK CAN channel");
    channel_ = ch;
    {
        std::lock_guard<std::mutex> lock(health_.mutex);
        // Health is cleared before the device is touched, so a failed open shows no values from an
        // earlier session.
        health_.health = CANBusHealth{};
        health_.health.supported = true;
    }
    usb_->openByAddress(vendorId, productId_, static_cast<uint8_t>(address), 0, true);
    uint8_t info[36] = {};
    usb_->controlTransfer(0xC3, 0, 1, 0, info, 36, milliseconds(1000), "PEAK read firmware info");
    // Firmware info of version 2 or later supplies the endpoint numbers; otherwise fixed endpoints
    // are used. Each channel has its own data-out endpoint, while data-in is shared.
    if (le::readU16(info + 2) >= 2) {
        commandOut_ = info[28];
        dataOut_ = channel_ == 0 ? info[30] : info[31];
        dataIn_ = info[32];
    } else {
        commandOut_ = 0x01;
        dataOut_ = channel_ == 0 ? 0x02 : 0x03;
        dataIn_ = 0x82;
    }
    const auto packet = usb_->maxPacketSize(commandOut_);
    smallPackets_ = !packet || *packet <= 64;

    // {0, 1} marks the driver as loaded; close sends {0, 0}.
    uint8_t loaded[16] = {0, 1};
    usb_->controlTransfer(0x43, 2, 5, 0, loaded, 16, milliseconds(1000), "PEAK set driver-loaded");
    std::this_thread::sleep_for(milliseconds(100));
    setClockDomain();
    std::this_thread::sleep_for(milliseconds(100));

    // The pump starts before configuration, so status records sent during setup are already
    // parsed. Its callback takes rxMutex_ because receive works on the same queues. The bitrate
    // checks below can still throw with the pump running and started_ false.
    usb_->startBulkReadPumpOnEndpoint(dataIn_, 2048, [this](const uint8_t* data, size_t length) {
        std::lock_guard<std::mutex> rx(rxMutex_);
        rxBytes_.insert(rxBytes_.end(), data, data + length);
        for (CANFrame& f : parseQueuedFrames()) rxFrames_.push_back(std::move(f));
        rxWake_.notify_all();
    });

    const uint32_t nominalRate = options.bitrate == 0 ? 500000 : options.bitrate;
    const auto nominal = calculateBitTiming(nominalRate, false);
    if (!nominal) throw std::runtime_error("Unsupported PEAK bitrate: " + std::to_string(nominalRate));
    const uint32_t dataRate = options.dataBitrate == 0 ? 2000000 : options.dataBitrate;
    std::optional<Timing> data;
    if (options.fd) {
        data = calculateBitTiming(dataRate, true);
        if (!data) throw std::runtime_error("Unsupported PEAK CAN-FD data bitrate: " + std::to_string(dataRate));
    }

    // Reset and clock are set before and after the LED commands. On the two-channel product,
    // channel 1's LED also receives mode 4.
    setBusReset();
    setClockDomain();
    setLed(0);
    if (productId_ == 0x0011) {
        const uint8_t off[6] = {4, 0, 0, 0, 0, 0};
        command(ledSet, off, 1);
    }
    setBusReset();
    setClockDomain();

    {
        // Byte 0 is fixed at 96, followed by sjw-1, phaseSeg2-1, propSeg+phaseSeg1-1 and a 16-bit
        // brp-1, each clamped to its field. For 500 kbit/s these are 1, 4, 33 and 3.
        uint8_t rest[6] = {96, static_cast<uint8_t>(std::min<uint32_t>(nominal->sjw - 1, 127)),
                           static_cast<uint8_t>(std::min<uint32_t>(nominal->phaseSeg2 - 1, 127)),
                           static_cast<uint8_t>(std::min<uint32_t>(nominal->propSeg + nominal->phaseSeg1 - 1, 255)), 0, 0};
        le::writeU16(rest + 4, static_cast<uint16_t>(std::min<uint32_t>(nominal->brp - 1, 1023)));
        command(nominalTiming, rest, channel_);
    }
    if (data) {
        // The data phase uses the narrower clamps 15, 15 and 31.
        uint8_t rest[6] = {0, static_cast<uint8_t>(std::min<uint32_t>(data->sjw - 1, 15)),
                           static_cast<uint8_t>(std::min<uint32_t>(data->phaseSeg2 - 1, 15)),
                           static_cast<uint8_t>(std::min<uint32_t>(data->propSeg + data->phaseSeg1 - 1, 31)), 0, 0};
        le::writeU16(rest + 4, static_cast<uint16_t>(std::min<uint32_t>(data->brp - 1, 1023)));
        command(dataTiming, rest, channel_);
    }
    {
        // Builds 64 filter rows of 8 bytes, each addressed to this channel with its row index and
        // all 32 mask bits set, sent as one 512-byte write.
        uint8_t rows[512];
        for (int row = 0; row < 64; ++row) {
            uint8_t* c = rows + 8 * row;
            le::writeU16(c, static_cast<uint16_t>(standardFilter | (uint16_t(channel_) << 12)));
            le::writeU16(c + 2, static_cast<uint16_t>(row));
            le::writeU32(c + 4, 0xFFFFFFFF);
        }
        writeChunked(commandOut_, rows, sizeof rows, "PEAK command write");
    }
    {
        uint8_t rest[6] = {};
        le::writeU16(rest, 0x0001);
        le::writeU16(rest + 4, 0x8000);
        command(setOption, rest, channel_);
    }
    setLed(0);
    {
        std::lock_guard<std::mutex> lock(health_.mutex);
        // Counters start at zero in the error-active state, so health reads as known from open
        // onward rather than as empty optionals.
        CANBusHealth h;
        h.supported = true;
        h.errorFrames = 0;
        h.protocolErrors = 0;
        h.rxOverruns = 0;
        h.busOffEvents = 0;
        h.state = CANBusState::errorActive;
        h.txErrorCounter = 0;
        h.rxErrorCounter = 0;
        h.updatedAtMs = nowMs();
        health_.health = h;
    }
    {
        uint8_t rest[6] = {};
        le::writeU16(rest, 0xC000);
        command(writeErrorCounters, rest, channel_);
        uint8_t iso[6] = {};
        le::writeU16(iso, 0x0004);
        command(setOption, iso, channel_);
        command(options.listenOnly ? listenOnlyMode : normalMode);
        command(transmitAbort);
    }
    // started_ is set only after every command succeeded, and send and receive refuse to run until
    // then.
    listenOnly_ = options.listenOnly;
    started_ = true;
    fdMode_ = options.fd;
    bitrate_ = nominalRate;
    dataBitrate_ = options.fd ? dataRate : 0;
}

CANBusHealth PeakUsbFdDevice::busHealth() const { return health_.snapshot(); }

void PeakUsbFdDevice::close() {
    std::exception_ptr echoFailure;
    // Read before the flags are cleared below, so health is marked stopped only for a session that
    // had been running.
    const bool wasRunning = started_ || listenOnly_;
    if (usb_->isOpen()) {
        try {
            // Each shutdown step is tried on its own, so one failure does not skip the others.
            // Only a bus-reset failure in echo mode is reported, after all cleanup.
            setLed(4);
        } catch (...) {
        }
        try {
            setBusReset();
        } catch (...) {
            if (echo_) echoFailure = std::current_exception();
        }
        try {
            uint8_t unloaded[16] = {0, 0};
            usb_->controlTransfer(0x43, 2, 5, 0, unloaded, 16, milliseconds(1000), "PEAK set driver-loaded");
        } catch (...) {
        }
    }
    usb_->close();
    echo_ = started_ = listenOnly_ = fdMode_ = false;
    bitrate_ = dataBitrate_ = 0;
    if (wasRunning) {
        std::lock_guard<std::mutex> lock(health_.mutex);
        health_.health.supported = true;
        health_.health.stale = false;
        health_.health.state = CANBusState::stopped;
        health_.health.txErrorCounter.reset();
        health_.health.rxErrorCounter.reset();
        health_.health.statusError.clear();
        health_.health.updatedAtMs = nowMs();
    }
    {
        // The pump callback uses the same receive state, so clearing it needs rxMutex_.
        std::lock_guard<std::mutex> rx(rxMutex_);
        // The next 64-bit timestamp re-anchors to the wall clock.
        first64_ = true;
        clock32_.reset();
        rxBytes_.clear();
        rxFrames_.clear();
    }
    if (echoFailure) std::rethrow_exception(echoFailure);
}

void PeakUsbFdDevice::checkPump() const {
    // A non-zero pump status means asynchronous reads have stopped. It surfaces as an error rather
    // than a wait for data that cannot arrive.
    if (const int status = usb_->readPumpStatus(); status != 0) throwUsbError("USB async read stopped", status);
}

void PeakUsbFdDevice::send(const CANFrame& frame) {
    if (listenOnly_) throw std::runtime_error("Cannot transmit in listen-only mode");
    checkPump();
    if (!started_) throw std::runtime_error("PEAK device is not open");
    if (!frame.isFD && frame.length > 8) throw std::runtime_error("PEAK classic frame payload exceeds 8 bytes");
    if (frame.isFD && !fdMode_) throw std::runtime_error("PEAK device is not open in CAN-FD mode");
    const size_t length = std::min<size_t>(frame.length, 64);
    uint8_t buffer[512] = {};
    // Record size is the 20-byte header plus payload, rounded up to a multiple of 4; for example,
    // a 3-byte payload gives 24.
    le::writeU16(buffer, static_cast<uint16_t>((20 + length + 3) / 4 * 4));
    le::writeU16(buffer + 2, 0x1000);
    // The low nibble holds the channel and the high nibble the DLC code. For FD frames the code
    // rounds the length up (10 bytes become 12), and the extra bytes go out as zeros from the
    // zeroed buffer.
    buffer[12] = static_cast<uint8_t>((channel_ & 0x0F) | (dlcCodeOf(frame.isFD ? length : std::min<size_t>(length, 8)) << 4));
    uint16_t flags = 0;
    if (frame.extended) flags |= 0x02;
    if (frame.isFD) flags |= 0x10;
    // The 0x80 and 0x04 bits are what parseQueuedFrames checks on received records to pick out
    // echoed frames.
    if (echo_) flags |= 0x84;
    le::writeU16(buffer + 14, flags);
    le::writeU32(buffer + 16, frame.extended ? (frame.id & 0x1FFFFFFF) : (frame.id & 0x7FF));
    std::memcpy(buffer + 20, frame.data.data(), length);
    // Sends the whole 512-byte buffer; the bytes after the record stay zero.
    writeChunked(dataOut_, buffer, sizeof buffer, "PEAK CAN frame write");
}

// Caller must hold rxMutex_. Each record starts with a 16-bit little-endian size covering the
// whole record, then a 16-bit type. A size of 0 stops parsing after those 4 bytes, a size below 4
// skips one byte to resync, and a record running past the data waits for the next call. Consumed
// bytes are erased at the end.
std::vector<CANFrame> PeakUsbFdDevice::parseQueuedFrames() {
    std::vector<CANFrame> frames;
    const std::vector<uint8_t> bytes = rxBytes_;
    size_t offset = 0;
    while (bytes.size() - offset >= 4) {
        const uint8_t* r = bytes.data() + offset;
        const uint16_t size = le::readU16(r);
        const uint16_t type = le::readU16(r + 2);
        if (size == 0) {
            offset += 4;
            break;
        }
        if (size < 4) {
            offset += 1;
            continue;
        }
        if (offset + size > bytes.size()) break;
        // Gives 0xFF when the record is too short to hold the channel byte, which never matches
        // channel 0 or 1.
        const auto channelOf = [&](size_t at) { return size > at ? static_cast<uint8_t>(r[at] & 0x0F) : 0xFF; };
        // Frame record layout: byte 20 holds channel and DLC, 22 flags, 24 the ID and 28 the
        // payload, with the timestamp low word at 4 and high word at 8.
        if (type == 0x0001 && size >= 28) {
            if (channelOf(20) == channel_) {
                const uint16_t flags = le::readU16(r + 22);
                const bool self = (flags & 0x80) != 0;
                const bool looped = (flags & 0x04) != 0;
                // Echo mode keeps only self-sent frames; otherwise frames with either bit are
                // dropped.
                const bool take = echo_ ? self : !(self || looped);
                if (take) {
                    CANFrame f;
                    const uint8_t code = r[20] >> 4;
                    f.isFD = (flags & 0x10) != 0;
                    f.extended = (flags & 0x02) != 0;
                    f.id = le::readU32(r + 24);
                    // Classic frames cap the code at 8, so codes 9-15 read as 8 bytes.
                    const size_t length = f.isFD ? fdLengthOfCode(code) : std::min<size_t>(code, 8);
                    f.length = static_cast<uint8_t>(length);
                    // When flag 0x01 is set, no payload is copied and data stays zeroed. available
                    // keeps the copy inside a record shorter than its DLC says.
                    if (!(flags & 0x01)) {
                        const size_t available = std::min<size_t>(length, size - 28);
                        std::memcpy(f.data.data(), r + 28, available);
                    }
                    const uint32_t low = le::readU32(r + 4);
                    const uint32_t high = le::readU32(r + 8);
                    // A non-zero high word selects the 64-bit clock. The first such value is tied
                    // to the current wall time, and later ones are offsets from it; records with a
                    // zero high word use the wrapping 32-bit clock.
                    if (high != 0) {
                        const uint64_t value = (uint64_t(high) << 32) | low;
                        if (first64_) {
                            first64_ = false;
                            firstDevice64_ = value;
                            base64Us_ = WrappingDeviceClock::wallMicros();
                        }
                        f.timestampUs = static_cast<uint64_t>(base64Us_ + static_cast<int64_t>(value - firstDevice64_));
                    } else {
                        f.timestampUs = clock32_.stamp(low);
                    }
                    frames.push_back(f);
                }
            }
        } else if (type == 0x0002 && size >= 16 && channelOf(12) == channel_) {
            // Bits 4-6 of byte 12 give a kind, and the counters are bytes 14 and 15. Kinds 0-3
            // count as error frames, and kinds 0-2 also count as protocol errors.
            const uint8_t kind = (r[12] >> 4) & 0x07;
            std::lock_guard<std::mutex> lock(health_.mutex);
            CANBusHealth& h = health_.health;
            h.txErrorCounter = r[14];
            h.rxErrorCounter = r[15];
            h.supported = true;
            h.stale = false;
            h.statusError.clear();
            h.updatedAtMs = nowMs();
            if (kind <= 3) bump(h.errorFrames);
            if (kind <= 2) bump(h.protocolErrors);
        } else if (type == 0x0003 && size >= 16 && channelOf(12) == channel_ && !(r[12] & 0x10)) {
            const uint8_t bits = r[12];
            // Bits are tested in priority order: bus-off, then error-passive, then error-warning.
            const CANBusState state = (bits & 0x80)   ? CANBusState::busOff
                                      : (bits & 0x20) ? CANBusState::errorPassive
                                      : (bits & 0x40) ? CANBusState::errorWarning
                                                      : CANBusState::errorActive;
            std::lock_guard<std::mutex> lock(health_.mutex);
            CANBusHealth& h = health_.health;
            bool agree = true;
            // Known counters are cleared when they contradict the state. Error-active needs both
            // below 96, warning 96-127, passive 128 and up, and bus-off TX at 255. Example:
            // passive with counters 10 and 5 clears both.
            if (h.txErrorCounter && h.rxErrorCounter) {
                const uint32_t larger = std::max(*h.txErrorCounter, *h.rxErrorCounter);
                switch (state) {
                    case CANBusState::errorActive: agree = larger < 96; break;
                    case CANBusState::errorWarning: agree = larger >= 96 && larger <= 127; break;
                    case CANBusState::errorPassive: agree = larger >= 128; break;
                    default: agree = *h.txErrorCounter == 255; break;
                }
            } else if (h.txErrorCounter && !h.rxErrorCounter) {
                agree = true;  // a known TX counter without its RX partner stays
            }
            if (!agree) {
                h.txErrorCounter.reset();
                h.rxErrorCounter.reset();
            }
            // Counts only transitions into bus-off, not repeated reports of it.
            if (state == CANBusState::busOff && h.state != CANBusState::busOff) bump(h.busOffEvents);
            h.state = state;
            h.supported = true;
            h.stale = false;
            h.statusError.clear();
            h.updatedAtMs = nowMs();
        } else if (type == 0x0101 && size >= 16 && channelOf(12) == channel_) {
            std::lock_guard<std::mutex> lock(health_.mutex);
            bump(health_.health.rxOverruns);
            health_.health.supported = true;
        }
        offset += size;
    }
    // Erases from the live buffer, which matches the copy walked above because the caller's lock
    // is held throughout.
    rxBytes_.erase(rxBytes_.begin(), rxBytes_.begin() + static_cast<std::ptrdiff_t>(std::min(offset, rxBytes_.size())));
    return frames;
}

std::optional<CANFrame> PeakUsbFdDevice::receive(std::chrono::milliseconds timeout) {
    checkPump();
    if (!started_) throw std::runtime_error("PEAK device is not open");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Held across the loop and released only inside wait_until.
    std::unique_lock<std::mutex> rx(rxMutex_);
    while (true) {
        if (!rxFrames_.empty()) {
            CANFrame f = rxFrames_.front();
            rxFrames_.pop_front();
            return f;
        }
        if (!rxBytes_.empty()) {
            const size_t before = rxBytes_.size();
            auto parsed = parseQueuedFrames();
            for (CANFrame& f : parsed) rxFrames_.push_back(std::move(f));
            // Bytes left behind by the callback's parse are parsed again here. The loop repeats
            // only if that produced frames or consumed bytes; otherwise it waits for more data.
            if (!parsed.empty() || rxBytes_.size() != before) continue;
        }
        // A timeout returns nothing only if no frame arrived meanwhile, and other wake-ups loop
        // back to the queue check. The pump status is checked after every wake, so a stopped pump
        // throws instead of timing out.
        if (rxWake_.wait_until(rx, deadline) == std::cv_status::timeout && rxFrames_.empty()) {
            checkPump();
            return std::nullopt;
        }
        checkPump();
    }
}

}  // namespace karv::desktop
