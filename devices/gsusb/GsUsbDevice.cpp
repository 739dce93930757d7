/*
 * Drives a gs_usb CAN adapter over USB: control transfers configure it, a bulk read pump feeds
 * received bytes to a record parser, and bulk writes send frames. enumerate and open share a
 * process-wide mutex and a map of feature words keyed by capabilityKey, so a listing can report
 * capabilities learned by an earlier probe or open. open must run before send and receive: it
 * resets the adapter, reads timing constants, programs nominal and optional data timing, starts
 * the read pump and then starts the channel. Received bytes wait in rxBytes_ until whole records
 * parse into rxFrames_ under rxMutex_, while error frames and controller-state polls update the
 * shared bus health.
 */
#include "devices/gsusb/GsUsbDevice.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "devices/usb/LittleEndian.h"

#include "devices/usb/SelectorFields.h"

namespace karv::desktop {
namespace {

using std::chrono::milliseconds;
namespace le = karv::littleendian;

// USB request types: vendor request to or from the interface, and a standard device-to-host
// request used for descriptor reads.
constexpr uint8_t toInterface = 0x41;
constexpr uint8_t fromInterface = 0xC1;
constexpr uint8_t fromDevice = 0x80;

// Vendor request codes sent in the control transfer's request field.
enum Request : uint8_t {
    hostFormat = 0,
    bitTiming = 1,
    mode = 2,
    btConst = 4,
    identify = 7,
    dataBitTiming = 10,
    btConstExtended = 11,
    termination = 12,
    controllerState = 14,
};

// Bits of the feature word in the timing-constants reply; open reuses the same positions as mode
// flags when starting the channel.
enum Feature : uint32_t {
    listenOnlyBit = 1u << 0,
    loopbackBit = 1u << 1,
    hwTimestampBit = 1u << 4,
    identifyBit = 1u << 5,
    fdBit = 1u << 8,
    btConstExtBit = 1u << 10,
    terminationBit = 1u << 11,
    berrReportingBit = 1u << 12,
    stateBit = 1u << 13,
};

// Echo id of a record received from the bus; any other value is the echo of a frame this host
// sent.
constexpr uint32_t echoReceived = 0xFFFFFFFF;
// Flags carried above the 29-bit identifier in a record's id word.
constexpr uint32_t idExtended = 1u << 31;
constexpr uint32_t idRemote = 1u << 30;
constexpr uint32_t idError = 1u << 29;

// One process-wide lock for enumeration, opening and the capability cache.
std::mutex& inventoryMutex() {
    static std::mutex m;
    return m;
}
// Feature words keyed by capabilityKey, living for the whole process; callers touch it only while
// holding inventoryMutex.
std::map<std::string, uint32_t>& inventoryFeatures() {
    static std::map<std::string, uint32_t> m;
    return m;
}

// Milliseconds from the device clock's wall time, used for health update stamps.
uint64_t nowMs() { return static_cast<uint64_t>(WrappingDeviceClock::wallMicros() / 1000); }

// Unset counters become 1 on their first bump.
void bump(std::optional<uint64_t>& counter) { counter = counter.value_or(0) + 1; }

// The constants reply is ten little-endian 32-bit words in BtConst field order, so p must hold at
// least 40 bytes.
GsUsbDevice::BtConst readBtConst(const uint8_t* p) {
    GsUsbDevice::BtConst c;
    uint32_t* fields[10] = {&c.feature, &c.fclkCan, &c.tseg1Min, &c.tseg1Max, &c.tseg2Min,
                            &c.tseg2Max, &c.sjwMax, &c.brpMin, &c.brpMax, &c.brpInc};
    for (int i = 0; i < 10; ++i) *fields[i] = le::readU32(p + 4 * i);
    return c;
}

// Timing payload: five little-endian 32-bit words, 20 bytes in all.
void writeTiming(uint8_t* p, const GsUsbDevice::BitTiming& t) {
    le::writeU32(p, t.propSeg);
    le::writeU32(p + 4, t.phaseSeg1);
    le::writeU32(p + 8, t.phaseSeg2);
    le::writeU32(p + 12, t.sjw);
    le::writeU32(p + 16, t.brp);
}

// CAN-FD length code to byte count; codes above 15 read as 64.
size_t fdLengthOfCode(uint8_t code) {
    static const size_t table[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    return code < 16 ? table[code] : 64;
}

// Smallest FD code whose length holds the payload; classic frames and FD payloads up to 8 use the
// length itself. Example: 10 bytes give code 9 (12 bytes).
uint8_t dlcCodeOf(size_t length, bool fd) {
    if (!fd || length <= 8) return static_cast<uint8_t>(length);
    if (length <= 12) return 9;
    if (length <= 16) return 10;
    if (length <= 20) return 11;
    if (length <= 24) return 12;
    if (length <= 32) return 13;
    if (length <= 48) return 14;
    return 15;
}

using selector::parseNumber;
using selector::splitAll;

}  // namespace

// Vendor and product id pairs that enumerate searches, with names copied into each listing.
const std::vector<GsUsbDevice::KnownDevice>& GsUsbDevice::knownDevices() {
    static const std::vector<KnownDevice> table = {
        {0x1D50, 0x606F, "CANable/candleLight", "candleLight"},
        {0x1209, 0x2323, "candleLight", "candleLight"},
        {0x1CD2, 0x606F, "CES CANEXT FD", "CES"},
        {0x16D0, 0x10B8, "ABE CANdebugger FD", "ABE"},
        {0x16D0, 0x0F30, "Xylanta SAINT3 / Innomaker", "Xylanta"},
        {0x1209, 0xCA01, "CANnectivity", "CANnectivity"},
        {0x1D50, 0x606D, "CANtact", "candleLight"},
        {0x1D50, 0x6070, "CANable 2.0", "candleLight"},
        {0x1209, 0x0001, "Geschwister Schneider", "GS USB"},
    };
    return table;
}

// Ids are decimal; the serial is preferred and the location used only without one. Example: vendor
// 0x1D50, product 0x606F, serial "A1" give "7504:24687:serial:A1".
std::string GsUsbDevice::capabilityKey(const UsbDeviceInfo& d) {
    std::string key = std::to_string(d.vendorId) + ":" + std::to_string(d.productId) + ":";
    return key + (d.serial.empty() ? "port:" + std::to_string(d.locationId) : "serial:" + d.serial);
}

GsUsbDevice::GsUsbDevice() : usb_(makeUsbInterface()) {}

// Errors from close are swallowed; the USB handle is closed once more regardless.
GsUsbDevice::~GsUsbDevice() {
    try {
        close();
    } catch (...) {
    }
    usb_->close();
}

std::vector<GsUsbDeviceInfo> GsUsbDevice::enumerate() {
    std::lock_guard<std::mutex> lock(inventoryMutex());
    std::vector<GsUsbDeviceInfo> out;
    // A separate USB interface, so listing never touches an instance's open handle.
    std::unique_ptr<UsbInterface> usb = makeUsbInterface();
    for (const KnownDevice& row : knownDevices()) {
        for (const UsbDeviceInfo& d : usb->enumerate(row.vendorId, row.productId)) {
            GsUsbDeviceInfo info;
            info.vendorId = row.vendorId;
            info.productId = row.productId;
            info.address = static_cast<uint8_t>(d.address);
            info.name = row.name;
            info.vendor = row.vendor;
            info.serial = d.serial;
            const std::string key = capabilityKey(d);
            // Probes only keys not yet cached; a failed probe stores nothing, so that adapter is
            // probed again on the next listing.
            if (inventoryFeatures().find(key) == inventoryFeatures().end()) {
                // Probing without seizing: an adapter the kernel driver holds stays unknown.
                try {
                    usb->openByAddress(row.vendorId, row.productId, static_cast<uint8_t>(d.address), -1, false);
                    uint8_t format[4];
                    le::writeU32(format, 0x0000BEEF);
                    // Host format is written before the constants read, in the same order open
                    // uses.
                    usb->controlTransfer(toInterface, hostFormat, 1, usb->interfaceNumber(), format, 4, milliseconds(1000),
                                         "gs_usb control write");
                    uint8_t raw[40] = {};
                    usb->controlTransfer(fromInterface, btConst, 0, 0, raw, 40, milliseconds(1000), "gs_usb control read");
                    // Only the first word of the reply, the feature word, is cached.
                    inventoryFeatures()[key] = le::readU32(raw);
                } catch (const std::exception&) {
                }
                // Closed after every probe attempt, whether it succeeded or threw.
                usb->close();
            }
            // capabilitiesKnown is set whenever the cache holds the key, whether from this probe,
            // an earlier one or an open.
            if (const auto it = inventoryFeatures().find(key); it != inventoryFeatures().end()) {
                info.capabilitiesKnown = true;
                info.supportsFd = (it->second & fdBit) != 0;
                info.supportsTermination = (it->second & terminationBit) != 0;
                info.supportsListenOnly = (it->second & listenOnlyBit) != 0;
                info.supportsHardwareTimestamp = (it->second & hwTimestampBit) != 0;
            }
            out.push_back(std::move(info));
        }
    }
    return out;
}

// Thin pass-through; transfer errors from the USB interface propagate to the caller.
void GsUsbDevice::control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                          uint16_t length, milliseconds timeout, const char* what) {
    usb_->controlTransfer(type, request, value, index, data, length, timeout, what);
}

void GsUsbDevice::open(std::string_view selector, const CanOpenOptions& options) {
    // Rejected before taking the lock, so a session already open is left running.
    if (options.selfTest == CanSelfTestMode::txEcho) {
        throw std::runtime_error("CAN self-test mode is not supported by this adapter");
    }
    std::lock_guard<std::mutex> lock(inventoryMutex());
    // Ends any earlier session under the lock; close may throw when a loopback reset fails, which
    // aborts this open.
    close();
    // Expected form "gs_usb:<vid>:<pid>:<address>", ids in hex and the address in decimal.
    const auto fields = splitAll(std::string(selector));
    if (fields.size() != 4 || fields[0] != "gs_usb") {
        throw std::runtime_error("gs_usb selector must be gs_usb:<vid>:<pid>:<address>");
    }
    uint32_t vid = 0, pid = 0, address = 0;
    if (!parseNumber(fields[1], 16, vid) || !parseNumber(fields[2], 16, pid) || !parseNumber(fields[3], 10, address)) {
        throw std::runtime_error("Invalid gs_usb selector field");
    }
    const uint16_t vendorId = static_cast<uint16_t>(vid);
    const uint16_t productId = static_cast<uint16_t>(pid);
    // Unlike the probe in enumerate, passes true as the last argument.
    usb_->openByAddress(vendorId, productId, static_cast<uint8_t>(address), -1, true);

    uint8_t format[4];
    le::writeU32(format, 0x0000BEEF);
    control(toInterface, hostFormat, 1, usb_->interfaceNumber(), format, 4, milliseconds(1000), "gs_usb control write");
    // A failing reset of the channel does not abort the open.
    try {
        uint8_t reset[8] = {};
        control(toInterface, mode, 0, 0, reset, 8, milliseconds(1000), "gs_usb control write");
    } catch (const std::exception&) {
    }
    uint8_t raw[72] = {};
    // Only 40 of the 72 buffer bytes are requested.
    control(fromInterface, btConst, 0, 0, raw, 40, milliseconds(1000), "gs_usb control read");
    BtConst nominal = readBtConst(raw);
    // brpInc 0 becomes 1 so the step arithmetic in calculateBitTiming works on a real step.
    if (nominal.brpInc == 0) nominal.brpInc = 1;
    features_ = nominal.feature;

    // The error counters of one firmware build come without their flag bit.
    quirk_ = false;
    // Reads the 9-byte configuration descriptor header, then the string named by its configuration
    // string index in US English; any failure or 50 ms timeout leaves quirk_ false.
    try {
        uint8_t config[9] = {};
        control(fromDevice, 6, 0x0200, 0, config, 9, milliseconds(50), "gs_usb configuration descriptor");
        // Requires a length above 8, descriptor type 2 (configuration) and a nonzero string index.
        if (config[0] > 8 && config[1] == 2 && config[6] != 0) {
            uint8_t text[255] = {};
            control(fromDevice, 6, static_cast<uint16_t>(0x0300 + config[6]), 0x0409, text, 255, milliseconds(50),
                    "gs_usb firmware identifier");
            const size_t length = std::min<size_t>(text[0], sizeof text);
            // A string descriptor has type 3 and an even length; its UTF-16LE units are decoded
            // with non-ASCII units dropped.
            if (length >= 2 && length % 2 == 0 && text[1] == 3) {
                std::string decoded;
                for (size_t i = 2; i + 1 < length; i += 2) {
                    const uint16_t ch = le::readU16(text + i);
                    if (ch < 0x80) decoded.push_back(static_cast<char>(ch));
                }
                // Set only on an exact match of the whole decoded text.
                quirk_ = decoded == "fw_8d3e7fa_2023-07-20";
            }
        }
    } catch (const std::exception&) {
    }

    // Stores this open's feature word under the key of the listed device at the same address, so a
    // later enumerate reports it.
    for (const UsbDeviceInfo& d : usb_->enumerate(vendorId, productId)) {
        if (d.address == static_cast<uint8_t>(address)) inventoryFeatures()[capabilityKey(d)] = features_;
    }

    hwTimestamps_ = (features_ & hwTimestampBit) != 0;
    const bool wantLoopback = options.selfTest == CanSelfTestMode::controllerLoopback;
    // Each unsupported option throws before any timing is written.
    if (wantLoopback && !(features_ & loopbackBit)) {
        throw std::runtime_error("CAN controller loopback is not supported by this adapter");
    }
    if (options.listenOnly && !(features_ & listenOnlyBit)) {
        throw std::runtime_error("Selected gs_usb adapter does not support listen-only mode");
    }
    if (options.fd && !(features_ & fdBit)) throw std::runtime_error("Selected gs_usb adapter does not support CAN-FD");
    if (options.termination.value_or(false) && !(features_ & terminationBit)) {
        throw std::runtime_error("Selected gs_usb adapter does not support termination control");
    }

    // Bitrate 0 means 500000.
    const auto timing = calculateBitTiming(nominal, options.bitrate == 0 ? 500000 : options.bitrate);
    if (!timing) throw std::runtime_error("Cannot calculate gs_usb nominal bit timing");
    uint8_t bt[20];
    writeTiming(bt, *timing);
    control(toInterface, bitTiming, 0, 0, bt, 20, milliseconds(1000), "gs_usb control write");

    // Written whenever supported, so an unset termination option turns termination off.
    if (features_ & terminationBit) {
        uint8_t on[4];
        le::writeU32(on, options.termination.value_or(false) ? 1 : 0);
        control(toInterface, termination, 0, 0, on, 4, milliseconds(1000), "gs_usb control write");
    }
    if (features_ & identifyBit) {
        uint8_t off[4] = {};
        control(toInterface, identify, 0, 0, off, 4, milliseconds(1000), "gs_usb control write");
    }

    // Data-phase constants come from the extended reply when the adapter offers one and it reads
    // without error, and otherwise from the clamped fallback.
    if (options.fd) {
        BtConst data = fdFallbackBtConst(nominal);
        if (features_ & btConstExtBit) {
            try {
                uint8_t ext[72] = {};
                control(fromInterface, btConstExtended, 0, 0, ext, 72, milliseconds(1000), "gs_usb control read");
                data = nominal;
                // The eight data-phase words follow the first 40 bytes of the extended reply;
                // feature and fclkCan stay those of the nominal constants.
                uint32_t* fields8[8] = {&data.tseg1Min, &data.tseg1Max, &data.tseg2Min, &data.tseg2Max,
                                        &data.sjwMax,   &data.brpMin,   &data.brpMax,   &data.brpInc};
                for (int i = 0; i < 8; ++i) *fields8[i] = le::readU32(ext + 40 + 4 * i);
                if (data.brpInc == 0) data.brpInc = 1;
            } catch (const std::exception&) {
                data = fdFallbackBtConst(nominal);
            }
        }
        // Data bitrate 0 means 2000000.
        const auto dataTiming = calculateBitTiming(data, options.dataBitrate == 0 ? 2000000 : options.dataBitrate);
        if (!dataTiming) throw std::runtime_error("Cannot calculate gs_usb CAN-FD data bit timing");
        writeTiming(bt, *dataTiming);
        control(toInterface, dataBitTiming, 0, 0, bt, 20, milliseconds(1000), "gs_usb control write");
    }

    // Mode flags reuse the feature bit positions.
    uint32_t flags = 0;
    if (options.listenOnly) flags |= 1u << 0;
    if (wantLoopback) flags |= 1u << 1;
    if (hwTimestamps_) flags |= 1u << 4;
    if (options.fd) flags |= 1u << 8;
    if (features_ & berrReportingBit) flags |= 1u << 12;

    health_.reset(true, (features_ & berrReportingBit) != 0);
    nextPoll_ = std::chrono::steady_clock::time_point{};
    loopback_ = wantLoopback;

    // Bulk transfer size: 64 for classic mode, 76 for FD, 80 for FD with timestamps.
    const size_t transfer = !options.fd ? 64 : hwTimestamps_ ? 80 : 76;
    // fdMode_ and hwTimestamps_ must be set before the pump starts, because its callback parses
    // records with them.
    fdMode_ = options.fd;
    // Each chunk is appended under rxMutex_, whole records move to rxFrames_, and waiting receive
    // calls wake.
    usb_->startBulkReadPump(transfer, [this](const uint8_t* data, size_t length) {
        std::lock_guard<std::mutex> rx(rxMutex_);
        rxBytes_.insert(rxBytes_.end(), data, data + length);
        for (CANFrame& f : parseQueuedFrames()) rxFrames_.push_back(std::move(f));
        rxWake_.notify_all();
    });
    try {
        uint8_t start[8];
        le::writeU32(start, 1);
        le::writeU32(start + 4, flags);
        control(toInterface, mode, 0, 0, start, 8, milliseconds(1000), "gs_usb control write");
    } catch (...) {
        usb_->stopBulkReadPump();
        throw;
    }
    // Set only after the start succeeded; the first controller-state poll follows at once.
    listenOnly_ = options.listenOnly;
    started_ = true;
    pollBusHealth();
}

CANBusHealth GsUsbDevice::busHealth() const { return health_.snapshot(); }

// A reset is sent when the handle is open and the channel was started or in loopback; a reset
// failure is rethrown only in loopback mode, and only after all state is cleared.
void GsUsbDevice::close() {
    std::exception_ptr loopbackFailure;
    if (usb_->isOpen() && (started_ || loopback_)) {
        try {
            uint8_t reset[8] = {};
            control(toInterface, mode, 0, 0, reset, 8, milliseconds(1000), "gs_usb control write");
        } catch (...) {
            if (loopback_) loopbackFailure = std::current_exception();
        }
    }
    loopback_ = false;
    usb_->close();
    features_ = 0;
    quirk_ = started_ = listenOnly_ = fdMode_ = hwTimestamps_ = false;
    {
        // Health reads as stopped with no counters until the next open.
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
        // Parser state is cleared under rxMutex_, the lock the pump callback holds.
        std::lock_guard<std::mutex> rx(rxMutex_);
        clock_.reset();
        rxBytes_.clear();
        rxFrames_.clear();
    }
    if (loopbackFailure) std::rethrow_exception(loopbackFailure);
}

// A nonzero pump status is turned into an exception by throwUsbError.
void GsUsbDevice::checkPump() const {
    if (const int status = usb_->readPumpStatus(); status != 0) throwUsbError("USB async read stopped", status);
}

void GsUsbDevice::send(const CANFrame& frame) {
    if (listenOnly_) throw std::runtime_error("Cannot transmit in listen-only mode");
    checkPump();
    if (!started_) throw std::runtime_error("gs_usb device is not open");
    if (frame.isFD && !fdMode_) throw std::runtime_error("gs_usb device is not open in CAN-FD mode");
    // Payload truncated to 8 bytes, or 64 for FD.
    const size_t length = std::min<size_t>(frame.length, frame.isFD ? 64 : 8);
    uint8_t record[76] = {};
    const size_t size = frame.isFD ? 76 : 20;
    // Echo ids cycle 0 to 9; the parser drops every record whose echo id is not echoReceived, so
    // echoes of these frames never reach receive.
    le::writeU32(record, txCounter_ % 10);
    ++txCounter_;
    le::writeU32(record + 4, frame.extended ? ((frame.id & 0x1FFFFFFF) | idExtended) : (frame.id & 0x7FF));
    // Record header: id at 4, length code at 8, channel 0 at 9, flags at 10 with 0x02 for FD, data
    // from 12; a classic record is 12 + 8 = 20 bytes.
    record[8] = dlcCodeOf(length, frame.isFD);
    record[9] = 0;
    record[10] = frame.isFD ? 2 : 0;
    // Bytes past the payload stay zero because the record is zero-initialised.
    std::memcpy(record + 12, frame.data.data(), length);
    usb_->writeBulk(record, size, milliseconds(1000), "gs_usb CAN frame write");
}

// Caller holds rxMutex_. Parses a copy of rxBytes_, consumes only whole records and leaves a
// partial tail for the next call.
std::vector<CANFrame> GsUsbDevice::parseQueuedFrames() {
    std::vector<CANFrame> frames;
    const std::vector<uint8_t> bytes = rxBytes_;
    size_t offset = 0;
    while (bytes.size() - offset >= 12) {
        const uint8_t* r = bytes.data() + offset;
        const uint32_t echo = le::readU32(r);
        const uint32_t canId = le::readU32(r + 4);
        const uint8_t dlc = r[8];
        const uint8_t flags = r[10];
        // A record is FD when its flag says so or its length code exceeds 8.
        const bool fd = (flags & 0x02) != 0 || dlc > 8;
        // Remote frames carry no data bytes.
        size_t length = fd ? fdLengthOfCode(dlc) : ((canId & idRemote) ? 0 : std::min<size_t>(dlc, 8));
        // Record size: 20 classic or 76 FD, plus 4 with hardware timestamps; FD with timestamps
        // gives 80.
        const size_t size = (fd ? 76 : 20) + (hwTimestamps_ ? 4 : 0);
        if (bytes.size() - offset < size) break;
        // Flag bit 0 counts a receive overrun whatever the echo id.
        if (flags & 0x01) {
            std::lock_guard<std::mutex> lock(health_.mutex);
            bump(health_.health.rxOverruns);
            health_.health.supported = true;
        }
        // Only records received from the bus become error reports or frames; echoes are consumed
        // and dropped.
        if (echo == echoReceived && (canId & idError)) {
            errorFrameToHealth(canId, dlc, r + 12);
        } else if (echo == echoReceived) {
            CANFrame f;
            f.extended = (canId & idExtended) != 0;
            f.id = canId & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
            f.isFD = fd;
            length = std::min<size_t>(length, fd ? 64 : 8);
            f.length = static_cast<uint8_t>(length);
            std::memcpy(f.data.data(), r + 12, length);
            // The 32-bit timestamp follows the data area and is widened by clock_.
            if (hwTimestamps_) f.timestampUs = clock_.stamp(le::readU32(r + (fd ? 76 : 20)));
            frames.push_back(f);
        }
        offset += size;
    }
    // Drops exactly the consumed prefix.
    rxBytes_.erase(rxBytes_.begin(), rxBytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return frames;
}

// Id bits: 2 marks controller status in data[1], 3 protocol error, 5 ack error, 6 bus-off, 8
// restarted, and 9 error counters in data[6] and data[7].
void GsUsbDevice::errorFrameToHealth(uint32_t canId, uint8_t dlc, const uint8_t* data) {
    std::lock_guard<std::mutex> lock(health_.mutex);
    CANBusHealth& h = health_.health;
    h.supported = true;
    bump(h.errorFrames);
    if (canId & (1u << 5)) bump(h.ackErrors);
    if (canId & (1u << 3)) bump(h.protocolErrors);
    const bool busOff = (canId & (1u << 6)) != 0;
    const bool restarted = (canId & (1u << 8)) != 0;
    if (busOff) {
        // A bus-off event is counted only on the transition into bus-off.
        if (h.state != CANBusState::busOff) bump(h.busOffEvents);
        h.state = CANBusState::busOff;
    } else if (restarted) {
        h.state = CANBusState::errorActive;
    }
    uint8_t c = 0;
    if ((canId & (1u << 2)) && dlc >= 2) {
        c = data[1];
        // Bus-off and restart outrank the status byte; otherwise passive bits beat warning bits,
        // which beat the active bit.
        if (!busOff && !restarted) {
            if (c & 0x30) h.state = CANBusState::errorPassive;
            else if (c & 0x0C) h.state = CANBusState::errorWarning;
            else if (c & 0x40) h.state = CANBusState::errorActive;
        }
        if (c & 0x01) bump(h.rxOverruns);
        if (c & 0x02) bump(h.txOverruns);
    }
    // quirk_ lets the counters be read even without bit 9.
    if (dlc >= 8 && ((canId & (1u << 9)) || quirk_)) {
        h.txErrorCounter = data[6];
        h.rxErrorCounter = data[7];
    }
    // The update stamp moves when the frame carries state or health is already fresh; a stale
    // health stays stale on a frame with only counts, such as an ack error alone.
    if (busOff || restarted || (c & 0x7C) || !h.stale) {
        h.stale = false;
        h.statusError.clear();
        h.updatedAtMs = nowMs();
    }
}

// Polls at most every 500 ms; a failure marks health unavailable and delays the next poll by 5 s.
void GsUsbDevice::pollBusHealth() {
    if (!(features_ & stateBit)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextPoll_) return;
    nextPoll_ = now + milliseconds(500);
    try {
        uint8_t raw[12] = {};
        control(fromInterface, controllerState, 0, 0, raw, 12, milliseconds(50), "gs_usb controller state");
        const uint32_t code = le::readU32(raw);
        // Codes 0 to 5 index the table below; any higher code is thrown and caught as unavailable.
        if (code >= 6) throw std::runtime_error("Invalid gs_usb controller state");
        static const CANBusState states[] = {CANBusState::errorActive,  CANBusState::errorWarning,
                                             CANBusState::errorPassive, CANBusState::busOff,
                                             CANBusState::stopped,      CANBusState::sleeping};
        std::lock_guard<std::mutex> lock(health_.mutex);
        CANBusHealth& h = health_.health;
        h.supported = true;
        h.stale = false;
        if (states[code] == CANBusState::busOff && h.state != CANBusState::busOff) bump(h.busOffEvents);
        h.state = states[code];
        // Reply layout: state word at 0, receive counter at 4, transmit counter at 8.
        h.txErrorCounter = le::readU32(raw + 8);
        h.rxErrorCounter = le::readU32(raw + 4);
        h.statusError.clear();
        h.updatedAtMs = nowMs();
    } catch (const std::exception& e) {
        health_.unavailable(e.what());
        nextPoll_ = now + milliseconds(5000);
    }
}

// Returns a queued frame first, then parses leftover bytes, then waits on rxWake_ until the
// deadline; a zero timeout still returns a frame already queued.
std::optional<CANFrame> GsUsbDevice::receive(std::chrono::milliseconds timeout) {
    checkPump();
    if (!started_) throw std::runtime_error("gs_usb device is not open");
    pollBusHealth();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> rx(rxMutex_);
    while (true) {
        if (!rxFrames_.empty()) {
            CANFrame f = rxFrames_.front();
            rxFrames_.pop_front();
            return f;
        }
        // Catches bytes left unparsed outside the pump callback, so they are not stranded until
        // the next chunk.
        if (!rxBytes_.empty()) {
            auto parsed = parseQueuedFrames();
            if (!parsed.empty()) {
                for (CANFrame& f : parsed) rxFrames_.push_back(std::move(f));
                continue;
            }
        }
        // Spurious wakeups loop back; a timeout still returns a frame that arrived just before it.
        if (rxWake_.wait_until(rx, deadline) == std::cv_status::timeout && rxFrames_.empty()) {
            checkPump();
            return std::nullopt;
        }
        checkPump();
    }
}

}  // namespace karv::desktop
