/*
 * Tests listCanInterfacesPayload, which turns the CAN adapters it finds into a JSON array of
 * entries. The first tests inject one callback per adapter family through CanInterfaceFamilies and
 * check order, ids, names, capability fields, throwing families and the Nodalink probe step. The
 * DesktopCanInterfaces tests call the overload without families, so the device layer enumerates a
 * scripted USB bus, a temporary sysfs tree and the KARV_NODALINK_* environment. NoAccessPoint and
 * ScopedEnv redirect lease directories and environment variables for one test and restore them
 * afterwards, while each test sets setSysfsRoot back to /sys itself.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "devices/DeviceTestSupport.h"
#include "devices/UsbTestSupport.h"
#include "devices/nodalink/NodalinkCanDevice.h"
#include "devices/openport/OpenPortSerialTransport.h"
#include "karv/app/CanInterfaceInventory.h"
#include "model/VirtualBus.h"
#include "net/nodalink/NodalinkTCPServer.h"

using karv::app::CanInterfaceFamilies;
using karv::app::listCanInterfacesPayload;
using nlohmann::json;

TEST(CanInterfaceInventory, NothingConnected) {
    // Default-constructed families give an empty array without a probe. With a probe, a not-joined
    // access point and a probe that finds nothing also give nothing.
    EXPECT_EQ(listCanInterfacesPayload(false, CanInterfaceFamilies{}), json::array());
    CanInterfaceFamilies none;
    none.nodalinkAccessPointJoined = [] { return false; };
    none.nodalinkProbe = [](int) { return std::optional<karv::app::NodalinkFind>(); };
    EXPECT_EQ(listCanInterfacesPayload(true, none), json::array());
}

TEST(CanInterfaceInventory, EntriesPerFamily) {
    CanInterfaceFamilies f;
    f.toucan = [] {
        return std::vector<karv::app::TouCANFind>{{0x16d0, 0x0eac, "T1"}, {0x16d0, 0x0eac, ""}};
    };
    f.openport = [] { return std::vector<karv::app::OpenPortFind>{{"/dev/ttyACM0"}}; };
    f.peakUsbFd = [] {
        return std::vector<karv::app::PeakUsbFdFind>{{0x11, 5, 0, ""}, {0x11, 5, 1, ""}, {0x12, 7, 0, "P9"}};
    };
    f.gsUsb = [] {
        karv::app::GsUsbFind a{0x1d50, 0x606f, 3, "candleLight", "OpenMoko", "AB", true, true, true, true};
        karv::app::GsUsbFind b{0x1d50, 0x606f, 4, "candleLight", "OpenMoko", "", false, false, false, std::nullopt};
        return std::vector<karv::app::GsUsbFind>{a, b};
    };
    f.nodalinkAccessPointJoined = [] { return true; };
    f.nodalinkKnown = [] { return karv::app::NodalinkFind{"nodalink:192.168.4.1", "", "", ""}; };
    auto const list = listCanInterfacesPayload(false, f);
    // Families are listed in a fixed order: TouCAN, OpenPort, PEAK, GS-USB, then Nodalink. That
    // makes nine entries: two, one, three, two and one.
    ASSERT_EQ(list.size(), 9u);

    EXPECT_EQ(list[0]["id"], "toucan:0");
    // TouCAN display names count from 1 by position. The serial becomes the detail only when
    // non-empty, while the serial key stays even when empty.
    EXPECT_EQ(list[0]["displayName"], "TouCAN USB 1");
    EXPECT_EQ(list[0]["detail"], "Serial T1");
    EXPECT_EQ(list[1]["id"], "toucan:1");
    EXPECT_EQ(list[1]["displayName"], "TouCAN USB 2");
    EXPECT_FALSE(list[1].contains("detail"));
    EXPECT_EQ(list[1]["serial"], "");
    EXPECT_EQ(list[1]["supportsListenOnly"], true);
    EXPECT_EQ(list[1]["dataBitrateOptions"], json::array());
    EXPECT_EQ(list[1]["bitrateOptions"], json({50000, 100000, 125000, 250000, 500000, 666666, 800000, 1000000}));

    EXPECT_EQ(list[2]["id"], "openport:/dev/ttyACM0");
    EXPECT_EQ(list[2]["detail"], "/dev/ttyACM0");
    EXPECT_EQ(list[2]["displayName"], "OpenPort");

    // The find {0x11, 5, 0} becomes peak_usb_fd:0011:0:5:0, with the product in four hex digits.
    // Product 0x11 is named per channel, counting from 1.
    EXPECT_EQ(list[3]["id"], "peak_usb_fd:0011:0:5:0");
    EXPECT_EQ(list[3]["displayName"], "PCAN-USB Pro FD CAN 1");
    EXPECT_EQ(list[4]["displayName"], "PCAN-USB Pro FD CAN 2");
    EXPECT_EQ(list[4]["detail"], "PEAK-System");
    EXPECT_EQ(list[5]["id"], "peak_usb_fd:0012:0:7:0");
    EXPECT_EQ(list[5]["displayName"], "PCAN-USB FD");
    // 3186 is 0x0C72 written in decimal.
    EXPECT_EQ(list[5]["vendorId"], 3186);
    EXPECT_EQ(list[5]["dataBitrateOptions"], json({1000000, 2000000, 4000000, 5000000, 8000000}));

    // A serial is encoded as the hex of its characters, so "AB" becomes 4142. Without a serial,
    // b's id falls back to the 4 given in its find.
    EXPECT_EQ(list[6]["id"], "gs_usb:1d50:606f:serial=4142");
    EXPECT_EQ(list[6]["timestampSource"], "hardware");
    EXPECT_EQ(list[6]["capabilities"].dump(),
              R"({"canFd":true,"classicCan":true,"listenOnly":true,"termination":true,"timestampSource":"hardware"})");
    // b's last field is nullopt, so its source is "unknown". Without CAN FD it also offers no data
    // bitrates.
    EXPECT_EQ(list[7]["id"], "gs_usb:1d50:606f:4");
    EXPECT_EQ(list[7]["detail"], "OpenMoko");
    EXPECT_EQ(list[7]["supportsCanFd"], false);
    EXPECT_EQ(list[7]["dataBitrateOptions"], json::array());
    EXPECT_EQ(list[7]["timestampSource"], "unknown");

    // A Nodalink find with empty name, serial and firmware is named "Nodalink (WiFi)" and has no
    // serial key.
    EXPECT_EQ(list[8]["id"], "nodalink:192.168.4.1");
    EXPECT_EQ(list[8]["displayName"], "Nodalink (WiFi)");
    EXPECT_EQ(list[8]["detail"], "WiFi adapter");
    EXPECT_FALSE(list[8].contains("serial"));
    EXPECT_EQ(list[8]["timestampSource"], "host");
    // Every entry has name equal to id, state "available" and isUp true.
    for (auto const& e : list) {
        EXPECT_EQ(e["name"], e["id"]);
        EXPECT_EQ(e["state"], "available");
        EXPECT_EQ(e["isUp"], true);
    }
}

TEST(CanInterfaceInventory, ThrowingFamilyKeepsTheOthers) {
    CanInterfaceFamilies f;
    // Both a std::runtime_error and a thrown int are caught per family, so only that family's
    // entries are lost.
    f.toucan = []() -> std::vector<karv::app::TouCANFind> { throw std::runtime_error("USB layer failed"); };
    f.openport = [] { return std::vector<karv::app::OpenPortFind>{{"/dev/a"}}; };
    f.peakUsbFd = []() -> std::vector<karv::app::PeakUsbFdFind> { throw 5; };
    // A single default-constructed GS-USB find still yields an entry.
    f.gsUsb = [] { return std::vector<karv::app::GsUsbFind>{{}}; };
    auto const list = listCanInterfacesPayload(false, f);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["backend"], "openport");
    EXPECT_EQ(list[1]["backend"], "gs_usb");
}

TEST(CanInterfaceInventory, NodalinkStepWithAndWithoutProbe) {
    int probes = 0;
    CanInterfaceFamilies f;
    bool joined = true;
    std::optional<karv::app::NodalinkFind> answer;
    f.nodalinkAccessPointJoined = [&] { return joined; };
    // The probe must always be called with a 400 ms timeout.
    f.nodalinkProbe = [&](int timeoutMs) {
        EXPECT_EQ(timeoutMs, 400);
        ++probes;
        return answer;
    };
    f.nodalinkKnown = [] { return karv::app::NodalinkFind{"nodalink:192.168.4.1", "", "", ""}; };

    EXPECT_EQ(listCanInterfacesPayload(false, f).size(), 1u);  // joined, listed without a probe
    EXPECT_EQ(probes, 0);
    // Probing a silent peer while joined still lists the known address, after exactly one probe
    // call.
    EXPECT_EQ(listCanInterfacesPayload(true, f).size(), 1u);  // silent peer, still joined
    EXPECT_EQ(probes, 1);
    joined = false;
    // Not joined and no probe answer: nothing is listed.
    EXPECT_EQ(listCanInterfacesPayload(true, f).size(), 0u);
    answer = karv::app::NodalinkFind{"nodalink:127.0.0.1:35001", "Nodalink CAN", "N123", "1.2.3"};
    // A probe answer is listed even with joined false. Its name gets " (WiFi)" appended, and its
    // serial becomes the detail.
    auto const list = listCanInterfacesPayload(true, f);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "nodalink:127.0.0.1:35001");
    EXPECT_EQ(list[0]["displayName"], "Nodalink CAN (WiFi)");
    EXPECT_EQ(list[0]["detail"], "Serial N123");
    EXPECT_EQ(list[0]["serial"], "N123");
    EXPECT_EQ(list[0]["firmware"], "1.2.3");
}

// ----- The device layer's own enumerations behind the inventory -----

namespace {

using karv::desktop::NodalinkCanDevice;
using karv::testing::TempDirForTest;

// Sets (or, with nullptr, removes) an environment variable for one test.
class ScopedEnv {
public:
    // Remembers any previous value so the destructor can put it back. name is kept only as a
    // pointer, so it must outlive the object; string literals do.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores the saved value, or unsets the variable if it had none before.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A sysfs tree holding one OpenPort tty and one other serial adapter.
void addTty(const std::filesystem::path& root, const std::string& name, const std::string& vid,
            const std::string& pid, int n) {
    namespace fs = std::filesystem;
    // Each adapter gets its own usbN directory, so two calls never share paths. The interface
    // directory 1-1:1.0 sits inside the device directory 1-1, which holds idVendor and idProduct.
    const fs::path usbdev = root / "devices" / ("usb" + std::to_string(n)) / "1-1";
    fs::create_directories(usbdev / "1-1:1.0" / "tty" / name);
    std::ofstream(usbdev / "idVendor") << vid << "\n";
    std::ofstream(usbdev / "idProduct") << pid << "\n";
    fs::create_directories(root / "class" / "tty" / name);
    // As in real sysfs, class/tty/<name>/device links to the interface directory, so the USB ids
    // sit one level above the link target.
    fs::create_directory_symlink(usbdev / "1-1:1.0", root / "class" / "tty" / name / "device");
}

// Fills only the fields these tests vary; the rest stay as default-constructed.
karv::desktop::UsbDeviceInfo usbDevice(uint16_t vid, uint16_t pid, uint32_t address, std::string serial,
                                       uint32_t location) {
    karv::desktop::UsbDeviceInfo d;
    d.vendorId = vid;
    d.productId = pid;
    d.address = address;
    d.serial = std::move(serial);
    d.locationId = location;
    return d;
}

// No DHCP lease names the access point and no address comes from the environment.
struct NoAccessPoint {
    // Members are built in order: an empty temp directory for leases, then both Nodalink variables
    // unset for the test's lifetime.
    TempDirForTest leases;
    ScopedEnv host{"KARV_NODALINK_HOST", nullptr};
    ScopedEnv port{"KARV_NODALINK_PORT", nullptr};
    NoAccessPoint() {
        // Points lease lookups at subdirectories of the temp directory and clears the probe cache,
        // so no earlier probe result carries over.
        NodalinkCanDevice::setLeaseDirectories((leases.path() / "networkd").string(), (leases.path() / "nm").string());
        NodalinkCanDevice::resetProbeCache();
    }
    ~NoAccessPoint() {
        // Restores the system lease directories and clears the cache again for the next test.
        NodalinkCanDevice::setLeaseDirectories("/run/systemd/netif/leases", "/var/lib/NetworkManager");
        NodalinkCanDevice::resetProbeCache();
    }
};

}  // namespace

TEST(DesktopCanInterfaces, UsbAndSerialAdaptersThroughTheDeviceLayer) {
    NoAccessPoint noAccessPoint;
    TempDirForTest sysfs;
    // The 0403:cc4d tty is expected as OpenPort; the 0403:6001 tty under ttyUSB0 must not appear
    // in the list.
    addTty(sysfs.path(), "ttyACM3", "0403", "cc4d", 1);
    addTty(sysfs.path(), "ttyUSB0", "0403", "6001", 2);
    karv::desktop::OpenPortSerialTransport::setSysfsRoot(sysfs.path().string());

    karv::testing::ScriptedUsb usb;
    // Serials of their own: the GS-USB capability cache lives as long as the test program.
    usb.script->devices = {usbDevice(0x16D0, 0x0EAC, 2, "TC9", 0x01050000),
                           usbDevice(0x16D0, 0x0EAC, 3, "", 0x01060000),
                           usbDevice(0x0C72, 0x0011, 6, "PRO7", 0x01100000),
                           usbDevice(0x0C72, 0x0012, 9, "", 0x01200000),
                           usbDevice(0x1D50, 0x606F, 4, "INV1", 0x01300000)};
    // Classic CAN, listen-only and hardware timestamps, no termination.
    usb.script->answer(4, karv::testing::le32s({(1u << 0) | (1u << 4), 48000000, 1, 16, 1, 8, 4, 1, 1024, 1}));

    auto const list = listCanInterfacesPayload(false);
    // /sys is restored before any assertion, so a failing ASSERT cannot leave the temp root in
    // place for later tests.
    karv::desktop::OpenPortSerialTransport::setSysfsRoot("/sys");
    // Seven entries: two TouCAN, the OpenPort tty, two channels of the 0x0011 PEAK device, the
    // 0x0012 device and the GS-USB adapter.
    ASSERT_EQ(list.size(), 7u) << list.dump();
    EXPECT_EQ(list[0]["id"], "toucan:0");
    EXPECT_EQ(list[0]["displayName"], "TouCAN USB 1");
    EXPECT_EQ(list[0]["detail"], "Serial TC9");
    EXPECT_EQ(list[0]["vendorId"], 0x16D0);
    EXPECT_EQ(list[0]["productId"], 0x0EAC);
    EXPECT_EQ(list[1]["id"], "toucan:1");
    EXPECT_EQ(list[1]["serial"], "");
    EXPECT_FALSE(list[1].contains("detail"));
    EXPECT_EQ(list[2]["id"], "openport:/dev/ttyACM3");
    EXPECT_EQ(list[2]["backend"], "openport");
    // The PEAK id uses the USB address 6 from usbDevice, with the channel last.
    EXPECT_EQ(list[3]["id"], "peak_usb_fd:0011:0:6:0");
    EXPECT_EQ(list[3]["displayName"], "PCAN-USB Pro FD CAN 1");
    EXPECT_EQ(list[3]["detail"], "Serial PRO7");
    EXPECT_EQ(list[4]["id"], "peak_usb_fd:0011:0:6:1");
    EXPECT_EQ(list[4]["channel"], 1);
    EXPECT_EQ(list[5]["id"], "peak_usb_fd:0012:0:9:0");
    EXPECT_EQ(list[5]["displayName"], "PCAN-USB FD");
    EXPECT_EQ(list[5]["detail"], "PEAK-System");
    // Serial INV1 is hex-encoded per character: I, N, V and 1 give 49 4e 56 31.
    EXPECT_EQ(list[6]["id"], "gs_usb:1d50:606f:serial=494e5631");
    EXPECT_EQ(list[6]["displayName"], "CANable/candleLight");
    EXPECT_EQ(list[6]["detail"], "Serial INV1");
    EXPECT_EQ(list[6]["supportsCanFd"], false);
    EXPECT_EQ(list[6]["supportsListenOnly"], true);
    EXPECT_EQ(list[6]["supportsTermination"], false);
    EXPECT_EQ(list[6]["timestampSource"], "hardware");
}

TEST(DesktopCanInterfaces, GsUsbAdapterHeldElsewhereHasAnUnknownTimestampSource) {
    NoAccessPoint noAccessPoint;
    karv::testing::ScriptedUsb usb;
    usb.script->devices = {usbDevice(0x1CD2, 0x606F, 12, "", 0x01400000)};
    // Opening fails with LIBUSB_ERROR_BUSY, so no capability answer can be read from the adapter.
    usb.script->failOpen = LIBUSB_ERROR_BUSY;
    auto const list = listCanInterfacesPayload(false);
    // The adapter is still listed. Having no serial, its id is built from address 12.
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], "gs_usb:1cd2:606f:12");
    EXPECT_EQ(list[0]["detail"], "CES");
    EXPECT_EQ(list[0]["timestampSource"], "unknown");
    EXPECT_EQ(list[0]["dataBitrateOptions"], json::array());
}

TEST(DesktopCanInterfaces, NothingAttachedListsNothing) {
    NoAccessPoint noAccessPoint;
    TempDirForTest sysfs;
    karv::desktop::OpenPortSerialTransport::setSysfsRoot(sysfs.path().string());
    karv::testing::ScriptedUsb usb;
    // Neither the empty sysfs tree nor the empty scripted USB bus yields an entry.
    EXPECT_EQ(listCanInterfacesPayload(false), json::array());
    karv::desktop::OpenPortSerialTransport::setSysfsRoot("/sys");
}

TEST(DesktopCanInterfaces, NodalinkAddressFromTheEnvironmentWithAndWithoutProbe) {
    NoAccessPoint noAccessPoint;
    karv::testing::ScriptedUsb usb;  // no USB adapters
    TempDirForTest sysfs;
    karv::desktop::OpenPortSerialTransport::setSysfsRoot(sysfs.path().string());

    // The emulated Nodalink adapter on loopback answers the identity request.
    karv::VirtualBus bus;
    karv::desktop::NodalinkTCPServer adapter;
    adapter.setAdapterSerial("A1B2C3D4E5F6");
    std::atomic<int> sessions{0};
    // Counts connection_opened events, to tell whether a listing connected to the adapter.
    adapter.setEventSink([&sessions](const karv::ServiceEvent& event) {
        if (event.kind == "connection_opened") ++sessions;
    });
    // Port 0 lets the server take an ephemeral port, read back with boundPort().
    adapter.start(bus, "127.0.0.1", 0);
    const std::string port = std::to_string(adapter.boundPort());
    ScopedEnv host("KARV_NODALINK_HOST", "127.0.0.1");
    ScopedEnv portVar("KARV_NODALINK_PORT", port.c_str());

    // Without probe the address is listed from what is known, without traffic.
    auto list = listCanInterfacesPayload(false);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], "nodalink:127.0.0.1:" + port);
    EXPECT_EQ(list[0]["displayName"], "Nodalink (WiFi)");
    EXPECT_EQ(list[0]["detail"], "WiFi adapter");
    EXPECT_FALSE(list[0].contains("serial"));
    // Waits 100 ms so any connection the listing made would have been counted before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sessions.load(), 0);

    // With probe the adapter tells its identity, which is then known.
    list = listCanInterfacesPayload(true);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], "nodalink:127.0.0.1:" + port);
    EXPECT_EQ(list[0]["displayName"], "Nodalink (WiFi)");
    EXPECT_EQ(list[0]["detail"], "Serial A1B2C3D4E5F6");
    EXPECT_EQ(list[0]["serial"], "A1B2C3D4E5F6");
    // "0.9.999" is the firmware string this emulated adapter reports.
    EXPECT_EQ(list[0]["firmware"], "0.9.999");
    EXPECT_EQ(list[0]["supportsCanFd"], true);
    EXPECT_EQ(list[0]["timestampSource"], "host");
    // The identity from the probe is kept, so a later listing without a probe still shows the
    // serial.
    EXPECT_EQ(listCanInterfacesPayload(false)[0]["serial"], "A1B2C3D4E5F6");
    adapter.stop();
    karv::desktop::OpenPortSerialTransport::setSysfsRoot("/sys");
}

TEST(DesktopCanInterfaces, ProbeOfASilentPeerEndsWithin400Ms) {
    NoAccessPoint noAccessPoint;
    karv::testing::ScriptedUsb usb;
    TempDirForTest sysfs;
    karv::desktop::OpenPortSerialTransport::setSysfsRoot(sysfs.path().string());
    // Accepts (the kernel completes the handshake) and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The socket listens, and the kernel completes handshakes, but nothing reads or writes. The
    // probe can therefore end only by its timeout.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));
    ScopedEnv host("KARV_NODALINK_HOST", "127.0.0.1");
    ScopedEnv portVar("KARV_NODALINK_PORT", port.c_str());

    const auto start = std::chrono::steady_clock::now();
    auto const list = listCanInterfacesPayload(true);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::close(listener);
    // sysfs is restored before the assertions, so a failing ASSERT does not leave the temp root
    // behind.
    karv::desktop::OpenPortSerialTransport::setSysfsRoot("/sys");
    // The probe lasts about its 400 ms timeout: at least 350 ms, and well under 3 s.
    EXPECT_GE(elapsed, std::chrono::milliseconds(350));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    // The address from the environment counts as a joined access point: still listed.
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], "nodalink:127.0.0.1:" + port);
    EXPECT_EQ(list[0]["detail"], "WiFi adapter");
}

TEST(DesktopCanInterfaces, TheRealUsbLayerNeverFailsTheListing) {
    // No ScriptedUsb here, so the real USB layer runs, and only the type of the result can be
    // checked.
    NoAccessPoint noAccessPoint;
    // Whatever this machine has attached (usually nothing), the answer is an array.
    EXPECT_TRUE(listCanInterfacesPayload(false).is_array());
}
