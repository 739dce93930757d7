// Identifier entries of the exported vehicle and the names they carry: the
// maker groups' own data identifiers and the KWP2000 identification options.

#include <algorithm>
#include <span>

#include "karv/analysis/AnalysisText.h"
#include "karv/analysis/VehicleAnalysis.h"
#include "model/kwp/KWPSession.h"

namespace karv::analysis {

namespace {

// Pairs a 16-bit data identifier with its display name. lookUp scans rows in order and returns the
// first match.
struct NameRow {
    uint16_t identifier;
    const char* name;
};

// The names used for Vendor::Bmw. The rows are not sorted by identifier, so a lookup may visit
// every row.
constexpr NameRow kBmwNames[] = {
    {0xF100, "Active Session State"},
    {0xF101, "BMW SVK"},
    {0xF102, "SVK System Supplier"},
    {0xF103, "SVK Factory"},
    {0xF141, "SVK SmAcs Current"},
    {0xF142, "SVK SmAcs Master"},
    {0xF150, "SGBD Index"},
    {0x100A, "Energy Mode"},
    {0x100E, "Extended Mode"},
    {0x2500, "Programming Reference Backup"},
    {0x2501, "Memory Segmentation Table"},
    {0x2502, "Programming Counter"},
    {0x2503, "Programming Counter Max"},
    {0x2504, "Flash Timing Parameter"},
    {0x2505, "Maximum Block Length"},
    {0x2506, "Read Memory Address"},
    {0x2507, "ECU Supports Delete SWE"},
    {0x2508, "Gateway Routing Status"},
    {0x2541, "Status Calibration CVN"},
    {0x25A0, "MP FTP"},
    {0x403C, "Status Calibration CVN EA"},
    {0x4098, "CUBAS Bootctrl Version"},
    {0x8008, "SVK Reference"},
    {0x8018, "Status Programming Protection"},
};

// The names used for Vendor::Vag, searched the same linear way as the other vendor's table.
constexpr NameRow kVagNames[] = {
    {0x0174, "SFD Protection Status"},
    {0x539B, "SFD Firewall Status"},
    {0x295A, "Vehicle Mileage"},
    {0xEF90, "Secure Hardware Extension Status"},
    {0x0600, "VW Coding Value"},
    {0xF806, "Calibration Verification Numbers"},
    {0x02DE, "Hardware Security Module Status"},
    {0x02DF, "Life Cycle Data"},
    {0x0405, "State of Flash Memory"},
    {0x0407, "VW Logical Software Block Counter of Programming Attempts"},
    {0x0408, "VW Logical Software Block Counter of Successful Programming Attempts"},
    {0x0409, "VW Data Counter of Programming Attempts"},
    {0x040A, "VW Data Counter of Successful Programming Attempts"},
    {0x040F, "VW Logical Software Block Lock Value"},
    {0x0410, "Bootloader TP Blocksize"},
    {0x0601, "VW Tester Coding Information"},
    {0x0606, "Identified Slave Systems"},
    {0x0760, "VW LIN Identification Table"},
    {0x2A2F, "Busmaster Identification"},
    {0x2A30, "Subsystem Identification"},
    {0x2A45, "Supported Systems Diag Class"},
    {0xF15B, "Fingerprint and Programming Date of Logical Software Blocks"},
    {0xF179, "ECU Supplier Number"},
    {0xF17B, "VW Coding Date"},
    {0xF17C, "VW FAZIT Identification String"},
    {0xF17D, "ECU Production Test System Number"},
    {0xF17E, "ECU Production Change Number"},
    {0xF17F, "VW Supplier Number"},
    {0xF181, "VW Standard Application Software Identification"},
    {0xF182, "VW Application Data Identification"},
    {0xF187, "VW Spare Part Number"},
    {0xF189, "VW Application Software Version Number"},
    {0xF191, "VW ECU Hardware Number"},
    {0xF197, "VW System Name or Engine Type"},
    {0xF19A, "VW Calibration Repair Shop Code or Serial Number"},
    {0xF19B, "VW Calibration Date"},
    {0xF19E, "ASAM ODX File Identifier"},
    {0xF1A0, "VW Data Set Number or ECU Data Container Number"},
    {0xF1A1, "VW Data Set Version Number"},
    {0xF1A2, "ASAM ODX File Version"},
    {0xF1A3, "VW ECU Hardware Version Number"},
    {0xF1A4, "Vehicle Equipment Code and PR Number Combination"},
    {0xF1A5, "VW Coding Repair Shop Code or Serial Number"},
    {0xF1A8, "VW Data Set Repair Shop Code or Serial Number"},
    {0xF1A9, "VW Data Set Programming Date"},
    {0xF1AA, "VW Workshop System Name"},
    {0xF1AB, "VW Logical Software Block Version"},
    {0xF1AC, "VW EOL Configuration"},
    {0xF1AD, "Engine Code Letters"},
    {0xF1AE, "Number of Logins"},
    {0xF1AF, "AUTOSAR Standard Application Software Identification"},
    {0xF1B0, "VW Clear Diagnostic Information Date Functional"},
    {0xF1B8, "VW System Firmware Versions"},
    {0xF1D5, "FDS Project Data"},
    {0xF1DF, "ECU Programming Information"},
    {0xF1E0, "ECU Data Programming Information"},
    {0xF1F0, "ECU R"},
    {0xF1F1, "ECU ST"},
    {0xF1F4, "Bootloader Identification"},
};

// Pairs a one-byte KWP2000 identification option, the second byte of the request, with its name.
struct OptionName {
    uint8_t option;
    const char* name;
};

constexpr OptionName kKwpIdentificationNames[] = {
    {0x80, "ECU identification data table"},
    {0x87, "Vehicle manufacturer spare part number"},
    {0x88, "Vehicle manufacturer ECU software number"},
    {0x89, "Vehicle manufacturer ECU software version number"},
    {0x8A, "System supplier"},
    {0x8B, "ECU manufacturing date"},
    {0x8C, "ECU serial number"},
    {0x90, "VIN"},
    {0x91, "Vehicle manufacturer ECU hardware number"},
    {0x92, "System supplier ECU hardware number"},
    {0x93, "System supplier ECU hardware version number"},
    {0x94, "System supplier ECU software number"},
    {0x95, "System supplier ECU software version number"},
    {0x96, "Exhaust regulation or type approval number"},
    {0x97, "System name or engine type"},
    {0x98, "Repair shop code or tester serial number"},
    {0x99, "Programming date"},
};

// The scaling slice type for which kwpEcuIdentifier shows the data as text; every slice must have
// this type.
constexpr uint64_t kAsciiScaling = 6;

// Returns nullptr when the identifier is absent, so callers must test the result before using it.
const char* lookUp(std::span<const NameRow> table, uint16_t identifier) {
    for (const NameRow& row : table) {
        if (row.identifier == identifier) return row.name;
    }
    return nullptr;
}

}  // namespace

// Vendors without a table always yield nullptr.
const char* vendorIdentifierName(Vendor vendor, uint16_t identifier) {
    switch (vendor) {
        case Vendor::Bmw: return lookUp(kBmwNames, identifier);
        case Vendor::Vag: return lookUp(kVagNames, identifier);
        default: return nullptr;
    }
}

// A linear scan that returns nullptr for an unlisted option.
const char* kwpIdentificationName(uint8_t option) {
    for (const OptionName& row : kKwpIdentificationNames) {
        if (row.option == option) return row.name;
    }
    return nullptr;
}

// Builds the generic JSON entry for one read: the identifier taken from the request, a default
// name, type "unspecified", and the response bytes after the echoed request length. When decoding
// succeeds it adds the decoded SVK texts as "comment".
nlohmann::json identifier(const std::vector<uint8_t>& request, const std::vector<uint8_t>& response, bool decodeSvk) {
    // Callers pass read requests of 2 or 3 bytes (the allow-list admits no other).
    const bool wide = request.size() == 3;
    // A 3-byte request yields a big-endian 16-bit id, shown with 4 digits; for example, 22 F1 90
    // gives 0xF190. A 2-byte request uses its second byte with 2 digits, and a shorter request
    // yields 0.
    const uint32_t id = wide ? (static_cast<uint32_t>(request[1]) << 8) | request[2] : (request.size() > 1 ? request[1] : 0);
    nlohmann::json entry = {{"id", hex(id, wide ? 4 : 2)},
                            {"name", "Identifier " + hex(id, 2)},
                            {"type", "unspecified"},
                            {"bytes", VehicleAnalysis::bytes(response, request.size())}};
    // Only this exact 3-byte request counts as the SVK read and gets renamed.
    const bool isSvk = request == std::vector<uint8_t>{0x22, 0xF1, 0x01};
    // With decodeSvk set, any 3-byte request is tried; without it, only the SVK request is. The
    // three-byte minimum keeps subspan(3) within the response, and exactly 3 bytes leaves an empty
    // span.
    const bool tried = decodeSvk ? (wide && response.size() >= 3) : (isSvk && response.size() >= 3);
    if (!tried) return entry;
    const auto texts = decodeBmwSvk(std::span<const uint8_t>(response).subspan(3));
    // When decoding fails or finds no text, the plain entry is returned with its name unchanged.
    if (!texts || texts->empty()) return entry;
    // Other 3-byte reads that decode keep their generic name and only gain the comment.
    if (isSvk) entry["name"] = "BMW SVK";
    std::string comment;
    // Joins the texts with ", "; for example, "A" and "B" become "A, B".
    for (const std::string& text : *texts) {
        if (!comment.empty()) comment += ", ";
        comment += text;
    }
    entry["comment"] = comment;
    return entry;
}

// Goes through identifier() with decodeSvk false, so SVK decoding happens only for the exact SVK
// request. The name then comes from the KWP option when that option is listed.
nlohmann::json kwpEcuIdentifier(const std::vector<uint8_t>& request, const std::vector<uint8_t>& response,
                                const std::optional<std::vector<uint8_t>>& scaling) {
    nlohmann::json entry = identifier(request, response, false);
    if (request.size() > 1) {
        if (const char* name = kwpIdentificationName(request[1])) entry["name"] = name;
    }
    // Without scaling bytes the entry keeps type "unspecified".
    if (!scaling || scaling->empty()) return entry;
    // The data is the response after the echoed request length. std::min makes a response shorter
    // than its request give empty data instead of an invalid start.
    const std::vector<uint8_t> data(response.begin() + static_cast<std::ptrdiff_t>(std::min(request.size(), response.size())),
                                    response.end());
    const auto slices = kwpScalingSlices(*scaling);
    // Text needs at least one slice, every slice of the ASCII type, and every data byte printable,
    // from 0x20 to 0x7E. Empty data passes the byte test and gives an empty "content".
    const bool ascii = !slices.empty() &&
                       std::all_of(slices.begin(), slices.end(),
                                   [](const KwpScalingSlice& slice) { return slice.type == kAsciiScaling; }) &&
                       std::all_of(data.begin(), data.end(), [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
    if (ascii) {
        entry["type"] = "ascii";
        entry["content"] = std::string(data.begin(), data.end());
        // A text entry carries "content" in place of "bytes"; a hex entry keeps "bytes".
        entry.erase("bytes");
    } else {
        entry["type"] = "hex";
    }
    return entry;
}

}  // namespace karv::analysis
