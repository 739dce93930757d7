// The USB layer on libusb itself: here (no adapter, often no USB file system
// at all) and on adapters emulated by umockdev. The LibusbUnderUmockdev tests
// run only inside `umockdev-run` with the device files of umockdev/ (CTest
// starts them so); elsewhere they are skipped.
#include <gtest/gtest.h>

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "devices/DesktopCanFactory.h"
#include "devices/gsusb/GsUsbDevice.h"
#include "devices/peak/PeakUsbFdDevice.h"
#include "devices/toucan/TouCANDevice.h"
#include "devices/usb/LibusbUsbInterface.h"
#include "support/TestHelpers.h"

using namespace std::chrono_literals;
using karv::desktop::CanOpenOptions;
using karv::desktop::LibusbUsbInterface;
using karv::desktop::UsbDeviceInfo;

namespace {

using karv::testing::errorOf;

// Only the presence of UMOCKDEV_DIR is tested; its value is never read.
bool underUmockdev() { return std::getenv("UMOCKDEV_DIR") != nullptr; }

// Expands to a bare if statement, so it must stand as its own statement at the top of a test body.
#define REQUIRE_UMOCKDEV() \
    if (!underUmockdev()) GTEST_SKIP() << "runs under umockdev-run only"

// Builds the expected value in the field order of UsbDeviceInfo, which the vector comparisons
// below depend on.
UsbDeviceInfo info(uint16_t vid, uint16_t pid, uint32_t location, uint32_t address, std::string serial) {
    return UsbDeviceInfo{vid, pid, location, address, std::move(serial)};
}

}  // namespace

TEST(LibusbUsbInterface, ListsNoAdapterHere) {
    // Under umockdev the emulated device files would make these lists non-empty, so this test
    // skips there.
    if (underUmockdev()) GTEST_SKIP() << "lists the emulated devices under umockdev";
    LibusbUsbInterface usb;
    for (const auto& [vid, pid] : std::vector<std::pair<uint16_t, uint16_t>>{
             {0x16D0, 0x0EAC}, {0x1D50, 0x606F}, {0x0C72, 0x0011}, {0x0C72, 0x0012}}) {
        // Each pair must list nothing; the pair is streamed in hex into the failure message so the
        // failing one is named.
        EXPECT_TRUE(usb.enumerate(vid, pid).empty()) << std::hex << vid << ":" << pid;
    }
    EXPECT_TRUE(karv::desktop::TouCANDevice::enumerate().empty());
    EXPECT_TRUE(karv::desktop::GsUsbDevice::enumerate().empty());
    EXPECT_TRUE(karv::desktop::PeakUsbFdDevice::enumerate().empty());
    // An open by address that finds no match throws, with the ids in upper-case hex and the
    // address in decimal, and the layer stays closed.
    EXPECT_EQ(errorOf([&] { usb.openByAddress(0x1D50, 0x606F, 5, -1, true); }),
              "No USB device matching 0x1D50:0x606F address 5");
    EXPECT_FALSE(usb.isOpen());
    // Through a driver: nothing attached counts as no adapter.
    karv::desktop::TouCANDevice toucan;
    EXPECT_EQ(errorOf([&] { toucan.open("toucan", CanOpenOptions{}); }), "Selected TouCAN adapter is not connected");
}

// On a layer that was never opened, every query returns a neutral value, every transfer throws,
// and stop and close can be repeated without error.
TEST(LibusbUsbInterface, ClosedLayer) {
    LibusbUsbInterface usb;
    uint8_t byte = 0;
    EXPECT_FALSE(usb.isOpen());
    // A status of 0 means the pump has recorded no failure; ReadPumpFailureStopsThePump waits for
    // it to turn non-zero.
    EXPECT_EQ(usb.readPumpStatus(), 0);
    EXPECT_EQ(usb.interfaceNumber(), 0);
    EXPECT_FALSE(usb.maxPacketSize(0x81).has_value());
    EXPECT_EQ(errorOf([&] { usb.controlTransfer(0xC1, 0, 0, 0, &byte, 1, 100ms, "x"); }), "IokitUsb: not open");
    EXPECT_EQ(errorOf([&] { usb.writeBulk(&byte, 1, 100ms, "x"); }), "IokitUsb: not open");
    EXPECT_EQ(errorOf([&] { usb.writeBulkEndpoint(0x02, &byte, 1, 100ms, "x"); }), "IokitUsb: not open");
    EXPECT_EQ(errorOf([&] { usb.startBulkReadPump(64, [](const uint8_t*, size_t) {}); }),
              "IokitUsb: must be open before startBulkReadPump");
    EXPECT_EQ(errorOf([&] { usb.startBulkReadPumpOnEndpoint(0x81, 64, [](const uint8_t*, size_t) {}); }),
              "IokitUsb: must be open before startBulkReadPumpOnEndpoint");
    // Stopping a pump that never started, and closing twice, must not throw.
    usb.stopBulkReadPump();
    usb.close();
    usb.close();
    EXPECT_FALSE(usb.isOpen());
}

TEST(LibusbUsbInterface, ErrorTexts) {
    // usbErrorText puts the caller's context first and names the code symbolically, for
    // libusb_error values and for transfer status values alike.
    EXPECT_EQ(karv::desktop::usbErrorText("gs_usb control write", LIBUSB_ERROR_PIPE),
              "gs_usb control write: libusb error LIBUSB_ERROR_PIPE");
    EXPECT_EQ(karv::desktop::usbErrorText("USB async read stopped", LIBUSB_TRANSFER_NO_DEVICE),
              "USB async read stopped: libusb error LIBUSB_TRANSFER_NO_DEVICE");
}

// The devices of umockdev/: hub.umockdev, toucan.umockdev, toucan-noserial.umockdev,
// gsusb.umockdev, peak.umockdev, oddserials.umockdev, unconfigured.umockdev.
TEST(LibusbUnderUmockdev, EnumerationAsListed) {
    REQUIRE_UMOCKDEV();
    LibusbUsbInterface usb;
    // Two devices share this pair and are expected in this order; the one without a serial gets an
    // empty string.
    EXPECT_EQ(usb.enumerate(0x16D0, 0x0EAC), (std::vector<UsbDeviceInfo>{
                                                  info(0x16D0, 0x0EAC, 0x01230000, 5, "TC000123"),
                                                  info(0x16D0, 0x0EAC, 0x01400000, 7, ""),
                                              }));
    EXPECT_EQ(usb.enumerate(0x1D50, 0x606F), (std::vector<UsbDeviceInfo>{info(0x1D50, 0x606F, 0x01210000, 9, "GS42")}));
    EXPECT_EQ(usb.enumerate(0x0C72, 0x0012), (std::vector<UsbDeviceInfo>{info(0x0C72, 0x0012, 0x01600000, 11, "PK7")}));
    // A pair with no emulated device gives an empty list rather than an error.
    EXPECT_TRUE(usb.enumerate(0x0C72, 0x0011).empty());
    // A serial of 256 bytes and one that is not UTF-8 are not kept.
    EXPECT_EQ(usb.enumerate(0x1209, 0x2323), (std::vector<UsbDeviceInfo>{info(0x1209, 0x2323, 0x01500000, 12, "")}));
    EXPECT_EQ(usb.enumerate(0x1209, 0x0001), (std::vector<UsbDeviceInfo>{info(0x1209, 0x0001, 0x01700000, 13, "")}));
}

TEST(LibusbUnderUmockdev, OpenClaimAndEndpoints) {
    REQUIRE_UMOCKDEV();
    LibusbUsbInterface usb;
    // An interface of -1 leaves the choice to the layer, which claims interface 0 here; false
    // opens without seizing the device from its kernel driver.
    usb.openByAddress(0x16D0, 0x0EAC, 5, -1, false);
    EXPECT_TRUE(usb.isOpen());
    EXPECT_EQ(usb.interfaceNumber(), 0);
    // The map keys are endpoint addresses and the values are maximum packet sizes; addresses with
    // bit 0x80 set are IN endpoints.
    EXPECT_EQ(usb.bulkEndpoints(), (std::map<uint8_t, uint16_t>{{0x02, 64}, {0x81, 64}}));
    EXPECT_EQ(usb.defaultInEndpoint(), 0x81);
    EXPECT_EQ(usb.defaultOutEndpoint(), 0x02);
    EXPECT_EQ(usb.maxPacketSize(0x81), 64);
    // An address missing from the map yields no value rather than an error.
    EXPECT_FALSE(usb.maxPacketSize(0x83).has_value());

    // Four bulk endpoints of 512 bytes; the first of each direction is the default.
    usb.openByAddress(0x0C72, 0x0012, 11, 0, false);
    EXPECT_EQ(usb.bulkEndpoints(), (std::map<uint8_t, uint16_t>{{0x01, 512}, {0x02, 512}, {0x81, 512}, {0x82, 512}}));
    EXPECT_EQ(usb.defaultInEndpoint(), 0x81);
    EXPECT_EQ(usb.defaultOutEndpoint(), 0x01);
    // The endpoint lookup fails first, so the null buffer and zero length are never used.
    EXPECT_EQ(errorOf([&] { usb.writeBulkEndpoint(0x05, nullptr, 0, 100ms, "x"); }), "IokitUsb: endpoint not found");
    // Endpoint 0x02 exists but is OUT, so a read pump on it gets the same refusal as an unknown
    // address.
    EXPECT_EQ(errorOf([&] { usb.startBulkReadPumpOnEndpoint(0x02, 64, [](const uint8_t*, size_t) {}); }),
              "IokitUsb: bulk-IN endpoint not found");
    // Close empties the endpoint map, and the repeated close below must not throw.
    usb.close();
    EXPECT_FALSE(usb.isOpen());
    EXPECT_TRUE(usb.bulkEndpoints().empty());
    usb.close();
}

TEST(LibusbUnderUmockdev, OpenFailures) {
    REQUIRE_UMOCKDEV();
    LibusbUsbInterface usb;
    // No device with these ids sits at address 3, while the one at address 9 has no interface 4.
    EXPECT_EQ(errorOf([&] { usb.openByAddress(0x1D50, 0x606F, 3, -1, false); }),
              "No USB device matching 0x1D50:0x606F address 3");
    EXPECT_EQ(errorOf([&] { usb.openByAddress(0x1D50, 0x606F, 9, 4, false); }),
              "IokitUsb: requested USB interface not found");
    // Each failed open leaves the layer closed, so the next attempt starts from nothing.
    EXPECT_FALSE(usb.isOpen());
    // Interface 1 has an interrupt endpoint only.
    EXPECT_EQ(errorOf([&] { usb.openByAddress(0x1D50, 0x606F, 9, 1, false); }),
              "IokitUsb: bulk endpoints not found on interface");
    EXPECT_FALSE(usb.isOpen());
    // Seizing detaches the kernel driver for the claim, which the emulation refuses.
    const std::string seized = errorOf([&] { usb.openByAddress(0x1D50, 0x606F, 9, -1, true); });
    // rfind from position 0 is a prefix test; only the prefix is fixed, because the exact code of
    // the refused claim comes from the emulation.
    EXPECT_EQ(seized.rfind("libusb_claim_interface: libusb error LIBUSB_ERROR_", 0), 0u) << seized;
    EXPECT_FALSE(usb.isOpen());
    // A device left unconfigured gets its first configuration before the
    // interface is looked for; the emulation refuses the request.
    EXPECT_EQ(errorOf([&] { usb.openByAddress(0x1234, 0x5678, 14, -1, false); }),
              "libusb_set_configuration: libusb error LIBUSB_ERROR_OTHER");
    EXPECT_FALSE(usb.isOpen());
    // The same device opens without seizing.
    usb.openByAddress(0x1D50, 0x606F, 9, -1, false);
    EXPECT_TRUE(usb.isOpen());
}

TEST(LibusbUnderUmockdev, TransfersFailInTheTextForm) {
    REQUIRE_UMOCKDEV();
    LibusbUsbInterface usb;
    usb.openByAddress(0x16D0, 0x0EAC, 5, -1, false);
    uint8_t byte = 0;
    // The emulation answers the control request with LIBUSB_ERROR_IO, and the caller's context
    // string leads the message.
    EXPECT_EQ(errorOf([&] { usb.controlTransfer(0xA1, 0x22, 0, 0, &byte, 1, 200ms, "TouCAN get_state"); }),
              "TouCAN get_state: libusb error LIBUSB_ERROR_IO");
    uint8_t record[18] = {};
    // The bulk write fails the same way and carries its own context string.
    EXPECT_EQ(errorOf([&] { usb.writeBulk(record, sizeof record, 200ms, "TouCAN bulk write"); }),
              "TouCAN bulk write: libusb error LIBUSB_ERROR_IO");
}

TEST(LibusbUnderUmockdev, ReadPumpFailureStopsThePump) {
    REQUIRE_UMOCKDEV();
    LibusbUsbInterface usb;
    usb.openByAddress(0x16D0, 0x0EAC, 5, -1, false);
    std::atomic<int> calls{0};
    // The pump reads on another thread; the emulated endpoint fails, so the callback never runs
    // and the status turns non-zero.
    usb.startBulkReadPump(64, [&](const uint8_t*, size_t) { ++calls; });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (usb.readPumpStatus() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_NE(usb.readPumpStatus(), 0);
    usb.stopBulkReadPump();
    // No data was ever delivered, before or after the stop.
    EXPECT_EQ(calls.load(), 0);
    // Start and stop at once, again and again: the stop never hangs.
    for (int i = 0; i < 20; ++i) {
        usb.startBulkReadPump(64, [&](const uint8_t*, size_t) { ++calls; });
        // Each stop comes right after its start, before any transfer could finish.
        usb.stopBulkReadPump();
    }
    EXPECT_EQ(calls.load(), 0);
    usb.close();
}

TEST(LibusbUnderUmockdev, DriversReachTheEmulatedAdapters) {
    REQUIRE_UMOCKDEV();
    // TouCAN opens without seizing: its first control request fails.
    karv::desktop::TouCANDevice toucan;
    // Only the bare selector and toucan:1 reach a device that answers; the open does not seize it,
    // and the first control request fails.
    EXPECT_EQ(errorOf([&] { toucan.open("toucan", CanOpenOptions{}); }), "TouCAN get_state: libusb error LIBUSB_ERROR_IO");
    EXPECT_EQ(errorOf([&] { toucan.open("toucan:1", CanOpenOptions{}); }), "TouCAN get_state: libusb error LIBUSB_ERROR_IO");
    // This selector finds no adapter and gives the same text as when nothing is attached.
    EXPECT_EQ(errorOf([&] { toucan.open("toucan:2", CanOpenOptions{}); }), "Selected TouCAN adapter is not connected");
    const auto list = karv::desktop::TouCANDevice::enumerate();
    // Both emulated entries are listed, the one with a serial first.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].locationId, 0x01230000u);
    EXPECT_EQ(list[0].serial, "TC000123");

    // The GS-USB probe does not seize; its requests fail, so the features stay unknown.
    // (The two adapters of oddserials.umockdev have GS-USB ids too.)
    const auto gs = karv::desktop::GsUsbDevice::enumerate();
    ASSERT_EQ(gs.size(), 3u);
    EXPECT_EQ(gs[0].vendorId, 0x1D50);
    EXPECT_EQ(gs[0].address, 9);
    EXPECT_EQ(gs[0].serial, "GS42");
    EXPECT_EQ(gs[0].name, "CANable/candleLight");
    // Every entry's capability requests failed, so none is marked as known.
    for (const auto& d : gs) EXPECT_FALSE(d.capabilitiesKnown) << d.address;
    karv::desktop::GsUsbDevice gsDevice;
    // The selector carries vendor id, product id and address 9, the first entry listed above.
    const std::string gsError = errorOf([&] { gsDevice.open("gs_usb:1d50:606f:9", CanOpenOptions{}); });
    // Only the libusb part of the text is checked, since which driver request fails first is left
    // to the driver.
    EXPECT_NE(gsError.find(": libusb error LIBUSB_ERROR_"), std::string::npos) << gsError;

    karv::desktop::PeakUsbFdDevice peak;
    // The two selectors differ only in their last field: 1 is refused as a channel, while 0 goes
    // on to the emulated device and fails in libusb.
    EXPECT_EQ(errorOf([&] { peak.open("peak_usb_fd:12:0:11:1", CanOpenOptions{}); }), "Unsupported PEAK CAN channel");
    const std::string peakError = errorOf([&] { peak.open("peak_usb_fd:12:0:11:0", CanOpenOptions{}); });
    EXPECT_NE(peakError.find(": libusb error LIBUSB_ERROR_"), std::string::npos) << peakError;
}
