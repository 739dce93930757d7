#include "model/ISOTPAnswerFrame.h"

#include <algorithm>
#include <array>
#include <span>

#include "model/ISOTPFD.h"

namespace karv {

CANFrame isotpAnswerFrame(uint32_t reply, std::optional<uint8_t> addressByte, bool fd, ISOTPFrame const& data) {
    std::array<uint8_t, ISOTPFrame::capacity + 1> bytes{};
    auto end = bytes.begin();
    if (addressByte) {
        *end++ = *addressByte;
    }
    end = std::copy(data.begin(), data.end(), end);
    size_t size = static_cast<size_t>(end - bytes.begin());
    if (!fd) {
        return CANFrame::classic(reply, std::span<uint8_t const>(bytes.data(), size));
    }
    // The FD sender sizes its frames for an address byte whenever extended
    // addressing is in use; without a reply address byte that length may not
    // be one CAN FD can carry, so fill to the next one instead of losing the frame.
    if (!isValidCANFDLength(size)) {
        size = nextValidFDFrameLength(size, false);
    }
    return CANFrame::fd(reply, std::span<uint8_t const>(bytes.data(), size));
}

}  // namespace karv
