/*
 * Builds HSFZ wire images. Message::frame lays out a general message with its two address bytes.
 * vehicleAnnouncement assembles the identification answer by hand, because that answer has no
 * source or target byte and its length field counts only the text. sanitizeHexString cleans the
 * address and MAC texts the announcement embeds, and falls back to fixed defaults when a text is
 * too short.
 */
#include "net/HSFZMessage.h"

#include <cctype>

#include "net/BigEndian.h"
#include "net/DoIPMessages.h"

namespace karv::hsfz {

namespace {

using bigendian::appendU32;

bool isAsciiAlnum(char c) {
    // isalnum may accept bytes above 0x7F under some locales, so the second test keeps only ASCII
    // letters and digits.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80;
}

}  // namespace

std::vector<uint8_t> Message::frame() const {
    std::vector<uint8_t> out;
    out.reserve(headerSize + 2 + payload.size());
    // The length counts the two address bytes plus the payload: a 3-byte payload gives length 5
    // and an 11-byte frame.
    appendU32(out, static_cast<uint32_t>(payload.size() + 2));
    out.push_back(static_cast<uint8_t>(controlWord >> 8));
    out.push_back(static_cast<uint8_t>(controlWord));
    out.push_back(source);
    out.push_back(target);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::string sanitizeHexString(std::string_view text, size_t length, std::string_view fallback) {
    if (length == 0) {
        return std::string(fallback);
    }
    // "0x12" means the hexadecimal value 12, not the characters 0 and X.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    std::string out;
    out.reserve(length);
    for (const char c : text) {
        if (!isAsciiAlnum(c)) {
            continue;
        }
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        // Returns at the first `length` accepted characters, so any further text is ignored:
        // ("0x1a2b", 2) gives "1A".
        if (out.size() == length) {
            return out;
        }
    }
    return std::string(fallback);
}

std::vector<uint8_t> vehicleAnnouncement(std::string_view vin, std::string_view diagnosticAddress,
                                         std::string_view mac) {
    std::string text = "DIAGADR";
    text += sanitizeHexString(diagnosticAddress, 2, "10");
    text += "BMWMAC";
    text += sanitizeHexString(mac, 12, "112233445566");
    text += "BMWVIN";
    text += doip::normalizeVin(vin);
    // The fixed parts take 33 characters, which leaves 17 for the VIN: a shorter VIN is padded
    // with '0' and a longer one is cut.
    text.resize(50, '0');

    std::vector<uint8_t> out;
    out.reserve(headerSize + text.size());
    appendU32(out, static_cast<uint32_t>(text.size()));
    out.push_back(static_cast<uint8_t>(controlVehicleIdentification >> 8));
    out.push_back(static_cast<uint8_t>(controlVehicleIdentification));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

}  // namespace karv::hsfz
