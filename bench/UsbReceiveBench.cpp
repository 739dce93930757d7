// Receive parsing of the USB CAN drivers: recorded bulk-IN streams fed
// through each driver's read-pump callback on the scripted USB device, then
// drained with receive. The figure to beat is the fastest a CAN bus delivers,
// about 20 000 frames/s. The counter "writes_per_frame" checks that the send
// path stays one bulk write per frame.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

#include "devices/UsbTestSupport.h"
#include "devices/gsusb/GsUsbDevice.h"
#include "devices/peak/PeakUsbFdDevice.h"
#include "devices/toucan/TouCANDevice.h"

using karv::CANFrame;
using karv::desktop::CanOpenOptions;
using karv::testing::le32s;
using karv::testing::ScriptedUsb;
using karv::testing::UsbScript;

namespace {

using Callback = std::function<void(const uint8_t*, size_t)>;

Callback pumpCallback(UsbScript& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.callback;
}

// Feeds the stream cut into transfers, then takes every frame; gives the frame count.
size_t feedAndDrain(karv::desktop::ICanDevice& device, const Callback& pump, const std::vector<uint8_t>& stream,
                    size_t transfer) {
    for (size_t off = 0; off < stream.size(); off += transfer) {
        pump(stream.data() + off, std::min(transfer, stream.size() - off));
    }
    size_t frames = 0;
    while (device.receive(std::chrono::milliseconds(0))) ++frames;
    return frames;
}

void countWrites(benchmark::State& state, karv::desktop::ICanDevice& device, UsbScript& s, const CANFrame& frame) {
    s.clearLogs();
    for (int i = 0; i < 100; ++i) device.send(frame);
    state.counters["writes_per_frame"] = static_cast<double>(s.bulkLog().size()) / 100.0;
}

karv::desktop::UsbDeviceInfo attached(uint16_t vid, uint16_t pid, uint32_t address) {
    return {vid, pid, 0x01100000, address, "BENCH"};
}

// TouCAN: 18-byte records in 64-byte transfers (32 records = 9 transfers).
void BM_TouCANReceiveParsing(benchmark::State& state) {
    ScriptedUsb usb;
    UsbScript& s = *usb.script;
    s.devices = {attached(0x16D0, 0x0EAC, 4)};
    karv::desktop::TouCANDevice device;
    device.open("toucan", CanOpenOptions{});
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < 32; ++i) {
        const uint8_t r[18] = {static_cast<uint8_t>(i & 1), 0, 0, 0x07, 0xE8, 8, 1, 2, 3, 4, 5, 6, 7,
                               static_cast<uint8_t>(i), 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        stream.insert(stream.end(), r, r + 18);
    }
    const Callback pump = pumpCallback(s);
    size_t frames = 0;
    for (auto _ : state) frames += feedAndDrain(device, pump, stream, 64);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    countWrites(state, device, s, CANFrame::classic(0x7E0, {2, 0x10, 3}));
}
BENCHMARK(BM_TouCANReceiveParsing)->Unit(benchmark::kMicrosecond);

// GS-USB: 80-byte CAN FD records with hardware time stamps, one per transfer.
void BM_GsUsbReceiveParsing(benchmark::State& state) {
    ScriptedUsb usb;
    UsbScript& s = *usb.script;
    s.devices = {attached(0x1D50, 0x606F, 7)};
    // Hardware time stamps and CAN FD, 48 MHz clock.
    s.answer(4, le32s({(1u << 4) | (1u << 8), 48000000, 1, 16, 1, 8, 4, 1, 1024, 1}));
    karv::desktop::GsUsbDevice device;
    CanOpenOptions options;
    options.fd = true;
    device.open("gs_usb:1d50:606f:7", options);
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < 32; ++i) {
        std::vector<uint8_t> r = le32s({0xFFFFFFFF, 0x100 + i});
        r.insert(r.end(), {15, 0, 2, 0});
        for (int b = 0; b < 64; ++b) r.push_back(static_cast<uint8_t>(b + i));
        const auto stamp = le32s({1000 * i});
        r.insert(r.end(), stamp.begin(), stamp.end());
        stream.insert(stream.end(), r.begin(), r.end());
    }
    const Callback pump = pumpCallback(s);
    size_t frames = 0;
    for (auto _ : state) frames += feedAndDrain(device, pump, stream, 80);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    countWrites(state, device, s, CANFrame::fd(0x7E0, std::vector<uint8_t>(64, 0x55)));
}
BENCHMARK(BM_GsUsbReceiveParsing)->Unit(benchmark::kMicrosecond);

// PEAK: 2048-byte transfers of mixed records: classic frames (36 bytes), CAN FD
// frames of 64 bytes (92 bytes), both with 64-bit time stamps; 32 frames each.
void BM_PeakReceiveParsing(benchmark::State& state) {
    ScriptedUsb usb;
    UsbScript& s = *usb.script;
    s.devices = {attached(0x0C72, 0x0012, 3)};
    s.packetSizes = {{0x01, 512}, {0x02, 512}, {0x81, 512}, {0x82, 512}};  // a high-speed adapter
    karv::desktop::PeakUsbFdDevice device;
    CanOpenOptions options;
    options.fd = true;
    device.open("peak_usb_fd:12:0:3:0", options);
    const auto record = [](uint32_t id, size_t length, bool fd, uint32_t time) {
        const size_t size = 28 + length;
        std::vector<uint8_t> r(size, 0);
        r[0] = static_cast<uint8_t>(size);
        r[2] = 0x01;
        const auto low = le32s({time, 1});  // 64-bit time: high word 1
        std::copy(low.begin(), low.end(), r.begin() + 4);
        r[20] = static_cast<uint8_t>((fd ? 15 : length) << 4);
        r[22] = fd ? 0x10 : 0;
        const auto ident = le32s({id});
        std::copy(ident.begin(), ident.end(), r.begin() + 24);
        for (size_t b = 0; b < length; ++b) r[28 + b] = static_cast<uint8_t>(b);
        return r;
    };
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < 16; ++i) {
        const auto classic = record(0x100 + i, 8, false, 2 * i);
        const auto fd = record(0x200 + i, 64, true, 2 * i + 1);
        stream.insert(stream.end(), classic.begin(), classic.end());
        stream.insert(stream.end(), fd.begin(), fd.end());
    }
    const Callback pump = pumpCallback(s);
    size_t frames = 0;
    for (auto _ : state) frames += feedAndDrain(device, pump, stream, 2048);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    countWrites(state, device, s, CANFrame::fd(0x7E0, std::vector<uint8_t>(64, 0x55)));
}
BENCHMARK(BM_PeakReceiveParsing)->Unit(benchmark::kMicrosecond);

}  // namespace
