// The floor for the ISO-TP round trip in ISOTPBench.cpp: the same exchange
// of the largest classic message (4095 bytes, flow control every 32 frames,
// frames of exactly 8 bytes filled with 0x00, sequence and length checks) as
// a minimal sender and receiver with fixed-size frames and buffers, which
// allocate nothing. The project's classes are measured against its rate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kFrameLength = 8;
constexpr size_t kMessageLength = 4095;
// The frame arrays in the benchmark hold exactly this many frames, so one block always fits in one
// array.
constexpr uint8_t kBlockSize = 32;

// The receiver rejects any frame whose length is not exactly 8.
struct LeanFrame {
    std::array<uint8_t, kFrameLength> bytes{};
    uint8_t length = 0;
};

class LeanSender {
public:
    // The first frame stores the 12-bit length in the low nibble of byte 0 and in byte 1, so 4095
    // (0xFFF) gives 0x1F, 0xFF. The first six message bytes follow. Only the pointer is stored, so
    // the message must stay alive until the last block call.
    LeanFrame start(const uint8_t* message, size_t size) {
        message_ = message;
        size_ = size;
        LeanFrame frame;
        frame.bytes[0] = static_cast<uint8_t>(0x10 | ((size >> 8) & 0x0F));
        frame.bytes[1] = static_cast<uint8_t>(size & 0xFF);
        std::memcpy(frame.bytes.data() + 2, message, kFrameLength - 2);
        frame.length = kFrameLength;
        offset_ = kFrameLength - 2;
        sequence_ = 1;
        return frame;
    }

    // Writes the next block (blockSize 0: all) into `out`; returns its frame count.
    size_t block(uint8_t blockSize, LeanFrame* out, size_t room) {
        size_t count = 0;
        while (offset_ < size_ && count < room && (blockSize == 0 || count < blockSize)) {
            LeanFrame& frame = out[count++];
            // Zeroing the frame first pads the last, shorter frame with 0x00.
            frame.bytes.fill(0x00);
            frame.bytes[0] = static_cast<uint8_t>(0x20 | sequence_);
            // After the 6 bytes of the first frame, 4089 bytes remain: 584 frames of 7 bytes and
            // one final frame carrying 1 byte.
            const size_t take = std::min(size_ - offset_, kFrameLength - 1);
            std::memcpy(frame.bytes.data() + 1, message_ + offset_, take);
            frame.length = kFrameLength;
            offset_ += take;
            // The sequence counts 1 to 15, then wraps to 0 and keeps counting; the receiver
            // expects the same order.
            sequence_ = static_cast<uint8_t>((sequence_ + 1) & 0x0F);
        }
        return count;
    }

private:
    const uint8_t* message_ = nullptr;
    size_t size_ = 0;
    size_t offset_ = 0;
    uint8_t sequence_ = 1;
};

class LeanReceiver {
public:
    enum class Outcome { Nothing, FlowControl, Complete };

    Outcome handle(const LeanFrame& frame, LeanFrame& flowControl) {
        // Any rejected frame also ends a reassembly in progress.
        if (frame.length != kFrameLength) {
            receiving_ = false;
            return Outcome::Nothing;
        }
        const uint8_t pci = frame.bytes[0];
        if ((pci >> 4) == 0x1) {
            total_ = (static_cast<size_t>(pci & 0x0F) << 8) | frame.bytes[1];
            // A length of 7 or less would fit in a single frame, so a first frame announcing it is
            // refused.
            if (total_ <= kFrameLength - 1) {
                receiving_ = false;
                return Outcome::Nothing;
            }
            std::memcpy(buffer_.data(), frame.bytes.data() + 2, kFrameLength - 2);
            size_ = kFrameLength - 2;
            expected_ = 1;
            blockLeft_ = kBlockSize;
            receiving_ = true;
            makeFlowControl(flowControl);
            return Outcome::FlowControl;
        }
        // A frame that is not a consecutive frame, that arrives with no reassembly running, or
        // that carries the wrong sequence number ends the reassembly.
        if ((pci >> 4) != 0x2 || !receiving_ || (pci & 0x0F) != expected_) {
            receiving_ = false;
            return Outcome::Nothing;
        }
        // Capping at the bytes still missing keeps the padding of the last frame out of the
        // buffer.
        const size_t take = std::min(total_ - size_, kFrameLength - 1);
        std::memcpy(buffer_.data() + size_, frame.bytes.data() + 1, take);
        size_ += take;
        expected_ = static_cast<uint8_t>((expected_ + 1) & 0x0F);
        // Completion is tested before the block count, so the final frame never also asks for flow
        // control.
        if (size_ == total_) {
            receiving_ = false;
            return Outcome::Complete;
        }
        // With 585 consecutive frames, flow control follows the first frame and then every 32nd
        // frame (32, 64, … 576): 19 blocks in all, the last holding 9 frames.
        if (--blockLeft_ == 0) {
            blockLeft_ = kBlockSize;
            makeFlowControl(flowControl);
            return Outcome::FlowControl;
        }
        return Outcome::Nothing;
    }

    const uint8_t* message() const { return buffer_.data(); }
    size_t size() const { return size_; }

private:
    // Byte 1 is the block size the sender reads back; byte 2 is left at zero.
    static void makeFlowControl(LeanFrame& frame) {
        frame.bytes.fill(0x00);
        frame.bytes[0] = 0x30;
        frame.bytes[1] = kBlockSize;
        frame.bytes[2] = 0x00;
        frame.length = kFrameLength;
    }

    std::array<uint8_t, kMessageLength> buffer_{};
    size_t size_ = 0;
    size_t total_ = 0;
    uint8_t expected_ = 1;
    uint8_t blockLeft_ = 0;
    bool receiving_ = false;
};

void BM_ISOTPLeanRoundTrip4095(benchmark::State& state) {
    std::array<uint8_t, kMessageLength> message{};
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<uint8_t>(i);
    }
    LeanSender sender;
    LeanReceiver receiver;
    // Frames are read from one array while the sender writes the next block into the other, and
    // the two are swapped after each round.
    std::array<LeanFrame, kBlockSize> first{};
    std::array<LeanFrame, kBlockSize> second{};
    for (auto _ : state) {
        LeanFrame* current = first.data();
        LeanFrame* next = second.data();
        current[0] = sender.start(message.data(), message.size());
        size_t count = 1;
        bool complete = false;
        while (count > 0 && !complete) {
            size_t nextCount = 0;
            for (size_t i = 0; i < count && !complete; ++i) {
                LeanFrame flowControl;
                switch (receiver.handle(current[i], flowControl)) {
                case LeanReceiver::Outcome::Complete:
                    complete = receiver.size() == message.size();
                    benchmark::DoNotOptimize(receiver.message());
                    break;
                case LeanReceiver::Outcome::FlowControl:
                    if (flowControl.length >= 3 && flowControl.bytes[0] == 0x30) {
                        // Blocks accumulate after one another in `next`. The remaining room keeps
                        // the writes within the 32-frame array.
                        nextCount += sender.block(flowControl.bytes[1], next + nextCount, kBlockSize - nextCount);
                    }
                    break;
                case LeanReceiver::Outcome::Nothing:
                    break;
                }
            }
            std::swap(current, next);
            count = nextCount;
        }
        if (!complete) {
            state.SkipWithError("message was not reassembled");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

}  // namespace

BENCHMARK(BM_ISOTPLeanRoundTrip4095);
