#pragma once

// Deterministic candump -L traffic of a workshop session on a busy bus, for the
// import benchmarks: periodic broadcast frames (11- and 29-bit) between
// diagnostic conversations of several ECUs: UDS reads with multi-frame answers
// and flow control, KWP2000 identification, a 29-bit UDS ECU, tester present,
// and OBD-II requests on 0x7DF answered by two ECUs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <algorithm>
#include <vector>

namespace karv::bench {

class CandumpTraffic {
public:
    explicit CandumpTraffic(uint64_t seed = 0x4B415256ull) : state_(seed) {}

    // Appends exactly `frames` lines to `out`, continuing where the last call
    // stopped (a conversation cut by the count goes on in the next call).
    void append(std::string& out, size_t frames) {
        size_t written = 0;
        while (written < frames) {
            if (queue_.empty()) plan();
            out += queue_[next_];
            ++next_;
            ++written;
            if (next_ == queue_.size()) {
                queue_.clear();
                next_ = 0;
            }
        }
    }

    static std::string log(size_t frames) {
        CandumpTraffic traffic;
        std::string out;
        out.reserve(frames * 44);
        traffic.append(out, frames);
        return out;
    }

private:
    uint64_t random() {
        // xorshift64*: cheap and the same on every platform.
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Dull;
    }

    void emit(uint32_t id, bool extended, const std::vector<uint8_t>& data) {
        // Frames 0.2 to 1.2 ms apart, as on a loaded 500 kbit/s bus.
        micros_ += 200 + random() % 1000;
        char line[96];
        int n = std::snprintf(line, sizeof line, "(%llu.%06llu) can0 ",
                              static_cast<unsigned long long>(micros_ / 1000000),
                              static_cast<unsigned long long>(micros_ % 1000000));
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), extended ? "%08X#" : "%03X#", id);
        static constexpr char digits[] = "0123456789ABCDEF";
        for (uint8_t b : data) {
            line[n++] = digits[b >> 4];
            line[n++] = digits[b & 0x0F];
        }
        line[n++] = '\n';
        queue_.emplace_back(line, static_cast<size_t>(n));
    }

    // ISO-TP, normal addressing, padded to 8 bytes; the receiver answers a
    // first frame with flow control on `flowId`.
    void isotp(uint32_t id, bool extended, uint32_t flowId, const std::vector<uint8_t>& payload) {
        if (payload.size() <= 7) {
            std::vector<uint8_t> data(8, 0xAA);
            data[0] = static_cast<uint8_t>(payload.size());
            for (size_t i = 0; i < payload.size(); ++i) data[1 + i] = payload[i];
            emit(id, extended, data);
            return;
        }
        std::vector<uint8_t> first(8);
        first[0] = static_cast<uint8_t>(0x10 | (payload.size() >> 8));
        first[1] = static_cast<uint8_t>(payload.size() & 0xFF);
        std::copy(payload.begin(), payload.begin() + 6, first.begin() + 2);
        emit(id, extended, first);
        emit(flowId, extended, {0x30, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA});
        size_t offset = 6;
        uint8_t sequence = 1;
        while (offset < payload.size()) {
            std::vector<uint8_t> data(8, 0xAA);
            data[0] = static_cast<uint8_t>(0x20 | sequence);
            for (size_t i = 0; i < 7 && offset < payload.size(); ++i) data[1 + i] = payload[offset++];
            emit(id, extended, data);
            sequence = static_cast<uint8_t>((sequence + 1) & 0x0F);
        }
    }

    void broadcast() {
        const uint8_t tick = static_cast<uint8_t>(round_);
        const uint8_t r = static_cast<uint8_t>(random());
        emit(0x0C9, false, {tick, 0x10, r, 0x00, 0x27, 0x10, 0x00, 0x00});
        emit(0x1A0, false, {0x04, r, tick, 0x5A, 0x00, 0x00, 0x01, 0x00});
        emit(0x0CF00400, true, {0xF0, 0x7D, r, 0x20, 0x4E, 0x00, 0xF0, tick});
        if (round_ % 4 == 0) emit(0x3E9, false, {0x00, 0x00, tick, 0x00});
        if (round_ % 8 == 0) emit(0x18FEF100, true, {0xFF, r, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF});
    }

    static std::vector<uint8_t> text(std::vector<uint8_t> head, const std::string& s) {
        head.insert(head.end(), s.begin(), s.end());
        return head;
    }

    void plan() {
        ++round_;
        broadcast();
        const uint8_t live = static_cast<uint8_t>(random());
        switch (round_ % 8) {
            case 0:  // UDS engine: VIN, multi-frame with flow control
                isotp(0x7E0, false, 0x7E8, {0x22, 0xF1, 0x90});
                isotp(0x7E8, false, 0x7E0, text({0x62, 0xF1, 0x90}, "WKVZZZ1KZPW123456"));
                break;
            case 1:  // UDS engine: a live value, single frames
                isotp(0x7E0, false, 0x7E8, {0x22, 0xF4, 0x0C});
                isotp(0x7E8, false, 0x7E0, {0x62, 0xF4, 0x0C, 0x1A, live});
                break;
            case 2:  // KWP2000 transmission: identification, multi-frame
                isotp(0x7E1, false, 0x7E9, {0x1A, 0x87});
                isotp(0x7E9, false, 0x7E1, text({0x5A, 0x87}, "KV0300042D  0513"));
                break;
            case 3:  // KWP2000 transmission: local identifier
                isotp(0x7E1, false, 0x7E9, {0x21, 0x01});
                isotp(0x7E9, false, 0x7E1, {0x61, 0x01, 0x04, 0x03, live, 0x07, 0xD0});
                break;
            case 4:  // OBD-II on the functional identifier, two ECUs answer
                isotp(0x7DF, false, 0x7E8, {0x01, 0x0C});
                isotp(0x7E8, false, 0x7E0, {0x41, 0x0C, 0x0B, live});
                isotp(0x7E9, false, 0x7E1, {0x41, 0x0C, 0x0B, static_cast<uint8_t>(live + 1)});
                break;
            case 5:  // 29-bit UDS body controller: serial number, multi-frame
                isotp(0x18DA40F1, true, 0x18DAF140, {0x22, 0xF1, 0x8C});
                isotp(0x18DAF140, true, 0x18DA40F1, text({0x62, 0xF1, 0x8C}, "BC2406001234567"));
                break;
            case 6:  // 29-bit UDS body controller: fault memory
                isotp(0x18DA40F1, true, 0x18DAF140, {0x19, 0x02, 0xFF});
                isotp(0x18DAF140, true, 0x18DA40F1,
                      {0x59, 0x02, 0xFF, 0x01, 0x23, 0x45, 0x2F, 0x0C, 0x30, 0x00, 0x08});
                break;
            default:  // tester present to both UDS ECUs
                isotp(0x7E0, false, 0x7E8, {0x3E, 0x00});
                isotp(0x7E8, false, 0x7E0, {0x7E, 0x00});
                isotp(0x18DA40F1, true, 0x18DAF140, {0x3E, 0x00});
                isotp(0x18DAF140, true, 0x18DA40F1, {0x7E, 0x00});
                break;
        }
    }

    uint64_t state_;
    uint64_t micros_ = 1700000000ull * 1000000ull;
    uint64_t round_ = 0;
    std::vector<std::string> queue_;
    size_t next_ = 0;
};

}  // namespace karv::bench
