#include <gtest/gtest.h>

#include <stdexcept>

#include "karv/app/CanInterfaceInventory.h"

using karv::app::CanInterfaceFamilies;
using karv::app::listCanInterfacesPayload;
using nlohmann::json;

TEST(CanInterfaceInventory, NothingConnected) {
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
    ASSERT_EQ(list.size(), 9u);

    EXPECT_EQ(list[0]["id"], "toucan:0");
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

    EXPECT_EQ(list[3]["id"], "peak_usb_fd:0011:0:5:0");
    EXPECT_EQ(list[3]["displayName"], "PCAN-USB Pro FD CAN 1");
    EXPECT_EQ(list[4]["displayName"], "PCAN-USB Pro FD CAN 2");
    EXPECT_EQ(list[4]["detail"], "PEAK-System");
    EXPECT_EQ(list[5]["id"], "peak_usb_fd:0012:0:7:0");
    EXPECT_EQ(list[5]["displayName"], "PCAN-USB FD");
    EXPECT_EQ(list[5]["vendorId"], 3186);
    EXPECT_EQ(list[5]["dataBitrateOptions"], json({1000000, 2000000, 4000000, 5000000, 8000000}));

    EXPECT_EQ(list[6]["id"], "gs_usb:1d50:606f:serial=4142");
    EXPECT_EQ(list[6]["timestampSource"], "hardware");
    EXPECT_EQ(list[6]["capabilities"].dump(),
              R"({"canFd":true,"classicCan":true,"listenOnly":true,"termination":true,"timestampSource":"hardware"})");
    EXPECT_EQ(list[7]["id"], "gs_usb:1d50:606f:4");
    EXPECT_EQ(list[7]["detail"], "OpenMoko");
    EXPECT_EQ(list[7]["supportsCanFd"], false);
    EXPECT_EQ(list[7]["dataBitrateOptions"], json::array());
    EXPECT_EQ(list[7]["timestampSource"], "unknown");

    EXPECT_EQ(list[8]["id"], "nodalink:192.168.4.1");
    EXPECT_EQ(list[8]["displayName"], "Nodalink (WiFi)");
    EXPECT_EQ(list[8]["detail"], "WiFi adapter");
    EXPECT_FALSE(list[8].contains("serial"));
    EXPECT_EQ(list[8]["timestampSource"], "host");
    for (auto const& e : list) {
        EXPECT_EQ(e["name"], e["id"]);
        EXPECT_EQ(e["state"], "available");
        EXPECT_EQ(e["isUp"], true);
    }
}

TEST(CanInterfaceInventory, ThrowingFamilyKeepsTheOthers) {
    CanInterfaceFamilies f;
    f.toucan = []() -> std::vector<karv::app::TouCANFind> { throw std::runtime_error("USB layer failed"); };
    f.openport = [] { return std::vector<karv::app::OpenPortFind>{{"/dev/a"}}; };
    f.peakUsbFd = []() -> std::vector<karv::app::PeakUsbFdFind> { throw 5; };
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
    f.nodalinkProbe = [&](int timeoutMs) {
        EXPECT_EQ(timeoutMs, 400);
        ++probes;
        return answer;
    };
    f.nodalinkKnown = [] { return karv::app::NodalinkFind{"nodalink:192.168.4.1", "", "", ""}; };

    EXPECT_EQ(listCanInterfacesPayload(false, f).size(), 1u);  // joined, listed without a probe
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(listCanInterfacesPayload(true, f).size(), 1u);  // silent peer, still joined
    EXPECT_EQ(probes, 1);
    joined = false;
    EXPECT_EQ(listCanInterfacesPayload(true, f).size(), 0u);
    answer = karv::app::NodalinkFind{"nodalink:127.0.0.1:35001", "Nodalink CAN", "N123", "1.2.3"};
    auto const list = listCanInterfacesPayload(true, f);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "nodalink:127.0.0.1:35001");
    EXPECT_EQ(list[0]["displayName"], "Nodalink CAN (WiFi)");
    EXPECT_EQ(list[0]["detail"], "Serial N123");
    EXPECT_EQ(list[0]["serial"], "N123");
    EXPECT_EQ(list[0]["firmware"], "1.2.3");
}
