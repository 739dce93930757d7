#pragma once

// The tester's side of a fuzzed conversation with a loaded vehicle: turns
// bytes into frames, requests and clock steps on a VehicleRig.
//
// Records of one operation byte (high three bits: the kind, low five bits:
// which listened identifier) followed by the operation's bytes:
//   0 classic frame: length byte (mod 9), data
//   1 CAN FD frame: length byte (index into the CAN FD lengths), data
//   2 ISO-TP request: length byte, message (segmented for the link)
//   3 long ISO-TP request: two length bytes (mod 4096), message
//   4 clock step: one byte, (b * b) / 8 ms (b = 255: ten minutes)
//   5 flow control from the tester: block size, STmin
//   6 classic frame on any identifier: two identifier bytes, length byte, data
//   7 short clock step: one byte of microseconds

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "FuzzSupport.h"
#include "model/ISOTP.h"
#include "model/ISOTPFD.h"

namespace karv::fuzz {

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool done() const { return offset >= size; }
    uint8_t byte() { return offset < size ? data[offset++] : 0; }
    // `count` bytes, zero filled past the end of the input.
    std::vector<uint8_t> bytes(size_t count) {
        std::vector<uint8_t> out(count, 0);
        for (size_t i = 0; i < count && offset < size; ++i) out[i] = data[offset++];
        return out;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t offset = 0;
};

// A frame of `data` on the link: classic, or CAN FD filled to a length it can carry.
inline CANFrame linkFrame(uint32_t id, std::vector<uint8_t> data, bool fd) {
    if (!fd) return CANFrame::classic(id, data);
    data.resize(CANFrame::fdLengthFor(data.size()), 0x00);
    return CANFrame::fd(id, data);
}

// Segments a request for the link and sends every frame at once; the ECU's
// flow control is not waited for.
inline void sendMessage(VehicleRig& rig, uint32_t id, bool fd, const std::vector<uint8_t>& message) {
    const std::optional<uint8_t> address = rig.requestAddressByte(id);
    ISOTPFrames frames;
    if (fd) {
        ISOTPFDSender sender;
        sender.extendedAddressing = address.has_value();
        sender.frameLength = address ? 63 : 64;
        frames = sender.start(message);
        for (const auto& frame : sender.consecutiveFrames(0)) frames.push_back(frame);
    } else {
        ISOTPSender sender;
        sender.frameLength = address ? 7 : 8;
        frames = sender.start(message);
        for (const auto& frame : sender.consecutiveFrames(0)) frames.push_back(frame);
    }
    for (const ISOTPFrame& frame : frames) {
        std::vector<uint8_t> bytes;
        if (address) bytes.push_back(*address);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        rig.send(linkFrame(id, std::move(bytes), fd));
    }
}

// Plays the operations of `input` against the rig's ECUs, then lets the
// pending answers run out. `fd`: the vehicle's link is CAN FD.
inline void playTraffic(VehicleRig& rig, ByteReader& input, bool fd) {
    static constexpr size_t fdLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    std::vector<uint32_t> ids{0x7DF};
    for (const auto& participant : rig.runtime.participants) {
        for (uint32_t id : participant->arbitrationIds()) {
            if (id < (1u << 29) && ids.size() < 32) ids.push_back(id);
        }
    }
    size_t operations = 0;
    while (!input.done() && ++operations <= 4096) {
        const uint8_t op = input.byte();
        const uint32_t id = ids[(op & 0x1F) % ids.size()];
        switch (op >> 5) {
        case 0:
            rig.send(CANFrame::classic(id, input.bytes(input.byte() % 9)));
            break;
        case 1:
            rig.send(CANFrame::fd(id, input.bytes(fdLengths[input.byte() % 16])));
            break;
        case 2:
            sendMessage(rig, id, fd, input.bytes(input.byte()));
            break;
        case 3: {
            const size_t high = input.byte();
            sendMessage(rig, id, fd, input.bytes(((high << 8) | input.byte()) % 4096));
            break;
        }
        case 4: {
            const uint32_t step = input.byte();
            rig.advance(step == 255 ? 600.0 : static_cast<double>(step * step) / 8000.0);
            break;
        }
        case 5: {
            std::vector<uint8_t> frame{0x30, input.byte(), input.byte()};
            if (const std::optional<uint8_t> address = rig.requestAddressByte(id)) {
                frame.insert(frame.begin(), *address);
            }
            rig.send(linkFrame(id, std::move(frame), fd));
            break;
        }
        case 6: {
            const uint32_t high = input.byte();
            const uint32_t anyId = ((high << 8) | input.byte()) & 0x7FF;
            rig.send(CANFrame::classic(anyId, input.bytes(input.byte() % 9)));
            break;
        }
        default:
            rig.advance(static_cast<double>(input.byte()) / 1e6);
            break;
        }
    }
    rig.drain();
}

}  // namespace karv::fuzz
