/*
 * Turns a CAN adapter selector string into an open device. resolveCanSelector lower-cases the
 * backend prefix and completes short selectors from the adapters listed now. openDesktopCanDevice
 * then builds a reconnect selector that finds the same adapter again and opens a driver through
 * makeOpenDriver. Unless a self-test is requested, it wraps that driver in a ReconnectingCanDevice
 * that reruns the same maker. USB backends come from a process-wide map that setUsbCanBackend can
 * override per kind, with built-in gs_usb, PEAK and TouCAN drivers as the fallback.
 * UsbCanSelectionCache remembers which physical USB adapter each selector first bound to.
 */
#include "devices/DesktopCanFactory.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "devices/ReconnectingCanDevice.h"
#include "devices/gsusb/GsUsbDevice.h"
#include "devices/peak/PeakUsbFdDevice.h"
#include "devices/toucan/TouCANDevice.h"
#include "devices/usb/UsbInterface.h"
#include "devices/nodalink/NodalinkAccessPoint.h"
#include "devices/nodalink/NodalinkCanDevice.h"
#include "devices/openport/OpenPortSerialDevice.h"
#include "devices/openport/OpenPortSerialTransport.h"

namespace karv::desktop {
namespace {

constexpr uint16_t toucanVendorId = TouCANDevice::vendorId;
constexpr uint16_t toucanProductId = TouCANDevice::productId;
constexpr uint16_t peakVendorId = 0x0C72;

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    // The prefix must already be lower case; only the first prefix.size() characters of text are
    // lowered and compared.
    return text.size() >= prefix.size() && lowerAscii(std::string(text.substr(0, prefix.size()))) == prefix;
}

// Fields split at every ':' as repeated line reading does: empty fields
// between two ':' count, a ':' at the very end adds none.
std::vector<std::string> splitFields(const std::string& text) {
    // For example, "gs_usb:1d50:606f:3" yields four fields.
    std::vector<std::string> fields;
    std::istringstream in(text);
    std::string field;
    while (std::getline(in, field, ':')) fields.push_back(field);
    return fields;
}

uint16_t readUsbId(const std::string& text) {
    // stoul throws on text that is not hex and accepts an optional 0x prefix; values above 0xFFFF
    // are rejected as out of range.
    const unsigned long value = std::stoul(text, nullptr, 16);
    if (value > 0xFFFF) throw std::out_of_range("stoul");
    return static_cast<uint16_t>(value);
}

// --- USB backends -----------------------------------------------------------

std::mutex& backendMutex() {
    // Guards installedBackends; a function-local static so it exists before first use.
    static std::mutex m;
    return m;
}

std::string hexNumber(unsigned value) {
    std::ostringstream s;
    s << std::hex << value;
    return s.str();
}

std::vector<UsbDeviceInfo> listAttached(uint16_t vendorId, uint16_t productId) {
    return makeUsbInterface()->enumerate(vendorId, productId);
}

// Built-in candidate selectors are "gs_usb:vid:pid:address" with hex ids without leading zeros,
// "peak_usb_fd:pid:0:address:channel", and "toucan:index".
UsbCanBackend builtInBackend(UsbCanBackendKind kind) {
    UsbCanBackend b;
    b.listDevices = listAttached;
    switch (kind) {
        case UsbCanBackendKind::gsUsb:
            b.candidates = [] {
                std::vector<std::string> out;
                for (const auto& d : GsUsbDevice::enumerate()) {
                    out.push_back("gs_usb:" + hexNumber(d.vendorId) + ":" + hexNumber(d.productId) + ":" +
                                  std::to_string(d.address));
                }
                return out;
            };
            b.makeDriver = [] { return std::make_unique<GsUsbDevice>(); };
            break;
        case UsbCanBackendKind::peakUsbFd:
            b.candidates = [] {
                std::vector<std::string> out;
                for (const auto& c : PeakUsbFdDevice::enumerate()) {
                    out.push_back("peak_usb_fd:" + hexNumber(c.productId) + ":0:" + std::to_string(c.address) + ":" +
                                  std::to_string(c.channel));
                }
                return out;
            };
            b.makeDriver = [] { return std::make_unique<PeakUsbFdDevice>(); };
            break;
        case UsbCanBackendKind::toucan:
            b.candidates = [] {
                std::vector<std::string> out;
                // TouCAN selectors are positions in enumeration order, so "toucan:0" is whichever
                // adapter is listed first.
                const size_t count = TouCANDevice::enumerate().size();
                for (size_t i = 0; i < count; ++i) out.push_back("toucan:" + std::to_string(i));
                return out;
            };
            b.makeDriver = [] { return std::make_unique<TouCANDevice>(); };
            break;
    }
    return b;
}

std::map<UsbCanBackendKind, UsbCanBackend>& installedBackends() {
    static std::map<UsbCanBackendKind, UsbCanBackend> m;
    return m;
}

UsbCanBackendKind kindOfBackend(const std::string& backend) {
    if (backend == "gs_usb") return UsbCanBackendKind::gsUsb;
    if (backend == "peak_usb_fd") return UsbCanBackendKind::peakUsbFd;
    // Any name other than the first two maps to toucan, so callers check the name before calling
    // this.
    return UsbCanBackendKind::toucan;
}

std::vector<UsbDeviceInfo> listUsbDevices(UsbCanBackendKind kind, uint16_t vendorId, uint16_t productId) {
    // usbCanBackend returns a copy taken under the lock, so a concurrent replacement does not
    // change this call.
    const UsbCanBackend backend = usbCanBackend(kind);
    if (!backend.listDevices) return {};
    return backend.listDevices(vendorId, productId);
}

std::vector<std::string> candidatesOf(const std::string& backend) {
    if (backend == "gs_usb" || backend == "peak_usb_fd" || backend == "toucan") {
        const UsbCanBackend b = usbCanBackend(kindOfBackend(backend));
        return b.candidates ? b.candidates() : std::vector<std::string>{};
    }
    if (backend == "openport") {
        std::vector<std::string> out;
        for (const auto& d : OpenPortSerialTransport::enumerate()) out.push_back("openport:" + d.path);
        return out;
    }
    return {};  // socketcan: no adapter is ever listed
}

// --- Device maker -----------------------------------------------------------

std::unique_ptr<ICanDevice> makeDriverFor(const std::string& text) {
    // Nodalink is checked first. The other checks ignore case and look only at the prefix, so a
    // bare "cu." name also selects OpenPort.
    if (NodalinkCanDevice::matchesSelector(text)) return std::make_unique<NodalinkCanDevice>();
    if (startsWithIgnoringCase(text, "toucan")) {
        const UsbCanBackend b = usbCanBackend(UsbCanBackendKind::toucan);
        return b.makeDriver ? b.makeDriver() : nullptr;
    }
    if (startsWithIgnoringCase(text, "openport") || startsWithIgnoringCase(text, "/dev/cu.") ||
        startsWithIgnoringCase(text, "cu.")) {
        return std::make_unique<OpenPortSerialDevice>();
    }
    if (startsWithIgnoringCase(text, "peak_usb_fd:")) {
        const UsbCanBackend b = usbCanBackend(UsbCanBackendKind::peakUsbFd);
        return b.makeDriver ? b.makeDriver() : nullptr;
    }
    if (startsWithIgnoringCase(text, "gs_usb:")) {
        const UsbCanBackend b = usbCanBackend(UsbCanBackendKind::gsUsb);
        return b.makeDriver ? b.makeDriver() : nullptr;
    }
    return nullptr;
}

using ReconnectSelector = std::function<std::string()>;

// The selector is called and resolved again on each call, so a reconnect follows wherever the
// adapter is now. Every failure, including one from open, surfaces as a runtime_error carrying its
// message.
std::unique_ptr<ICanDevice> makeOpenDriver(const ReconnectSelector& selector, const CanOpenOptions& options) {
    std::string message;
    try {
        const std::string resolved = resolveCanSelector(selector());
        std::unique_ptr<ICanDevice> driver = makeDriverFor(resolved);
        if (!driver) {
            message = "no desktop CAN backend matched interface '" + resolved + "'";
        } else {
            driver->open(resolved, options);
            return driver;
        }
    } catch (const std::exception& e) {
        message = e.what();
    }
    throw std::runtime_error(message);
}

// Re-finds the adapter a USB selector was bound to, wherever it is plugged in now.
ReconnectSelector usbReconnectSelector(UsbCanBackendKind kind, UsbDeviceInfo identity,
                                       std::vector<std::string> fields) {
    // Each call lists the devices again and re-matches the identity, throwing if the adapter is
    // gone or ambiguous. Only the address field is replaced, and PEAK keeps its channel field. For
    // TouCAN, the index is recomputed.
    return [kind, identity = std::move(identity), fields = std::move(fields)]() {
        const auto devices = listUsbDevices(kind, identity.vendorId, identity.productId);
        const size_t index = matchUsbDeviceIdentity(identity, devices);
        switch (kind) {
            case UsbCanBackendKind::toucan:
                return "toucan:" + std::to_string(index);
            case UsbCanBackendKind::peakUsbFd:
                return fields.at(0) + ":" + fields.at(1) + ":" + fields.at(2) + ":" +
                       std::to_string(devices[index].address) + ":" + fields.at(4);
            case UsbCanBackendKind::gsUsb:
            default:
                return fields.at(0) + ":" + fields.at(1) + ":" + fields.at(2) + ":" +
                       std::to_string(devices[index].address);
        }
    };
}

ReconnectSelector chooseUsbIdentity(const std::string& resolved, const std::vector<std::string>& fields) {
    // Vendor and product come from fields 1 and 2 (hex) for gs_usb; they are fixed for TouCAN; for
    // PEAK the vendor is fixed and the product comes from field 1.
    const UsbCanBackendKind kind = kindOfBackend(fields.at(0));
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    if (kind == UsbCanBackendKind::gsUsb) {
        vendorId = readUsbId(fields.at(1));
        productId = readUsbId(fields.at(2));
    } else if (kind == UsbCanBackendKind::toucan) {
        vendorId = toucanVendorId;
        productId = toucanProductId;
    } else {
        vendorId = peakVendorId;
        productId = readUsbId(fields.at(1));
    }
    const auto devices = listUsbDevices(kind, vendorId, productId);
    std::optional<size_t> preferred;
    std::optional<UsbDeviceInfo> chosen;
    if (kind == UsbCanBackendKind::toucan) {
        // The TouCAN index is decimal. An index out of range leaves no preference, so select then
        // accepts only a single attached device.
        const unsigned long index = std::stoul(fields.at(1), nullptr, 10);
        if (index < devices.size()) preferred = index;
    } else {
        const std::string& addressField = fields.at(3);
        // A "serial=" token names the adapter by its hex-encoded serial and picks it directly,
        // without the selection cache.
        if (addressField.rfind("serial=", 0) == 0) {
            UsbDeviceInfo identity;
            identity.vendorId = vendorId;
            identity.productId = productId;
            identity.serial = usbSerialFromSelectorToken(addressField);
            chosen = devices[matchUsbDeviceIdentity(identity, devices)];
        } else {
            // A decimal address that matches no listed device leaves no preference.
            const unsigned long address = std::stoul(addressField, nullptr, 10);
            for (size_t i = 0; i < devices.size(); ++i) {
                if (devices[i].address == address) {
                    preferred = i;
                    break;
                }
            }
        }
    }
    // The cache is used only when no serial was given.
    if (!chosen) chosen = UsbCanSelectionCache::instance().select(resolved, devices, preferred);
    return usbReconnectSelector(kind, *chosen, fields);
}

}  // namespace

// --- Selection cache and identity -------------------------------------------------

UsbCanSelectionCache& UsbCanSelectionCache::instance() {
    static UsbCanSelectionCache cache;
    return cache;
}

UsbDeviceInfo UsbCanSelectionCache::select(const std::string& selector, const std::vector<UsbDeviceInfo>& devices,
                                           std::optional<size_t> preferred) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once a selector is cached, its stored identity wins and preferred is ignored.
    const auto it = entries_.find(selector);
    if (it != entries_.end()) return devices[matchUsbDeviceIdentity(it->second, devices)];
    size_t index = 0;
    // Without a preference, only exactly one attached device is accepted.
    if (!preferred) {
        if (devices.size() != 1) throw std::runtime_error("Selected USB CAN adapter is no longer present");
    } else {
        index = *preferred;
    }
    if (index >= devices.size()) throw std::runtime_error("Selected USB CAN adapter is no longer present");
    const UsbDeviceInfo chosen = devices[index];
    // Throws before caching when the chosen device cannot be told apart from the others, or has
    // neither a serial nor a non-zero location.
    matchUsbDeviceIdentity(chosen, devices);
    entries_[selector] = chosen;
    return chosen;
}

size_t matchUsbDeviceIdentity(const UsbDeviceInfo& identity, const std::vector<UsbDeviceInfo>& devices) {
    std::optional<size_t> found;
    size_t matches = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
        const UsbDeviceInfo& d = devices[i];
        if (d.vendorId != identity.vendorId || d.productId != identity.productId) continue;
        // A non-empty serial decides the match; otherwise the location does, and location 0 never
        // matches.
        const bool same = identity.serial.empty() ? (identity.locationId != 0 && identity.locationId == d.locationId)
                                                  : d.serial == identity.serial;
        if (!same) continue;
        ++matches;
        if (!found) found = i;
    }
    if (matches == 0) throw std::runtime_error("Original USB CAN adapter is not connected");
    if (matches > 1) throw std::runtime_error("USB CAN identity is ambiguous; reconnect refused");
    return *found;
}

std::string usbSerialFromSelectorToken(const std::string& token) {
    const auto bad = [] { return std::runtime_error("Invalid USB CAN serial selector"); };
    // "serial=" is 7 characters, so an odd total length means an even number of hex digits and at
    // least one byte.
    if (token.rfind("serial=", 0) != 0 || token.size() < 8 || token.size() % 2 == 0) throw bad();
    const auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw bad();
    };
    std::string out;
    // Each pair of digits becomes one byte: "serial=0a1b" gives the bytes 0x0A and 0x1B.
    for (size_t i = 7; i + 1 < token.size(); i += 2) {
        out.push_back(static_cast<char>((nibble(token[i]) << 4) | nibble(token[i + 1])));
    }
    return out;
}

// --- Backends -------------------------------------------------------------------

void setUsbCanBackend(UsbCanBackendKind kind, UsbCanBackend backend) {
    std::lock_guard<std::mutex> lock(backendMutex());
    installedBackends()[kind] = std::move(backend);
}

UsbCanBackend usbCanBackend(UsbCanBackendKind kind) {
    {
        // The lock is released before the built-in backend is built.
        std::lock_guard<std::mutex> lock(backendMutex());
        const auto it = installedBackends().find(kind);
        if (it != installedBackends().end()) return it->second;
    }
    return builtInBackend(kind);
}

void resetUsbCanBackend(UsbCanBackendKind kind) {
    std::lock_guard<std::mutex> lock(backendMutex());
    installedBackends().erase(kind);
}

// --- Resolution and opening -----------------------------------------------------------

std::string resolveCanSelector(std::string_view selector) {
    std::string normalised(selector);
    const size_t colon = normalised.find(':');
    // The backend is the text before the first colon. Only that prefix is lowered; the rest keeps
    // its case.
    const std::string backend = lowerAscii(normalised.substr(0, colon));
    normalised.replace(0, backend.size(), backend);
    // A bare "nodalink" becomes the default access-point host.
    if (colon == std::string::npos && backend == "nodalink") {
        return std::string("nodalink:") + nodalinkAccessPointHost;
    }
    // needed is the colon count of a complete selector, such as 3 for gs_usb:vid:pid:address.
    // Unknown backends are returned unchanged, without lowering.
    size_t needed = 0;
    if (backend == "gs_usb") needed = 3;
    else if (backend == "peak_usb_fd") needed = 4;
    else if (backend == "toucan" || backend == "openport" || backend == "socketcan") needed = 1;
    else return std::string(selector);
    const auto colons = static_cast<size_t>(std::count(normalised.begin(), normalised.end(), ':'));
    if (colons >= needed) {
        // For socketcan, only the interface name after the prefix is returned.
        if (backend == "socketcan") return normalised.substr(colon + 1);
        return normalised;
    }
    // A short selector matches a listed candidate exactly, or matches the first candidate that
    // extends it at a field boundary: "gs_usb:1d50:606f" matches "gs_usb:1d50:606f:5". A trailing
    // ':' does not extend the search.
    const auto candidates = candidatesOf(backend);
    for (const auto& c : candidates)
        if (c == normalised) return c;
    if (!normalised.empty() && normalised.back() != ':') {
        for (const auto& c : candidates) {
            if (c.size() > normalised.size() && c.compare(0, normalised.size(), normalised) == 0 &&
                c[normalised.size()] == ':') {
                return c;
            }
        }
    }
    throw std::runtime_error("No CAN adapter matches '" + normalised + "'");
}

std::unique_ptr<ICanDevice> openDesktopCanDevice(std::string_view selector, const CanOpenOptions& options,
                                                 std::string& error) {
    error.clear();
    try {
        const std::string resolved = resolveCanSelector(selector);
        const auto fields = splitFields(resolved);
        ReconnectSelector reconnect;
        const std::string first = fields.empty() ? std::string() : fields.front();
        if (first == "gs_usb" || first == "toucan" || first == "peak_usb_fd") {
            reconnect = chooseUsbIdentity(resolved, fields);
        } else if (resolved.rfind("openport:", 0) == 0 && resolved.size() > 9 &&
                   std::all_of(resolved.begin() + 9, resolved.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // A numeric OpenPort selector is an index in enumeration order. It is turned into the
            // device path once, so reconnects use that path.
            const unsigned long index = std::stoul(resolved.substr(9), nullptr, 10);
            const auto devices = OpenPortSerialTransport::enumerate();
            if (index >= devices.size()) throw std::runtime_error("Selected OpenPort adapter is not connected");
            reconnect = [text = "openport:" + devices[index].path] { return text; };
        } else {
            reconnect = [resolved] { return resolved; };
        }
        // The maker holds copies of the reconnect selector and the options; the first open and
        // every later reconnect go through it.
        auto maker = [reconnect, options]() { return makeOpenDriver(reconnect, options); };
        std::unique_ptr<ICanDevice> driver = maker();
        // Self-test devices are returned unwrapped, so they never reconnect.
        if (options.selfTest != CanSelfTestMode::none) return driver;
        return std::make_unique<ReconnectingCanDevice>(std::move(driver), maker, std::chrono::milliseconds(250));
    } catch (const std::exception& e) {
        // Failures are reported only through error, with a null result.
        error = e.what();
        return nullptr;
    }
}

std::unique_ptr<ICanDevice> openDesktopCanDevice(std::string_view selector, unsigned bitrate, std::string& error) {
    return openDesktopCanDevice(selector, CanOpenOptions::plain(bitrate), error);
}

}  // namespace karv::desktop
