/*
 * Builds the JSON list of CAN interfaces offered to clients. It asks each adapter family's finder
 * in a fixed order: TouCAN, OpenPort, PEAK USB FD, gs_usb, then the Nodalink WiFi adapter. Every
 * entry comes from canInterfacePayload, so all share one shape, plus a few family-specific fields.
 * A missing finder is skipped. A throwing finder ends only its own family, and its entries added
 * before the throw stay in the list. The one-argument overload uses the desktop's real finders.
 */
#include "karv/app/CanInterfaceInventory.h"

#include <cstdio>
#include <exception>

namespace karv::app {

namespace {

std::string hexText(uint32_t value, int width) {
    char text[16];
    // Lowercase hex, zero-padded to width. Example: 0x11 at width 4 gives "0011"; width 1 means no
    // padding.
    std::snprintf(text, sizeof text, "%0*x", width, value);
    return text;
}

std::vector<uint32_t> bitrates() { return {kCanBitrateOptions.begin(), kCanBitrateOptions.end()}; }
std::vector<uint32_t> fdBitrates() { return {kCanFdDataBitrateOptions.begin(), kCanFdDataBitrateOptions.end()}; }

std::string serialDetail(std::string const& serial, std::string const& fallback) {
    // A non-empty serial wins. Otherwise the fallback is shown, which may itself be empty.
    return serial.empty() ? fallback : "Serial " + serial;
}

// Catches every exception, standard or not, so one family cannot abort the whole listing.
template <typename Step>
void guarded(Step&& step) {
    try {
        step();
    } catch (std::exception const&) {
        // A failing family ends its own contribution only.
    } catch (...) {
    }
}

}  // namespace

nlohmann::json jsonArrayFrom(std::vector<uint32_t> const& values) {
    nlohmann::json out = nlohmann::json::array();
    for (uint32_t v : values) out.push_back(v);
    return out;
}

nlohmann::json canInterfacePayload(std::string const& selector, std::string const& backend,
                                   std::string const& displayName, std::string const& detail,
                                   nlohmann::json bitrateOptions, nlohmann::json dataBitrateOptions, bool canFd,
                                   bool termination, bool listenOnly, std::string const& timestampSource) {
    // The selector serves as both id and name and is the display name's fallback. State and isUp
    // are fixed. The capability flags are repeated under "capabilities"; "detail" appears only
    // when non-empty.
    nlohmann::json entry{
        {"id", selector},
        {"name", selector},
        {"displayName", displayName.empty() ? selector : displayName},
        {"backend", backend},
        {"state", "available"},
        {"isUp", true},
        {"bitrateOptions", std::move(bitrateOptions)},
        {"dataBitrateOptions", std::move(dataBitrateOptions)},
        {"supportsCanFd", canFd},
        {"supportsTermination", termination},
        {"supportsListenOnly", listenOnly},
        {"timestampSource", timestampSource},
        {"capabilities",
         {{"classicCan", true},
          {"canFd", canFd},
          {"termination", termination},
          {"listenOnly", listenOnly},
          {"timestampSource", timestampSource}}},
    };
    if (!detail.empty()) entry["detail"] = detail;
    return entry;
}

nlohmann::json listCanInterfacesPayload(bool probe, CanInterfaceFamilies const& families) {
    nlohmann::json list = nlohmann::json::array();

    guarded([&] {
        if (!families.toucan) return;
        auto const finds = families.toucan();
        for (size_t i = 0; i < finds.size(); ++i) {
            auto const& f = finds[i];
            // The selector is the finder's list position, so it depends on the order the finder
            // returns. Display numbering starts at 1: index 0 is "toucan:0", "TouCAN USB 1". The
            // family offers no data bitrates and no CAN FD.
            auto entry = canInterfacePayload("toucan:" + std::to_string(i), "toucan", "TouCAN USB " + std::to_string(i + 1),
                                             serialDetail(f.serial, ""), jsonArrayFrom(bitrates()),
                                             nlohmann::json::array(), false, false, true, "hardware");
            entry["serial"] = f.serial;
            entry["vendorId"] = f.vendorId;
            entry["productId"] = f.productId;
            list.push_back(std::move(entry));
        }
    });
    guarded([&] {
        if (!families.openport) return;
        for (auto const& f : families.openport()) {
            list.push_back(canInterfacePayload("openport:" + f.path, "openport", "OpenPort", f.path,
                                               jsonArrayFrom(bitrates()), nlohmann::json::array(), false, false,
                                               false, "hardware"));
        }
    });
    guarded([&] {
        if (!families.peakUsbFd) return;
        for (auto const& f : families.peakUsbFd()) {
            // Example: productId 0x11, USB address 5, channel 1 give "peak_usb_fd:0011:0:5:1",
            // named "PCAN-USB Pro FD CAN 2". Other products are all named "PCAN-USB FD", and
            // vendorId is fixed.
            std::string const id = "peak_usb_fd:" + hexText(f.productId, 4) + ":0:" + std::to_string(f.usbAddress) +
                                   ":" + std::to_string(f.channel);
            std::string const name = f.productId == 0x11
                                         ? "PCAN-USB Pro FD CAN " + std::to_string(static_cast<unsigned>(f.channel) + 1)
                                         : std::string("PCAN-USB FD");
            auto entry = canInterfacePayload(id, "peak_usb_fd", name, serialDetail(f.serial, "PEAK-System"),
                                             jsonArrayFrom(bitrates()), jsonArrayFrom(fdBitrates()), true, false, true,
                                             "hardware");
            entry["serial"] = f.serial;
            entry["vendorId"] = 0x0C72;
            entry["productId"] = f.productId;
            entry["channel"] = f.channel;
            list.push_back(std::move(entry));
        }
    });
    guarded([&] {
        if (!families.gsUsb) return;
        for (auto const& f : families.gsUsb()) {
            // Vendor and product appear in unpadded hex. A serial is written byte by byte as two
            // hex digits, so "AB" becomes "serial=4142". Without a serial the USB address is used
            // instead.
            std::string id = "gs_usb:" + hexText(f.vendorId, 1) + ":" + hexText(f.productId, 1) + ":";
            if (!f.serial.empty()) {
                id += "serial=";
                for (unsigned char c : f.serial) id += hexText(c, 2);
            } else {
                id += std::to_string(f.usbAddress);
            }
            std::string const stamp =
                !f.hardwareTimestamp ? "unknown" : (*f.hardwareTimestamp ? "hardware" : "host");
            auto entry = canInterfacePayload(id, "gs_usb", f.model, serialDetail(f.serial, f.maker),
                                             jsonArrayFrom(bitrates()),
                                             f.canFd ? jsonArrayFrom(fdBitrates()) : nlohmann::json::array(), f.canFd,
                                             f.termination, f.listenOnly, stamp);
            entry["serial"] = f.serial;
            entry["vendorId"] = f.vendorId;
            entry["productId"] = f.productId;
            list.push_back(std::move(entry));
        }
    });
    guarded([&] {
        bool const joined = families.nodalinkAccessPointJoined ? families.nodalinkAccessPointJoined() : false;
        std::optional<NodalinkFind> adapter;
        // A live probe (argument 400) runs only when the caller asked for one. A remembered
        // adapter is used only if no probe found one and the access point is joined.
        if (probe && families.nodalinkProbe) adapter = families.nodalinkProbe(400);
        if (!adapter && joined && families.nodalinkKnown) adapter = families.nodalinkKnown();
        if (!adapter) return;
        // An empty product name becomes "Nodalink", and " (WiFi)" is always appended.
        std::string const name = (adapter->productName.empty() ? std::string("Nodalink") : adapter->productName) + " (WiFi)";
        auto entry = canInterfacePayload(adapter->selector, "nodalink", name, serialDetail(adapter->serial, "WiFi adapter"),
                                         jsonArrayFrom(bitrates()), jsonArrayFrom(fdBitrates()), true, false, false,
                                         "host");
        if (!adapter->serial.empty()) entry["serial"] = adapter->serial;
        if (!adapter->firmware.empty()) entry["firmware"] = adapter->firmware;
        list.push_back(std::move(entry));
    });
    return list;
}

nlohmann::json listCanInterfacesPayload(bool probe) {
    return listCanInterfacesPayload(probe, desktopCanInterfaceFamilies());
}

}  // namespace karv::app
