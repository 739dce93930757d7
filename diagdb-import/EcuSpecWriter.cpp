/*
 * Turns one resolved ECU variant into a JSON ECU specification and writes it to a file.
 * buildEcuSpec sorts each service by its first request byte into identifiers for 0x22 and 0x2E,
 * routines for 0x31 or security levels for 0x27. It skips 0x19 and makes everything else a custom
 * request/response pair, then wraps the result with the arbitration IDs, VIN and fixed timing
 * values. Every response data field is zero bytes, sized as the response length minus its constant
 * prefix. exportVariant names the file after the ECU, then either creates it exclusively or, when
 * overwriting, writes a temporary file beside it and renames that over the target.
 */
#include "diagdb-import/EcuSpecWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

namespace karv::odx {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A DID found in this table takes its name from here, ahead of the service's short name.
const std::map<uint32_t, std::string>& didNames() {
    static const std::map<uint32_t, std::string> kDidNames = {
        {0xF186, "ActiveDiagnosticSession"},
        {0xF187, "SparePartNumber"},
        {0xF188, "SoftwareVersion"},
        {0xF189, "ApplicationSoftwareVersion"},
        {0xF18A, "SystemSupplier"},
        {0xF18B, "ECUManufacturingDate"},
        {0xF18C, "ECUSerialNumber"},
        {0xF190, "VIN"},
        {0xF191, "HardwareVersion"},
        {0xF192, "SystemSupplierECUHardwareNumber"},
        {0xF193, "SystemSupplierECUHardwareVersionNumber"},
        {0xF194, "SystemSupplierECUSoftwareNumber"},
        {0xF195, "SystemSupplierECUSoftwareVersionNumber"},
        {0xF197, "SystemName"},
        {0xF198, "RepairShopCode"},
        {0xF199, "ProgrammingDate"},
        {0xF19E, "ASAM_ODX_FileIdentifier"},
        {0xF1A0, "ASAM_ODX_FileVersion"},
    };
    return kDidNames;
}

// Routine sub-functions 1, 2 and 3 map to the response field each one fills; any other
// sub-function produces no response entry.
const std::map<uint8_t, std::string>& routineResponseField() {
    static const std::map<uint8_t, std::string> kRoutineResponseField = {
        {1, "startResponse"}, {2, "stopResponse"}, {3, "resultsResponse"}};
    return kRoutineResponseField;
}

// The packed prefix text uses two hex characters per byte.
size_t responsePrefixLength(const ServiceInfo& service) { return service.responsePrefixHex.size() / 2; }

// Response bytes after the constant prefix, never negative: responseLength 7 with prefix "62f190"
// (3 bytes) gives 4, and a length no longer than the prefix gives 0.
uint64_t dataLength(const ServiceInfo& service) {
    const uint64_t prefix = responsePrefixLength(service);
    return service.responseLength > prefix ? service.responseLength - prefix : 0;
}

std::string zeroDataText(const ServiceInfo& service) {
    return bytesToDisplayHex(std::vector<uint8_t>(dataLength(service), 0));
}

// Drops the "0x", so 0x203 at width 4 yields "0203".
std::string hexDigits(uint32_t value, unsigned width) { return formatHex(value, width).substr(2); }

// Only the first service with each sub-function counts. The name is the first non-empty short name
// of a service that produced a response entry; if there is none, it is "Routine_" plus four hex
// digits.
json buildRoutine(uint32_t routineId, const std::vector<const ServiceInfo*>& group) {
    std::set<uint8_t> taken;
    std::string name;
    json responses = json::array();
    for (const ServiceInfo* service : group) {
        if (!service->routineSubFunction) continue;
        const uint8_t sub = *service->routineSubFunction;
        if (!taken.insert(sub).second) continue;
        const auto field = routineResponseField().find(sub);
        if (field == routineResponseField().end()) continue;
        json response = json::object();
        response["optionRecord"] = json::array();
        response["delay"] = 0;
        response[field->second] = zeroDataText(*service);
        responses.push_back(std::move(response));
        if (name.empty() && !service->shortName.empty()) name = service->shortName;
    }
    json routine = json::object();
    routine["id"] = formatHex(routineId, 4);
    routine["name"] = name.empty() ? "Routine_" + hexDigits(routineId, 4) : name;
    routine["ignoreOptionRecord"] = true;
    routine["responses"] = std::move(responses);
    return routine;
}

// Every level gets the same single kDefaultSeed/kDefaultKey pair.
json buildSecurityLevel(uint8_t level) {
    json entry = json::object();
    entry["level"] = formatHex(level, 2);
    entry["seedKeyPairs"] = json::array({json{{"seed", kDefaultSeed}, {"key", kDefaultKey}}});
    entry["delay"] = 0;
    return entry;
}

// The response is the constant prefix followed by zero bytes for the rest of its length. matchType
// is "prefix" when the request PDU is longer than its constant bytes, so requests that carry
// variable data after the constants still match.
json buildCustomService(const ServiceInfo& service) {
    const std::vector<uint8_t> request = parseHexBytes(service.requestPrefixHex);
    std::vector<uint8_t> response = parseHexBytes(service.responsePrefixHex);
    response.resize(response.size() + dataLength(service), 0);
    json entry = json::object();
    entry["name"] = service.shortName.empty() ? "Service_UNKNOWN" : service.shortName;
    entry["request"] = bytesToDisplayHex(request);
    entry["matchType"] = service.requestLength > request.size() ? "prefix" : "strict";
    entry["delay"] = 0;
    entry["response"] = bytesToDisplayHex(response);
    return entry;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads errno as it stands when called, so callers take it before unlink can change it.
std::string errnoText() { return std::strerror(errno); }

// Writes everything and closes the descriptor; false on any failure.
bool writeAll(int fd, const std::string& text) {
    // Resumes after partial writes and retries on EINTR; a zero-byte write counts as failure so
    // the loop cannot spin. The descriptor is closed on every path, and a failed close is also
    // reported as failure.
    size_t written = 0;
    bool ok = true;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

// Upper-case digits, at least one even for zero, zero-padded to width and never truncated: 0x5 at
// width 2 gives "0x05", and 0x7E0 at width 0 gives "0x7E0".
std::string formatHex(uint32_t value, unsigned width) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return "0x" + digits;
}

// Upper-case byte pairs separated by single spaces, so {0x22, 0xF1} gives "22 F1"; no bytes give
// an empty text.
std::string bytesToDisplayHex(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::vector<uint8_t> parseHexBytes(std::string_view text) {
    std::vector<uint8_t> bytes;
    // Text of odd length gives no bytes at all, and a non-hex first digit of a pair discards
    // everything parsed so far.
    if (text.size() % 2 != 0) return bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        if (high < 0) return {};
        const int low = hexValue(text[i + 1]);
        bytes.push_back(static_cast<uint8_t>(low < 0 ? high : high * 16 + low));
    }
    return bytes;
}

// The name comes from the DID table, then the service short name, then "Identifier_" plus four hex
// digits; the bytes are zeros of the response data length.
json buildIdentifier(const ServiceInfo& service) {
    const uint32_t did = service.did.value_or(0);
    json entry = json::object();
    entry["id"] = formatHex(did, 4);
    if (const auto named = didNames().find(did); named != didNames().end()) {
        entry["name"] = named->second;
    } else if (!service.shortName.empty()) {
        entry["name"] = service.shortName;
    } else {
        entry["name"] = "Identifier_" + hexDigits(did, 4);
    }
    entry["type"] = "unspecified";
    entry["bytes"] = zeroDataText(service);
    return entry;
}

json buildEcuSpec(const EcuVariantInfo& variant, const std::optional<std::string>& ecuName, uint32_t requestId,
                  uint32_t replyId, const std::string& vin) {
    // Routines are grouped first, so the single entry built when an ID is first seen covers every
    // sub-function of that ID, wherever those services appear.
    std::map<uint32_t, std::vector<const ServiceInfo*>> routineGroups;
    for (const ServiceInfo& service : variant.services) {
        if (service.sid == 0x31 && service.routineId) routineGroups[*service.routineId].push_back(&service);
    }

    std::map<uint32_t, json> identifiers;
    std::map<uint32_t, json> routines;
    std::map<uint8_t, json> securityLevels;
    json customServices = json::array();
    std::set<std::string> seenNames;
    for (const ServiceInfo& service : variant.services) {
        // The first read service of a DID builds its entry. A later write service of the same DID
        // only marks that entry writable, and a write with no earlier read builds the entry from
        // itself.
        if (service.sid == 0x22 && service.did) {
            identifiers.try_emplace(*service.did, buildIdentifier(service));
        } else if (service.sid == 0x2E && service.did) {
            auto entry = identifiers.try_emplace(*service.did, buildIdentifier(service)).first;
            entry->second["writable"] = true;
        } else if (service.sid == 0x31 && service.routineId) {
            if (routines.count(*service.routineId) == 0) {
                routines.emplace(*service.routineId, buildRoutine(*service.routineId, routineGroups[*service.routineId]));
            }
        } else if (service.sid == 0x27 && service.securitySubFunction) {
            const uint8_t sub = *service.securitySubFunction;
            // Sub-functions pair up as odd and even values, and an even one maps down to the odd
            // one before it: 0x02 gives level 0x01, while 0x03 stays 0x03.
            const auto level = static_cast<uint8_t>(sub % 2 == 1 ? sub : sub - 1);
            if (securityLevels.count(level) == 0) securityLevels.emplace(level, buildSecurityLevel(level));
        } else if (service.sid == 0x19) {
            // Fault memory is not taken from the database.
        } else if (seenNames.count(service.shortName) == 0) {
            customServices.push_back(buildCustomService(service));
        }
        // Short names of services of every kind are recorded, so a later custom service that
        // shares a name with an earlier identifier, routine or custom service is dropped.
        seenNames.insert(service.shortName);
    }

    // The maps iterate by key, so identifiers, routines and levels come out in ascending order
    // whatever the service order was.
    const auto values = [](auto& map) {
        json array = json::array();
        for (auto& [key, value] : map) array.push_back(std::move(value));
        return array;
    };

    json uds = json::object();
    // Width 0 prints the arbitration IDs without padding.
    uds["arbitration"] = json{{"request", formatHex(requestId, 0)},
                              {"reply", formatHex(replyId, 0)},
                              {"auxiliary", json::array()}};
    uds["vin"] = vin;
    uds["p2ServerMax"] = 0.05;
    uds["p2extServerMax"] = 5.0;
    uds["s3SessionTimeout"] = 5.0;
    uds["identifiers"] = values(identifiers);
    uds["routines"] = values(routines);
    uds["securityLevels"] = values(securityLevels);
    uds["customServices"] = std::move(customServices);
    uds["dtcs"] = json::array();
    uds["startupActions"] = json::array();
    uds["source"] = json{{"format", "odx"}, {"variant", variant.shortName}};

    json document = json::object();
    // A non-empty ecuName wins, then the variant's short name, then "ImportedECU".
    if (ecuName && !ecuName->empty()) {
        document["name"] = *ecuName;
    } else {
        document["name"] = variant.shortName.empty() ? "ImportedECU" : variant.shortName;
    }
    document["kind"] = "uds";
    document["uds"] = std::move(uds);
    return document;
}

// Lower-cases ASCII letters, keeps digits, and turns each run of other characters into one dash,
// with no dash at either end: "Body Ctrl_2" gives "body-ctrl-2.json", and a name with no letters
// or digits gives "ecu.json".
std::string fileNameFor(std::string_view ecuName) {
    std::string stem;
    for (const char c : ecuName) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            stem += c;
        } else if (c >= 'A' && c <= 'Z') {
            stem += static_cast<char>(c - 'A' + 'a');
        } else if (!stem.empty() && stem.back() != '-') {
            stem += '-';
        }
    }
    while (!stem.empty() && stem.back() == '-') stem.pop_back();
    if (stem.empty()) stem = "ecu";
    return stem + ".json";
}

std::string exportVariant(const EcuVariantInfo& variant, const std::string& outputDir,
                          const std::optional<std::string>& ecuName, uint32_t requestId, uint32_t replyId,
                          const std::string& vin, bool overwrite) {
    // The document is built before any directory is created, so a failure while building leaves
    // the file system untouched.
    const json document = buildEcuSpec(variant, ecuName, requestId, replyId, vin);
    fs::create_directories(outputDir);

    const auto name = document.find("name");
    // buildEcuSpec always sets a string name; "ecu" is only a fallback.
    const std::string ecu = name != document.end() && name->is_string() ? name->get<std::string>() : "ecu";
    // The file name holds only letters, digits and dashes, so it stays inside outputDir.
    const fs::path path = fs::path(outputDir) / fileNameFor(ecu);
    const std::string pathText = path.string();

    // symlink_status: a link, even a dangling one, counts as existing and is
    // never followed, so nothing is written outside outputDir.
    const fs::file_status status = fs::symlink_status(path);
    if (!overwrite && fs::exists(status)) throw std::runtime_error("Refusing to overwrite existing file: " + pathText);
    // A directory at the path is refused even when overwriting, because rename could not replace
    // it with a file.
    if (fs::is_directory(status)) throw std::runtime_error("failed to open output file: " + pathText);

    // Dump before touching the file, so a text that cannot be written leaves
    // any existing file as it was.
    const std::string text = document.dump(2, ' ', false);

    if (!overwrite) {
        // O_EXCL|O_NOFOLLOW: fails rather than replace or follow whatever
        // appeared at the path since the test above.
        const int fd = ::open(pathText.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) throw std::runtime_error("Refusing to overwrite existing file: " + pathText);
            throw std::runtime_error("failed to open output file: " + pathText);
        }
        if (!writeAll(fd, text)) {
            const std::string reason = errnoText();
            ::unlink(pathText.c_str());
            throw std::runtime_error("failed to write output file: " + pathText + ": " + reason);
        }
        return pathText;
    }

    // Written to a fresh file beside the target and renamed over it: an
    // existing file is replaced whole, and a link at the path is replaced,
    // not written through.
    const std::string temporary =
        ((path.parent_path().empty() ? fs::path(".") : path.parent_path()) / ("." + path.filename().string() + ".XXXXXX"))
            .string();
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    // mkstemp rewrites the XXXXXX in place, which is why the pattern is copied into a writable,
    // NUL-terminated buffer.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("failed to open output file: " + pathText);
    const std::string temporaryPath(pattern.data());
    // mkstemp makes the file private; give it the mode a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
    // writeAll runs even when fchmod failed, so the descriptor still gets closed; the earlier
    // failure is kept in ok.
    ok = writeAll(fd, text) && ok;
    if (!ok) {
        const std::string reason = errnoText();
        ::unlink(temporaryPath.c_str());
        throw std::runtime_error("failed to write output file: " + pathText + ": " + reason);
    }
    // The temporary file sits in the target's own directory, so the rename stays on one file
    // system and replaces the target in a single step.
    if (::rename(temporaryPath.c_str(), pathText.c_str()) != 0) {
        ::unlink(temporaryPath.c_str());
        throw std::runtime_error("failed to open output file: " + pathText);
    }
    return pathText;
}

}  // namespace karv::odx
