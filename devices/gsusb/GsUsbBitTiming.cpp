/*
 * Computes a CAN bit timing (prescaler plus segment lengths in time quanta) for a requested
 * bitrate within an adapter's reported timing constants, and builds clamped data-phase constants
 * for adapters that report none. calculateBitTiming walks every total segment length from the
 * largest allowed down to the smallest and derives a prescaler for each. It keeps a candidate
 * whose bitrate error is no worse than the best so far and asks splitTseg to divide its length
 * into tseg1 and tseg2, with the sample point at or just below a target. The winning split is then
 * cut into propagation and phase segments.
 */
#include <algorithm>
#include <limits>

#include "devices/gsusb/GsUsbDevice.h"

namespace karv::desktop {
namespace {

// Outcome of one split attempt; error is the distance below the target sample point in per mille,
// and stays at the maximum when the split samples too late, so such a split never wins a
// comparison.
struct Split {
    uint32_t tseg1 = 0;
    uint32_t tseg2 = 0;
    uint32_t error = std::numeric_limits<uint32_t>::max();
    bool valid = false;
};

// Splits tseg so that the sample point comes closest to sp (per mille) from below.
Split splitTseg(const GsUsbDevice::BtConst& c, uint32_t tseg, uint32_t sp, uint32_t t2min) {
    // n counts quanta per bit including the one sync quantum. Example: tseg 15, sp 875 gives n 16,
    // base 14 and tseg2 candidates 2 and 1.
    const uint32_t n = tseg + 1;
    const uint32_t base = n * sp / 1000;
    uint32_t candidates[2] = {0, 0};
    // When tseg is below base, both candidates stay 0 and the clamp below raises them to t2min.
    if (tseg >= base) {
        candidates[0] = n - base;
        candidates[1] = n - base - 1;
    }
    Split best[2];
    for (int i = 0; i < 2; ++i) {
        // The upper bound uses max so the clamp keeps its low end no higher than its high end even
        // when tseg2Max is below t2min.
        uint32_t tseg2 = std::clamp(candidates[i], t2min, std::max(t2min, c.tseg2Max));
        uint32_t tseg1 = tseg >= tseg2 ? tseg - tseg2 : 0;
        // When tseg1 would exceed its maximum, the excess moves into tseg2, which moves the sample
        // point earlier.
        if (tseg1 > c.tseg1Max) {
            tseg1 = c.tseg1Max;
            tseg2 = tseg - c.tseg1Max;
        }
        // Sample point per mille is the quanta before tseg2 over n. Example: n 16, tseg2 2 gives
        // 14*1000/16 = 875, valid with error 0; tseg2 1 gives 937, invalid.
        const uint32_t samplePoint = (n - tseg2) * 1000 / n;
        best[i].tseg1 = tseg1;
        best[i].tseg2 = tseg2;
        best[i].valid = samplePoint <= sp;
        best[i].error = best[i].valid ? sp - samplePoint : std::numeric_limits<uint32_t>::max();
    }
    // The shorter tseg2 wins only when it still samples at or below sp and closer to it; otherwise
    // the first candidate is returned, valid or not.
    if (best[1].valid && (!best[0].valid || best[1].error < best[0].error)) return best[1];
    return best[0];
}

}  // namespace

std::optional<GsUsbDevice::BitTiming> GsUsbDevice::calculateBitTiming(const BtConst& c, uint32_t bitrate) {
    if (bitrate == 0 || c.fclkCan == 0) return std::nullopt;
    // Target sample point per mille: 875 up to 500 kbit/s, 800 up to 800 kbit/s, 750 above.
    const uint32_t sp = bitrate <= 500000 ? 875 : bitrate <= 800000 ? 800 : 750;
    const uint32_t inc = std::max<uint32_t>(c.brpInc, 1);
    // Requires at least 2 quanta of tseg2 whenever the controller allows more than one.
    const uint32_t t2min = c.tseg2Max > 1 ? std::max<uint32_t>(c.tseg2Min, 2) : c.tseg2Min;
    // t runs over twice the total tseg so that t/2 is the tseg and t%2 adds one to the prescaler,
    // trying each tseg with the truncated prescaler and with that plus one. Example: tseg1Max 16
    // and tseg2Max 8 give start 49 and a first tseg of 24.
    const int64_t start = 2 * (int64_t(c.tseg1Max) + c.tseg2Max) + 1;
    const int64_t end = 2 * (int64_t(c.tseg1Min) + c.tseg2Min);
    if (start < end) return std::nullopt;
    bool found = false;
    uint32_t bestError = std::numeric_limits<uint32_t>::max();
    uint32_t bestSpError = std::numeric_limits<uint32_t>::max();
    uint32_t bestBrp = 0;
    Split bestSplit;
    for (int64_t t = start; t >= end; --t) {
        const uint32_t tseg = static_cast<uint32_t>(t / 2);
        const uint32_t n = tseg + 1;
        const uint64_t nb = uint64_t(n) * bitrate;
        // Skips when n*bitrate truncates to zero in 32 bits, which would divide by zero next.
        if (static_cast<uint32_t>(nb) == 0) continue;
        // Prescaler rounded down to a multiple of inc. Example: fclkCan 48000000, bitrate 500000,
        // tseg 15 (n 16) gives 6 on even t and 7 on odd t.
        const uint32_t brp = ((c.fclkCan / static_cast<uint32_t>(nb)) + static_cast<uint32_t>(t % 2)) / inc * inc;
        if (brp < 1 || brp < c.brpMin || brp > c.brpMax) continue;
        // Continuing the example, 48000000/(6*16) = 500000, so the error is 0.
        const uint64_t actual = c.fclkCan / (uint64_t(brp) * n);
        const uint32_t error = static_cast<uint32_t>(actual > bitrate ? actual - bitrate : bitrate - actual);
        // A larger bitrate error is rejected before any split; an equal error may still replace
        // the best.
        if (error > bestError) continue;
        const Split split = splitTseg(c, tseg, sp, t2min);
        // A tseg without a valid sample point would program tseg1 = tseg2 = 0.
        if (!split.valid) continue;
        // Replaces on a smaller bitrate error, or on an equal one when the sample point is no
        // worse, so ties go to the later, shorter tseg.
        if (error < bestError || split.error <= bestSpError) {
            found = true;
            bestError = error;
            bestSpError = split.error;
            bestBrp = brp;
            bestSplit = split;
        }
    }
    if (!found) return std::nullopt;
    BitTiming timing;
    // tseg1 is halved between propagation and phase segment 1, the odd quantum going to phaseSeg1:
    // tseg1 13 gives 6 and 7.
    timing.propSeg = bestSplit.tseg1 / 2;
    timing.phaseSeg1 = bestSplit.tseg1 - timing.propSeg;
    timing.phaseSeg2 = bestSplit.tseg2;
    // sjw is capped by both sjwMax and tseg2, and is at least 1.
    timing.sjw = std::min(std::max<uint32_t>(c.sjwMax, 1), std::max<uint32_t>(bestSplit.tseg2, 1));
    timing.brp = bestBrp;
    return timing;
}

// Copies the nominal constants, keeping feature and fclkCan, then limits tseg1 to 1..32, tseg2 and
// sjw to 1..16 and brp to 1..32 with step 1, each maximum kept at least its minimum.
GsUsbDevice::BtConst GsUsbDevice::fdFallbackBtConst(const BtConst& c) {
    BtConst f = c;
    f.tseg1Min = std::clamp<uint32_t>(c.tseg1Min, 1, 32);
    f.tseg1Max = std::min<uint32_t>(std::max(c.tseg1Max, f.tseg1Min), 32);
    f.tseg2Min = std::clamp<uint32_t>(c.tseg2Min, 1, 16);
    f.tseg2Max = std::min<uint32_t>(std::max(c.tseg2Max, f.tseg2Min), 16);
    f.sjwMax = std::clamp<uint32_t>(c.sjwMax, 1, 16);
    f.brpMin = std::clamp<uint32_t>(c.brpMin, 1, 32);
    f.brpMax = std::min<uint32_t>(std::max(c.brpMax, f.brpMin), 32);
    f.brpInc = 1;
    return f;
}

}  // namespace karv::desktop
