/*
 * Checks a CAN adapter end to end: it opens the adapter in a loopback or echo mode, sends a few
 * marked frames, waits for each to come back, and reports every outcome as a JSON object.
 * canSelfTestModes decides from the selector prefix which mode an adapter offers, and
 * runCanSelfTest refuses any other mode before opening anything. The report starts from initial()
 * and is updated step by step, so a failure keeps the sent and received counts reached so far.
 */
#include "devices/CanSelfTest.h"

#include <chrono>
#include <exception>
#include <memory>
#include <random>

#include "devices/DesktopCanFactory.h"

namespace karv::desktop {
namespace {

constexpr uint32_t testFrameId = 0x5A5;
constexpr int framesPerTest = 4;

nlohmann::json initial(const std::string& interface, const std::string& mode) {
    nlohmann::json r = nlohmann::json::object();
    r["state"] = "ready";
    r["interface"] = interface;
    r["mode"] = mode;
    r["sent"] = 0;
    r["received"] = 0;
    r["expected"] = framesPerTest;
    r["detail"] = "";
    r["cleanupOk"] = true;
    // Any mode other than "controller_loopback", including an unsupported one, is reported with
    // "echo" evidence.
    r["evidence"] = mode == "controller_loopback" ? "controller" : "echo";
    return r;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The 8 data bytes are 'C', 'A', 'N', the marker with its low byte first, and the index. Marker
// 0x11223344 with index 2 gives 43 41 4E 44 33 22 11 02.
CANFrame testFrame(uint32_t marker, uint8_t index) {
    return CANFrame::classic(testFrameId, {'C', 'A', 'N', static_cast<uint8_t>(marker & 0xFF),
                                           static_cast<uint8_t>((marker >> 8) & 0xFF),
                                           static_cast<uint8_t>((marker >> 16) & 0xFF),
                                           static_cast<uint8_t>((marker >> 24) & 0xFF), index});
}

bool matches(const CANFrame& got, const CANFrame& want) {
    // All 8 bytes must match, marker and index included, so frames from other traffic, another run
    // or another position in the sequence are ignored.
    return got.id == testFrameId && !got.extended && !got.isFD && got.length == 8 &&
           std::equal(want.data.begin(), want.data.begin() + 8, got.data.begin());
}

}  // namespace

nlohmann::json canSelfTestModes(const std::string& interface) {
    nlohmann::json modes = nlohmann::json::array();
    if (startsWith(interface, "gs_usb:")) modes.push_back("controller_loopback");
    if (startsWith(interface, "toucan:")) modes.push_back("controller_loopback");
    // Selectors under /dev/cu. are treated as OpenPort serial adapters.
    if (startsWith(interface, "openport:") || startsWith(interface, "/dev/cu.")) modes.push_back("tx_echo");
    if (startsWith(interface, "peak_usb_fd:")) modes.push_back("tx_echo");
    nlohmann::json r = nlohmann::json::object();
    r["state"] = modes.empty() ? "unsupported" : "ready";
    r["modes"] = modes;
    return r;
}

nlohmann::json runCanSelfTest(const std::string& interface, const std::string& mode, uint32_t bitrate) {
    nlohmann::json result = initial(interface, mode);
    bool offered = false;
    const nlohmann::json offeredModes = canSelfTestModes(interface);
    for (const auto& m : offeredModes["modes"])
        if (m == mode) offered = true;
    if (!offered) {
        result["state"] = "unsupported";
        return result;
    }
    const bool loopback = mode == "controller_loopback";
    try {
        // The report is rebuilt with the normalised mode name; mode is already one of the two
        // offered names here.
        result = initial(interface, loopback ? "controller_loopback" : "tx_echo");
    } catch (const std::exception& e) {
        result["state"] = "failed";
        result["detail"] = e.what();
        return result;
    }

    std::unique_ptr<ICanDevice> device;
    try {
        CanOpenOptions options;
        options.selfTest = loopback ? CanSelfTestMode::controllerLoopback : CanSelfTestMode::txEcho;
        options.bitrate = bitrate;
        options.fd = false;
        options.dataBitrate = 2000000;
        options.listenOnly = false;
        options.termination.reset();
        // Acceptance filtering is bypassed so the test identifier is never filtered out.
        options.receiveAll = true;
        options.filterIds.clear();
        std::string error;
        device = openDesktopCanDevice(interface, options, error);
        if (!device || !device->isOpen()) {
            throw std::runtime_error(error.empty() ? "CAN adapter did not open" : error);
        }
        // A fresh random marker for each run keeps frames from an earlier run from matching.
        std::random_device random("/dev/urandom");
        const uint32_t marker = random();
        for (int k = 0; k < framesPerTest; ++k) {
            const CANFrame frame = testFrame(marker, static_cast<uint8_t>(k));
            device->send(frame);
            result["sent"] = k + 1;
            // Each frame gets its own 300 ms deadline; frames that do not match are taken and
            // dropped while waiting.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (true) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) throw std::runtime_error("No matching CAN loopback frame received before timeout");
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                // Keeps the wait at 1 ms or more so receive is never called with a zero timeout.
                if (wait < std::chrono::milliseconds(1)) wait = std::chrono::milliseconds(1);
                const auto got = device->receive(wait);
                if (got && matches(*got, frame)) break;
            }
            result["received"] = k + 1;
        }
        result["state"] = "passed";
    } catch (const std::exception& e) {
        result["state"] = "failed";
        result["detail"] = e.what();
    }
    // Close is tried after both a pass and a failure. If it fails, a pass becomes a failure and
    // the cleanup error is added to the detail.
    if (device) {
        try {
            device->close();
        } catch (const std::exception& e) {
            result["state"] = "failed";
            result["cleanupOk"] = false;
            // When the detail was empty, the message starts with " / ".
            result["detail"] = result["detail"].get<std::string>() + " / CAN test cleanup failed: " + e.what();
        }
        device.reset();
    }
    return result;
}

}  // namespace karv::desktop
