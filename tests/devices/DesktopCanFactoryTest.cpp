/*
 * Tests how desktop CAN selectors are resolved, opened and reconnected, using fake USB families.
 * FakeUsb replaces the gs_usb, peak_usb_fd and toucan backends, each with three callbacks: one
 * lists selectors built from the attached devices, one filters those devices by vendor and product
 * id, and one makes a scripted driver on a shared ScriptedAdapter. Its destructor resets all
 * three. The callbacks read devices through this, so a test can change usbs.devices in place to
 * unplug, move or swap adapters. The adapter records each selector and open, so tests can see
 * which adapter a call reached.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/DesktopCanFactory.h"
#include "devices/DeviceTestSupport.h"
#include "devices/ReconnectingCanDevice.h"

using namespace karv::desktop;
using karv::testing::ScriptedAdapter;
using karv::testing::ScriptedCanDevice;

namespace {

// Builds a device record; serial and location default to empty and 0, which the identity test
// treats as carrying no identity.
UsbDeviceInfo usb(uint16_t vid, uint16_t pid, uint32_t address, std::string serial = {}, uint32_t location = 0) {
    UsbDeviceInfo d;
    d.vendorId = vid;
    d.productId = pid;
    d.address = address;
    d.serial = std::move(serial);
    d.locationId = location;
    return d;
}

// Lower-case hex without padding, as the selectors use it: 0x1D50 gives 1d50, 0x0011 gives 11,
// 0x0042 gives 42.
std::string hex(unsigned v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

// Installs fake USB families: the attached devices are `devices`, every
// driver is a scripted device on `adapter`.
struct FakeUsb {
    std::vector<UsbDeviceInfo> devices;
    std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>();
    explicit FakeUsb(std::vector<UsbDeviceInfo> attached) : devices(std::move(attached)) {
        // The lookup by ids returns each attached device with that vendor and product, in listing
        // order.
        const auto list = [this](uint16_t vid, uint16_t pid) {
            std::vector<UsbDeviceInfo> out;
            for (const auto& d : devices)
                if (d.vendorId == vid && d.productId == pid) out.push_back(d);
            return out;
        };
        // Each open makes a fresh ScriptedCanDevice, but all of them share adapter, so its records
        // cover every open in the test.
        const auto make = [this]() -> std::unique_ptr<ICanDevice> { return std::make_unique<ScriptedCanDevice>(adapter); };
        setUsbCanBackend(UsbCanBackendKind::gsUsb,
                         {[this] {
                              std::vector<std::string> c;
                              for (const auto& d : devices)
                                  if (d.vendorId == 0x1D50 || d.vendorId == 0x1209)
                                      c.push_back("gs_usb:" + hex(d.vendorId) + ":" + hex(d.productId) + ":" +
                                                  std::to_string(d.address));
                              return c;
                          },
                          list, make});
        setUsbCanBackend(UsbCanBackendKind::peakUsbFd,
                         {[this] {
                              std::vector<std::string> c;
                              for (const auto& d : devices)
                                  if (d.vendorId == 0x0C72)
                                      for (int ch = 0; ch < 2; ++ch)
                                          c.push_back("peak_usb_fd:" + hex(d.productId) + ":0:" +
                                                      std::to_string(d.address) + ":" + std::to_string(ch));
                              return c;
                          },
                          list, make});
        setUsbCanBackend(UsbCanBackendKind::toucan,
                         {[this] {
                              std::vector<std::string> c;
                              size_t i = 0;
                              for (const auto& d : devices)
                                  if (d.vendorId == 0x16D0) c.push_back("toucan:" + std::to_string(i++));
                              return c;
                          },
                          list, make});
    }
    // Resets the global backends so the fakes, which hold this, don't outlive the test.
    ~FakeUsb() {
        resetUsbCanBackend(UsbCanBackendKind::gsUsb);
        resetUsbCanBackend(UsbCanBackendKind::peakUsbFd);
        resetUsbCanBackend(UsbCanBackendKind::toucan);
    }
    std::string lastSelector() {
        std::lock_guard<std::mutex> lock(adapter->mutex);
        // Read under the adapter's mutex; empty when nothing has been opened.
        return adapter->selectors.empty() ? std::string() : adapter->selectors.back();
    }
};

std::string openError(const std::string& selector, const CanOpenOptions& options = CanOpenOptions{}) {
    // Starts non-empty, so the check proves that a failing open overwrites the error text rather
    // than leaving it.
    std::string error = "stale";
    auto device = openDesktopCanDevice(selector, options, error);
    EXPECT_EQ(device, nullptr) << selector;
    return error;
}

}  // namespace

TEST(DesktopCanFactory, ResolvesSelectors) {
    FakeUsb usbs({usb(0x1D50, 0x606F, 7, "A"), usb(0x0C72, 0x0011, 3, "P"), usb(0x16D0, 0x0EAC, 4, "T1"),
                  usb(0x16D0, 0x0EAC, 9, "T2")});
    // Family names match in any case and come out lower-case. A bare family or a partial id picks
    // the first listed adapter, and a PEAK selector without a channel gets channel 0. nodalink
    // keeps its case, and a bare nodalink gets a default host. Device paths and openport pass
    // through, socketcan:can0 drops its prefix, and empty stays empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GS_USB:1d50:606f:5", "gs_usb:1d50:606f:5"},
        {"gs_usb", "gs_usb:1d50:606f:7"},
        {"gs_usb:1d50", "gs_usb:1d50:606f:7"},
        {"TOUCAN", "toucan:0"},
        {"peak_usb_fd", "peak_usb_fd:11:0:3:0"},
        {"peak_usb_fd:11:0:3", "peak_usb_fd:11:0:3:0"},
        {"nodalink:10.1.2.3:8129", "nodalink:10.1.2.3:8129"},
        {"Nodalink:10.1.2.3", "Nodalink:10.1.2.3"},
        {"nodalink", "nodalink:192.168.4.1"},
        {"/dev/cu.usbmodem1", "/dev/cu.usbmodem1"},
        {"cu.usbmodem1", "cu.usbmodem1"},
        {"socketcan:can0", "can0"},
        {"openport:/dev/ttyACM3", "openport:/dev/ttyACM3"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(resolveCanSelector(in), out) << in;
    // gs_usb:1D50 fails because listed selectors use lower-case hex; the last two show that the
    // error quotes the family in lower case and that bare socketcan never resolves.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"gs_usb:1D50", "No CAN adapter matches 'gs_usb:1D50'"},
        {"gs_usb:", "No CAN adapter matches 'gs_usb:'"},
        {"socketcan", "No CAN adapter matches 'socketcan'"},
        {"SocketCAN", "No CAN adapter matches 'socketcan'"},
    };
    for (const auto& [in, text] : failures) {
        try {
            resolveCanSelector(in);
            ADD_FAILURE() << in;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

TEST(DesktopCanFactory, WithoutAdaptersTheUsbFamiliesMatchNothing) {
    // No fakes are installed here. A family name fails while resolving, a full gs_usb selector
    // gets as far as the open and fails there, and a serial token of odd length is rejected as
    // malformed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gs_usb", "No CAN adapter matches 'gs_usb'"},
        {"peak_usb_fd", "No CAN adapter matches 'peak_usb_fd'"},
        {"toucan", "No CAN adapter matches 'toucan'"},
        {"socketcan", "No CAN adapter matches 'socketcan'"},
        {"socketcan:can0", "no desktop CAN backend matched interface 'can0'"},
        {"", "no desktop CAN backend matched interface ''"},
        {"gs_usb:1d50:606f:5", "Selected USB CAN adapter is no longer present"},
        {"gs_usb:1d50:606f:serial=41424", "Invalid USB CAN serial selector"},
    };
    for (const auto& [in, text] : cases) EXPECT_EQ(openError(in), text) << in;
}

TEST(DesktopCanFactory, OpensAndWrapsForReconnection) {
    FakeUsb usbs({usb(0x1D50, 0x606F, 7, "A")});
    std::string error = "stale";
    CanOpenOptions options;
    options.bitrate = 250000;
    auto device = openDesktopCanDevice("gs_usb", options, error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(error, "");
    // A normal open comes back wrapped for reconnection, with the bare family resolved to the one
    // attached adapter.
    EXPECT_NE(dynamic_cast<ReconnectingCanDevice*>(device.get()), nullptr);
    EXPECT_EQ(usbs.lastSelector(), "gs_usb:1d50:606f:7");
    EXPECT_EQ(usbs.adapter->opens.back().bitrate, 250000u);

    // A self-test gets the bare driver.
    options.selfTest = CanSelfTestMode::controllerLoopback;
    // With a self-test mode set, the same adapter comes back as the scripted driver itself, which
    // does not reconnect.
    auto bare = openDesktopCanDevice("gs_usb:1d50:606f:7", options, error);
    ASSERT_NE(bare, nullptr) << error;
    EXPECT_NE(dynamic_cast<ScriptedCanDevice*>(bare.get()), nullptr);
    EXPECT_FALSE(bare->reconnecting());

    // The short form opens a plain session.
    auto plain = openDesktopCanDevice("gs_usb:1d50:606f:7", 0u, error);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(usbs.adapter->opens.back().bitrate, 500000u);
    EXPECT_EQ(usbs.adapter->opens.back().dataBitrate, 2000000u);
}

TEST(DesktopCanFactory, DriverOpenFailureIsTheErrorText) {
    FakeUsb usbs({usb(0x1D50, 0x606F, 7, "A")});
    // The driver's failure text comes back unchanged as the error.
    usbs.adapter->failOpen = "gs_usb control write: libusb error LIBUSB_ERROR_PIPE";
    EXPECT_EQ(openError("gs_usb:1d50:606f:7"), "gs_usb control write: libusb error LIBUSB_ERROR_PIPE");
}

TEST(DesktopCanFactory, CacheBindsASelectorToOneAdapter) {
    // Vendor 0x1209 keeps these selectors apart from the other tests' (the cache lives for the process).
    FakeUsb usbs({usb(0x1209, 0x2323, 5, "S1")});
    std::string error;
    // No adapter at address 9 but exactly one attached: that one, remembered under the text.
    auto first = openDesktopCanDevice("gs_usb:1209:2323:9", CanOpenOptions{}, error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_EQ(usbs.lastSelector(), "gs_usb:1209:2323:5");
    first.reset();
    // Another adapter of the same ids, even at the remembered address, is refused.
    usbs.devices = {usb(0x1209, 0x2323, 9, "S2")};
    // The cache holds S1 for this text, so S2 is refused even though it sits at the named address
    // 9.
    EXPECT_EQ(openError("gs_usb:1209:2323:9"), "Original USB CAN adapter is not connected");
    // The remembered one, moved to another address, is found again.
    usbs.devices = {usb(0x1209, 0x2323, 9, "S2"), usb(0x1209, 0x2323, 12, "S1")};
    // S1 is found at its new address 12 and opened there, while S2 stays attached at 9.
    auto again = openDesktopCanDevice("gs_usb:1209:2323:9", CanOpenOptions{}, error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_EQ(usbs.lastSelector(), "gs_usb:1209:2323:12");
    // Two attached and none at the named address.
    EXPECT_EQ(openError("gs_usb:1209:2323:40"), "Selected USB CAN adapter is no longer present");
}

TEST(DesktopCanFactory, SerialTokens) {
    FakeUsb usbs({usb(0x1209, 0x0001, 3, "ABC"), usb(0x1209, 0x0001, 4, "XYZ")});
    std::string error;
    // 414243 is ABC in hex, so the adapter at address 3 is chosen over XYZ at 4.
    auto device = openDesktopCanDevice("gs_usb:1209:1:serial=414243", CanOpenOptions{}, error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(usbs.lastSelector(), "gs_usb:1209:1:3");
    // 4G has a non-hex digit and 41424 an odd length; 000000 is well formed but names no attached
    // serial.
    EXPECT_EQ(openError("gs_usb:1209:1:serial=4G"), "Invalid USB CAN serial selector");
    EXPECT_EQ(openError("gs_usb:1209:1:serial=41424"), "Invalid USB CAN serial selector");
    EXPECT_EQ(openError("gs_usb:1209:1:serial=000000"), "Original USB CAN adapter is not connected");
    // Two adapters share the serial, so the token can't tell them apart and the open is refused.
    usbs.devices = {usb(0x1209, 0x0001, 3, "ABC"), usb(0x1209, 0x0001, 4, "ABC")};
    EXPECT_EQ(openError("gs_usb:1209:1:serial=414243"), "USB CAN identity is ambiguous; reconnect refused");

    const std::vector<std::pair<std::string, std::string>> good = {
        {"serial=414243", "ABC"}, {"serial=6a6B", "jk"}, {"serial=00ff", std::string("\0\xff", 2)}};
    for (const auto& [token, serial] : good) EXPECT_EQ(usbSerialFromSelectorToken(token), serial) << token;
    // The prefix must be exactly serial= in lower case, and the hex part must be non-empty with an
    // even count of valid digits.
    for (const std::string token : {"serial=", "serial=4", "serial=414", "serial=zz4", "Serial=4142", "x=414243"}) {
        EXPECT_THROW(usbSerialFromSelectorToken(token), std::runtime_error) << token;
    }
}

TEST(DesktopCanFactory, IdentityMatching) {
    // Three devices with the same ids: two known only by location, the third also by serial Q.
    const std::vector<UsbDeviceInfo> devices = {usb(1, 2, 3, "", 0x01100000), usb(1, 2, 4, "", 0x01200000),
                                                usb(1, 2, 5, "Q", 0x01300000)};
    // Location 0x01200000 selects index 1, even though address 99 matches no device.
    EXPECT_EQ(matchUsbDeviceIdentity(usb(1, 2, 99, "", 0x01200000), devices), 1u);
    // Serial Q selects index 2 even with no location given.
    EXPECT_EQ(matchUsbDeviceIdentity(usb(1, 2, 0, "Q"), devices), 2u);
    // Address 3 matches device 0, but an address alone is not accepted as identity.
    EXPECT_THROW(matchUsbDeviceIdentity(usb(1, 2, 3, "", 0), devices), std::runtime_error);  // neither serial nor location
    // Serial Q with product 3 throws: the ids must match as well.
    EXPECT_THROW(matchUsbDeviceIdentity(usb(1, 3, 0, "Q"), devices), std::runtime_error);
}

TEST(DesktopCanFactory, AdapterWithoutSerialIsFoundByItsPort) {
    // Empty serial, so this adapter can be recognised only by its location.
    FakeUsb usbs({usb(0x16D0, 0x0EAC, 4, "", 0x02100000)});
    std::string error;
    auto device = openDesktopCanDevice("toucan:0", CanOpenOptions{}, error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(usbs.lastSelector(), "toucan:0");
    // Another TouCAN plugged in before it in the listing: the reconnect still finds the same port.
    usbs.devices = {usb(0x16D0, 0x0EAC, 2, "", 0x02200000), usb(0x16D0, 0x0EAC, 4, "", 0x02100000)};
    // One failing receive drops the connection; later receives retry the open once the failure is
    // cleared.
    usbs.adapter->failReceive = "gone";
    karv::testing::StdoutCapture out;
    device->receive(std::chrono::milliseconds(1));
    usbs.adapter->failReceive.clear();
    // Same port, other adapter: only the location matters without a serial.
    for (int i = 0; i < 100 && !device->isOpen(); ++i) device->receive(std::chrono::milliseconds(10));
    EXPECT_TRUE(device->isOpen());
    // The new adapter now holds toucan:0, so the original is reopened as toucan:1.
    EXPECT_EQ(usbs.lastSelector(), "toucan:1");
}

TEST(DesktopCanFactory, ReconnectReopensTheSameAdapterElsewhereAndRefusesAnother) {
    FakeUsb usbs({usb(0x1209, 0x0042, 3, "SAME")});
    std::string error;
    // Product 0x0042 is written 42, as hex prints it.
    auto device = openDesktopCanDevice("gs_usb:1209:42:3", CanOpenOptions{}, error);
    ASSERT_NE(device, nullptr) << error;
    karv::testing::StdoutCapture out;
    usbs.adapter->failReceive = "gone";
    device->receive(std::chrono::milliseconds(1));
    usbs.adapter->failReceive.clear();
    // Another adapter at the old address: refused.
    usbs.devices = {usb(0x1209, 0x0042, 3, "OTHER")};
    // Thirty receives of 10 ms each give the wrapper time to retry; opens still holds only the
    // first open, so the other adapter was never opened.
    for (int i = 0; i < 30; ++i) device->receive(std::chrono::milliseconds(10));
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(usbs.adapter->opens.size(), 1u);
    // The same one back at another address.
    usbs.devices = {usb(0x1209, 0x0042, 3, "OTHER"), usb(0x1209, 0x0042, 8, "SAME")};
    // Retries until the SAME serial is found at address 8, for at most 200 tries.
    for (int i = 0; i < 200 && !device->isOpen(); ++i) device->receive(std::chrono::milliseconds(10));
    EXPECT_TRUE(device->isOpen());
    EXPECT_EQ(usbs.lastSelector(), "gs_usb:1209:42:8");
}
