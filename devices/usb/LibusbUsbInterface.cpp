/*
 * Implements the USB layer over the lazily loaded libusb functions, plus the process-wide maker
 * that decides which layer drivers get. openByAddress opens one device, configures it, picks an
 * interface, records its bulk endpoints and claims it; writes and control requests then use that
 * handle. The read pump keeps one bulk IN transfer in flight from a private event thread,
 * resubmitting it from its own completion into the other of two buffers. close, and the destructor
 * through it, stops the pump before releasing the interface and handle, and the context is exited
 * last.
 */
#include "devices/usb/LibusbUsbInterface.h"

#include "devices/usb/LibusbLibrary.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace karv::desktop {
namespace {

std::mutex& makerMutex() {
    static std::mutex m;
    return m;
}
UsbInterfaceMaker& installedMaker() {
    static UsbInterfaceMaker maker;
    return maker;
}

// The loaded library; only called with a context made from it.
const LibusbLibrary& usb() { return *LibusbLibrary::load(); }

// Negative timeouts clamp to 0, which libusb takes as no timeout at all, not an immediate one.
unsigned timeoutOf(std::chrono::milliseconds t) { return static_cast<unsigned>(std::max<long long>(0, t.count())); }

bool validUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        // n is the count of continuation bytes the lead byte announces: 0 for ASCII, 1 to 3 for
        // 110xxxxx, 1110xxxx and 11110xxx leads; any other lead, a stray continuation byte
        // included, rejects the text.
        if (c < 0x80) n = 0;
        else if ((c >> 5) == 0x6) n = 1;
        else if ((c >> 4) == 0xE) n = 2;
        else if ((c >> 3) == 0x1E) n = 3;
        else return false;
        // A sequence cut off by the end fails: for "\xC3" alone i + 1 equals the size, while for
        // "\xC3\xA9" the loop below checks that 0xA9 starts with bits 10 and i moves to 2.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n + 1;
    }
    return true;
}

// The serial attribute sysfs keeps for a device, so nothing is opened to read it.
std::string sysfsSerial(libusb_device* device) {
    uint8_t ports[8];
    const int depth = usb().get_port_numbers(device, ports, sizeof ports);
    std::string name;
    const unsigned bus = usb().get_bus_number(device);
    // Depth 0 or an error reads the root hub's name, "usb1" on bus 1; otherwise the name is bus,
    // dash and dotted ports, so bus 1, ports 2 then 3 give "1-2.3".
    if (depth <= 0) {
        name = "usb" + std::to_string(bus);
    } else {
        name = std::to_string(bus) + "-";
        for (int i = 0; i < depth; ++i) {
            if (i != 0) name += '.';
            name += std::to_string(ports[i]);
        }
    }
    std::ifstream in("/sys/bus/usb/devices/" + name + "/serial", std::ios::binary);
    // A missing or unreadable file gives an empty serial rather than an error.
    if (!in) return {};
    std::string serial((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!serial.empty() && serial.back() == '\n') serial.pop_back();
    // Serials of 256 bytes or more, or not valid UTF-8, also come back empty.
    if (serial.size() >= 256 || !validUtf8(serial)) return {};
    return serial;
}

// Bus number in the top byte, then one nibble per port from the root.
uint32_t locationIdOf(libusb_device* device) {
    uint8_t ports[8];
    const int depth = usb().get_port_numbers(device, ports, sizeof ports);
    // Six nibbles fit below the bus byte, so deeper devices, ports above 15 and errors all get 0.
    // Example: bus 1, ports 2 then 3 give 0x01000000 | 0x200000 | 0x30000 = 0x01230000.
    if (depth < 0 || depth > 6) return 0;
    uint32_t id = static_cast<uint32_t>(usb().get_bus_number(device)) << 24;
    for (int i = 0; i < depth; ++i) {
        if (ports[i] > 15) return 0;
        id |= static_cast<uint32_t>(ports[i]) << (20 - 4 * i);
    }
    return id;
}

}  // namespace

std::string usbErrorText(const std::string& what, int code) {
    return what + ": libusb error " + libusbErrorName(code);
}

void throwUsbError(const std::string& what, int code) { throw std::runtime_error(usbErrorText(what, code)); }

void setUsbInterfaceMaker(UsbInterfaceMaker maker) {
    std::lock_guard<std::mutex> lock(makerMutex());
    installedMaker() = std::move(maker);
}

std::unique_ptr<UsbInterface> makeUsbInterface() {
    UsbInterfaceMaker maker;
    {
        std::lock_guard<std::mutex> lock(makerMutex());
        // The maker is copied under the lock and called after it is released, so a maker may
        // itself call setUsbInterfaceMaker without deadlocking.
        maker = installedMaker();
    }
    if (maker) return maker();
    return std::make_unique<LibusbUsbInterface>();
}

LibusbUsbInterface::LibusbUsbInterface() {
    const LibusbLibrary* library = LibusbLibrary::load();
    // Without the library or after a failed init the instance still exists with a null context:
    // enumerate then lists nothing and openByAddress throws.
    if (library == nullptr || library->init(&context_) != 0) context_ = nullptr;
}

LibusbUsbInterface::~LibusbUsbInterface() {
    close();
    if (context_) usb().exit(context_);
}

std::vector<UsbDeviceInfo> LibusbUsbInterface::enumerate(uint16_t vendorId, uint16_t productId) {
    std::vector<UsbDeviceInfo> out;
    if (!context_) return out;
    libusb_device** list = nullptr;
    const ssize_t n = usb().get_device_list(context_, &list);
    if (n < 0) return out;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (usb().get_device_descriptor(list[i], &d) != 0) continue;
        if (d.idVendor != vendorId || d.idProduct != productId) continue;
        UsbDeviceInfo info;
        info.vendorId = d.idVendor;
        info.productId = d.idProduct;
        info.address = usb().get_device_address(list[i]);
        info.locationId = locationIdOf(list[i]);
        info.serial = sysfsSerial(list[i]);
        out.push_back(std::move(info));
    }
    // Every field was read above, so the list can be released; the 1 also unrefs each device.
    usb().free_device_list(list, 1);
    // Devices with location id 0 sort first; equal locations fall back to the bus address.
    std::sort(out.begin(), out.end(), [](const UsbDeviceInfo& a, const UsbDeviceInfo& b) {
        return a.locationId != b.locationId ? a.locationId < b.locationId : a.address < b.address;
    });
    return out;
}

void LibusbUsbInterface::openByAddress(uint16_t vendorId, uint16_t productId, uint8_t address, int interfaceNumber,
                                       bool seize) {
    // Any earlier session is closed first, so a failure below leaves the instance closed rather
    // than on the old device.
    close();
    if (!context_) throwUsbError("libusb_init", LIBUSB_ERROR_OTHER);
    libusb_device** list = nullptr;
    const ssize_t n = usb().get_device_list(context_, &list);
    if (n < 0) throwUsbError("libusb_get_device_list", static_cast<int>(n));
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n && !found; ++i) {
        libusb_device_descriptor d{};
        if (usb().get_device_descriptor(list[i], &d) != 0) continue;
        if (d.idVendor == vendorId && d.idProduct == productId && usb().get_device_address(list[i]) == address) {
            found = list[i];
        }
    }
    // Opened before the list is freed, since freeing unrefs the devices and the open handle holds
    // its own reference.
    int rc = found ? usb().open(found, &handle_) : 0;
    usb().free_device_list(list, 1);
    if (!found) {
        char text[96];
        snprintf(text, sizeof text, "No USB device matching 0x%04X:0x%04X address %u", vendorId, productId, address);
        throw std::runtime_error(text);
    }
    if (rc != 0) {
        handle_ = nullptr;
        throwUsbError("libusb_open", rc);
    }
    // A failed open releases what it opened at once.
    const auto failWith = [&](const std::string& message) {
        close();
        throw std::runtime_error(message);
    };
    // From here each failure goes through failWith, whose close releases the handle, and the claim
    // once made, before throwing.
    libusb_device* device = usb().get_device(handle_);
    int configuration = 0;
    if ((rc = usb().get_configuration(handle_, &configuration)) != 0) {
        failWith(usbErrorText("libusb_get_configuration", rc));
    }
    // Configuration 0 means unconfigured; the device is then set to whatever value its first
    // configuration descriptor carries.
    if (configuration == 0) {
        libusb_config_descriptor* first = nullptr;
        if ((rc = usb().get_config_descriptor(device, 0, &first)) != 0) {
            failWith(usbErrorText("libusb_get_config_descriptor", rc));
        }
        const int value = first->bConfigurationValue;
        usb().free_config_descriptor(first);
        if ((rc = usb().set_configuration(handle_, value)) != 0) failWith(usbErrorText("libusb_set_configuration", rc));
    }
    libusb_config_descriptor* config = nullptr;
    if ((rc = usb().get_active_config_descriptor(device, &config)) != 0) {
        failWith(usbErrorText("libusb_get_active_config_descriptor", rc));
    }
    const libusb_interface_descriptor* chosen = nullptr;
    // Only altsetting 0 of each interface is examined; a negative interfaceNumber takes the first
    // interface that has one.
    for (int i = 0; i < config->bNumInterfaces && !chosen; ++i) {
        const libusb_interface& itf = config->interface[i];
        if (itf.num_altsetting < 1) continue;
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        if (interfaceNumber < 0 || alt.bInterfaceNumber == (interfaceNumber & 0xFFFF)) chosen = &alt;
    }
    if (!chosen) {
        usb().free_config_descriptor(config);
        failWith("IokitUsb: requested USB interface not found");
    }
    interfaceNumber_ = chosen->bInterfaceNumber;
    for (int e = 0; e < chosen->bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = chosen->endpoint[e];
        // The low two bits of bmAttributes give the transfer type; non-bulk endpoints are not even
        // recorded.
        if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        packetSizes_[ep.bEndpointAddress] = ep.wMaxPacketSize;
        // Bit 7 marks IN; the first IN and first OUT bulk endpoints become the defaults, and every
        // bulk endpoint keeps its packet size for the per-endpoint calls.
        if (ep.bEndpointAddress & 0x80) {
            if (inEndpoint_ == 0) inEndpoint_ = ep.bEndpointAddress;
        } else if (outEndpoint_ == 0) {
            outEndpoint_ = ep.bEndpointAddress;
        }
    }
    usb().free_config_descriptor(config);
    // Linux binds its own gs_usb and peak_usb drivers: seizing takes the
    // interface from them for the session and gives it back at release.
    if (seize) usb().set_auto_detach_kernel_driver(handle_, 1);
    if ((rc = usb().claim_interface(handle_, interfaceNumber_)) != 0) {
        failWith(usbErrorText("libusb_claim_interface", rc));
    }
    // Set before the endpoint check so that failWith's close also releases the interface.
    claimed_ = true;
    if (inEndpoint_ == 0 || outEndpoint_ == 0) failWith("IokitUsb: bulk endpoints not found on interface");
}

void LibusbUsbInterface::close() {
    // The pump goes first: its transfer and event thread use the handle closed below.
    stopBulkReadPump();
    if (handle_) {
        if (claimed_) usb().release_interface(handle_, interfaceNumber_);
        usb().close(handle_);
    }
    handle_ = nullptr;
    claimed_ = false;
    interfaceNumber_ = 0;
    inEndpoint_ = 0;
    outEndpoint_ = 0;
    packetSizes_.clear();
}

std::optional<uint16_t> LibusbUsbInterface::maxPacketSize(uint8_t endpoint) const {
    const auto it = packetSizes_.find(endpoint);
    if (it == packetSizes_.end()) return std::nullopt;
    return it->second;
}

int LibusbUsbInterface::controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                        uint8_t* data, uint16_t length, std::chrono::milliseconds timeout,
                                        const char* what) {
    if (!isOpen()) throw std::runtime_error("IokitUsb: not open");
    // The positive byte count of a successful request is discarded; only negative codes are
    // errors.
    const int rc = usb().control_transfer(handle_, requestType, request, value, index, data, length, timeoutOf(timeout));
    if (rc < 0) throwUsbError(what, rc);
    return 0;
}

void LibusbUsbInterface::writeTo(uint8_t endpoint, const uint8_t* data, size_t length,
                                 std::chrono::milliseconds timeout, const char* what) {
    int transferred = 0;
    const int rc = usb().bulk_transfer(handle_, endpoint, const_cast<uint8_t*>(data), static_cast<int>(length),
                                        &transferred, timeoutOf(timeout));
    if (rc != 0) throwUsbError(what, rc);
    // A transfer that moved fewer bytes than asked is reported as LIBUSB_ERROR_IO although libusb
    // returned success.
    if (static_cast<size_t>(transferred) != length) throwUsbError(what, LIBUSB_ERROR_IO);
}

void LibusbUsbInterface::writeBulk(const uint8_t* data, size_t length, std::chrono::milliseconds timeout,
                                   const char* what) {
    if (!isOpen()) throw std::runtime_error("IokitUsb: not open");
    writeTo(outEndpoint_, data, length, timeout, what);
}

void LibusbUsbInterface::writeBulkEndpoint(uint8_t endpoint, const uint8_t* data, size_t length,
                                           std::chrono::milliseconds timeout, const char* what) {
    if (!isOpen()) throw std::runtime_error("IokitUsb: not open");
    if (packetSizes_.find(endpoint) == packetSizes_.end()) throw std::runtime_error("IokitUsb: endpoint not found");
    writeTo(endpoint, data, length, timeout, what);
}

void LibusbUsbInterface::startBulkReadPump(size_t transferSize, ReadCallback callback) {
    if (!isOpen()) throw std::runtime_error("IokitUsb: must be open before startBulkReadPump");
    startPump(transferSize, std::move(callback));
}

void LibusbUsbInterface::startBulkReadPumpOnEndpoint(uint8_t endpoint, size_t transferSize, ReadCallback callback) {
    if (!isOpen()) throw std::runtime_error("IokitUsb: must be open before startBulkReadPumpOnEndpoint");
    // While a pump runs this returns before checking the endpoint, so the running pump keeps its
    // own.
    if (running_) return;
    if (!(endpoint & 0x80) || packetSizes_.find(endpoint) == packetSizes_.end()) {
        throw std::runtime_error("IokitUsb: bulk-IN endpoint not found");
    }
    // Replaces the default IN endpoint until close, so a later startBulkReadPump reads from it
    // too.
    inEndpoint_ = endpoint;
    startPump(transferSize, std::move(callback));
}

void LibusbUsbInterface::startPump(size_t transferSize, ReadCallback callback) {
    // running_ stays set after the pump ends on an error, so a new start does nothing until
    // stopBulkReadPump is called.
    if (running_) return;
    // Both buffers get the full size; armed_ 0 means the first read lands in buffers_[0], filled
    // with timeout 0 so it waits until data or a cancel.
    for (auto& b : buffers_) b.assign(transferSize, 0);
    pumpStatus_ = 0;
    armed_ = 0;
    callback_ = std::move(callback);
    transfer_ = usb().alloc_transfer(0);
    if (!transfer_) throwUsbError("libusb_alloc_transfer", LIBUSB_ERROR_NO_MEM);
    libusb_fill_bulk_transfer(transfer_, handle_, inEndpoint_, buffers_[0].data(), static_cast<int>(transferSize),
                              &LibusbUsbInterface::transferDone, this, 0);
    // Set before submitting so a completion arriving at once is resubmitted rather than taken as a
    // stop.
    running_ = true;
    const int rc = usb().submit_transfer(transfer_);
    // A failed submit shows in readPumpStatus; inFlight_ stays false, so the thread below ends at
    // once.
    if (rc != 0) {
        pumpStatus_ = rc;
    } else {
        inFlight_ = true;
    }
    // The thread runs while a transfer is in flight: its completion (or its
    // cancellation at stop) is always handled before the thread ends.
    eventThread_ = std::thread([this] {
        while (inFlight_.load()) {
            // A completion may have re-armed the read just as the stop
            // began: cancelling again from here catches that one too.
            if (!running_.load()) usb().cancel_transfer(transfer_);
            // Events are handled in 50 ms slices so a stop begun between completions is seen
            // within one slice.
            timeval tv{0, 50000};
            usb().handle_events_timeout_completed(context_, &tv, nullptr);
        }
    });
}

void LibusbUsbInterface::transferDone(libusb_transfer* transfer) {
    static_cast<LibusbUsbInterface*>(transfer->user_data)->onTransferDone(transfer);
}

void LibusbUsbInterface::onTransferDone(libusb_transfer* transfer) {
    // A completion after the stop began only clears inFlight_, which lets the event thread end.
    if (!running_.load()) {
        inFlight_ = false;
        return;
    }
    // Any other status stops the pump and is kept for readPumpStatus.
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
        pumpStatus_ = transfer->status;
        inFlight_ = false;
        return;
    }
    // Runs on the event thread; a zero-length read skips the callback but still rearms.
    if (transfer->actual_length > 0 && callback_) {
        callback_(buffers_[armed_].data(), static_cast<size_t>(transfer->actual_length));
    }
    // After the read into buffers_[0] is delivered the next is submitted on buffers_[1], then back
    // again.
    armed_ ^= 1;
    if (!running_.load()) {
        inFlight_ = false;
        return;
    }
    transfer->buffer = buffers_[armed_].data();
    transfer->length = static_cast<int>(buffers_[armed_].size());
    const int rc = usb().submit_transfer(transfer);
    if (rc != 0) {
        pumpStatus_ = rc;
        inFlight_ = false;
    }
}

void LibusbUsbInterface::stopBulkReadPump() {
    if (!running_.load() && !eventThread_.joinable()) return;
    running_ = false;
    // Cancel the outstanding read and wait for its completion before the
    // buffers and the transfer go away.
    if (inFlight_.load() && transfer_) usb().cancel_transfer(transfer_);
    // The join waits until the event thread has handled the last completion, so freeing the
    // transfer and dropping the callback cannot race with it.
    if (eventThread_.joinable()) eventThread_.join();
    if (transfer_) {
        usb().free_transfer(transfer_);
        transfer_ = nullptr;
    }
    callback_ = nullptr;
    for (auto& b : buffers_) {
        b.clear();
        b.shrink_to_fit();
    }
}

}  // namespace karv::desktop
