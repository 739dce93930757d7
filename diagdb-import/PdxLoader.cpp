/*
 * Reads a PDX file into memory, walks its ZIP central directory by hand, inflates or slices each
 * ODX member with zlib and feeds the documents to collectDocument; a file without the ZIP
 * local-header signature is parsed as one ODX document. For each ECU variant id recorded in the
 * database it then resolves the layer's services and turns each into a ServiceInfo. It reads the
 * UDS service id and its identifier bytes from the constant request prefix. Caps on member size,
 * total inflated bytes, PDU length and resolved services make oversized input fail with
 * std::runtime_error before large allocations. cleanDescription turns layer descriptions into
 * plain single-spaced text.
 */
#include "diagdb-import/PdxLoader.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "diagdb-import/Database.h"

namespace karv::odx {

namespace {

// Fields copied from one central directory record; the local header at localHeaderOffset is read
// later to find where the payload starts.
struct ZipEntry {
    std::string name;
    uint16_t method = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t localHeaderOffset = 0;
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Little-endian, as every ZIP field is; the bound is tested by subtraction so offset + 4 cannot
// wrap.
uint32_t readU32(const std::string& data, uint64_t offset) {
    if (offset > data.size() || data.size() - offset < 4) fail("truncated ZIP structure");
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Callers check that two bytes remain.
uint16_t readU16(const std::string& data, uint64_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void requireWithin(const std::string& data, uint64_t end) {
    if (end > data.size()) fail("truncated ZIP structure");
}

// The end record is 22 bytes and may be followed by a comment of up to 65535 bytes, so the
// signature is searched backwards from size - 22 down to size - 65558, and the match nearest the
// end wins.
uint64_t findEndOfCentralDirectory(const std::string& data) {
    const uint64_t size = data.size();
    const uint64_t first = size < 22 ? 0 : size - 22;
    const uint64_t last = size < 65558 ? 0 : size - 65558;
    // Counts down over [last, first] inclusive without wrapping below zero: for a 22-byte file
    // first and last are both 0 and only offset 0 is tested.
    for (uint64_t offset = first + 1; offset-- > last;) {
        if (size - offset >= 4 && readU32(data, offset) == 0x06054b50) {
            // The entry count at +10 must be readable by the unchecked readU16.
            if (size - offset < 12) fail("truncated ZIP structure");
            return offset;
        }
    }
    fail("PDX is not a ZIP archive: end of central directory not found");
}

// Takes the entry count from the end record at +10 and the directory start from +16, then walks
// that many records of 46 fixed bytes followed by name, extra field and comment.
std::vector<ZipEntry> readCentralDirectory(const std::string& data) {
    const uint64_t end = findEndOfCentralDirectory(data);
    requireWithin(data, end + 12);
    const uint16_t count = readU16(data, end + 10);
    uint64_t offset = readU32(data, end + 16);
    std::vector<ZipEntry> entries;
    entries.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        if (readU32(data, offset) != 0x02014b50) fail("invalid ZIP central directory entry");
        ZipEntry entry;
        requireWithin(data, offset + 12);
        entry.method = readU16(data, offset + 10);
        entry.compressedSize = readU32(data, offset + 20);
        entry.uncompressedSize = readU32(data, offset + 24);
        requireWithin(data, offset + 30);
        requireWithin(data, offset + 32);
        requireWithin(data, offset + 34);
        const uint16_t nameLength = readU16(data, offset + 28);
        const uint16_t extraLength = readU16(data, offset + 30);
        const uint16_t commentLength = readU16(data, offset + 32);
        entry.localHeaderOffset = readU32(data, offset + 42);
        if (offset + 46 + nameLength > data.size()) fail("truncated ZIP central directory name");
        entry.name = data.substr(offset + 46, nameLength);
        entries.push_back(std::move(entry));
        // 46ull keeps the sum in 64 bits; extra field and comment are skipped, only the name is
        // kept.
        offset += 46ull + nameLength + extraLength + commentLength;
    }
    return entries;
}

// Only ODX documents are read; the member name is used for nothing else.
bool isOdxMember(const std::string& name) {
    // The extension runs from the first dot of the base name, after either slash kind, and is
    // compared case-insensitively, so "Dir\\Base.ODX-D" counts and a name without a dot does not.
    const size_t slash = name.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = base.find('.');
    if (dot == std::string::npos) return false;
    std::string extension = base.substr(dot);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension.size() >= 4 && extension.compare(0, 4, ".odx") == 0;
}

// Checks the declared size against the per-member cap, the running archive total and the deflate
// ratio before reserving exactly that many bytes: with compressedSize 1000, more than 1032064
// declared bytes is refused. Inflation is one Z_FINISH call, and success needs the stream to end
// having produced exactly the declared size.
std::string inflateMember(const std::string& data, uint64_t start, const ZipEntry& entry, uint64_t& inflatedSoFar) {
    const uint64_t declared = entry.uncompressedSize;
    if (declared > kMaxMemberBytes) {
        fail("ZIP entry too large: " + entry.name + " declares " + std::to_string(declared) + " bytes (limit " +
             std::to_string(kMaxMemberBytes) + ")");
    }
    if (inflatedSoFar + declared > kMaxInflatedBytes) {
        fail("PDX members too large: more than " + std::to_string(kMaxInflatedBytes) + " bytes in total");
    }
    // A size no deflate stream of this length can produce: refuse before allocating.
    if (declared > static_cast<uint64_t>(entry.compressedSize) * kMaxDeflateRatio + 64) {
        fail("failed to inflate ZIP entry");
    }
    // Counted before inflating, so the next member is judged against this one's declared size.
    inflatedSoFar += declared;

    std::string out(declared, '\0');
    // With a declared size of 0 the output pointer still needs a target; avail_out is 0, so
    // nothing is written to spare.
    unsigned char spare = 0;
    z_stream stream{};
    // Window bits -15: ZIP members hold raw deflate data without a zlib header or checksum.
    if (inflateInit2(&stream, -15) != Z_OK) fail("failed to initialize ZIP inflater");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + start));
    stream.avail_in = entry.compressedSize;
    stream.next_out = declared == 0 ? &spare : reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(declared);
    const int status = inflate(&stream, Z_FINISH);
    const uint64_t produced = stream.total_out;
    inflateEnd(&stream);
    if (status != Z_STREAM_END || produced != declared) fail("failed to inflate ZIP entry");
    return out;
}

// Non-ODX members are skipped without reading their local header. The payload starts after the
// local header's own name and extra lengths, which may differ from the central directory's, so
// those are read here.
void collectArchive(const std::string& data, Database& database) {
    const std::vector<ZipEntry> entries = readCentralDirectory(data);
    uint64_t inflated = 0;
    for (const ZipEntry& entry : entries) {
        if (!isOdxMember(entry.name)) continue;
        const uint64_t header = entry.localHeaderOffset;
        if (readU32(data, header) != 0x04034b50) fail("invalid ZIP local header");
        requireWithin(data, header + 28);
        requireWithin(data, header + 30);
        const uint16_t nameLength = readU16(data, header + 26);
        const uint16_t extraLength = readU16(data, header + 28);
        const uint64_t start = header + 30 + nameLength + extraLength;
        if (start + entry.compressedSize > data.size()) fail("truncated ZIP entry payload");
        // Method 8 is deflate and method 0 stored; stored data is passed as a view into the
        // archive buffer.
        if (entry.method == 8) {
            collectDocument(database, inflateMember(data, start, entry, inflated));
        } else if (entry.method == 0) {
            collectDocument(database, std::string_view(data).substr(start, entry.compressedSize));
        } else {
            fail("unsupported ZIP compression method in PDX: " + std::to_string(entry.method));
        }
    }
}

std::string toHex(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

// A positioned parameter stretches the length to its end, an unpositioned one is appended after
// the current length: width 1 at 0 and width 2 at 1 give 3, then an unpositioned width 4 gives 7.
// A null PDU has length 0.
uint64_t pduLength(const Pdu* pdu, const Database& database) {
    if (pdu == nullptr) return 0;
    uint64_t length = 0;
    for (const Param& param : pdu->params) {
        const uint64_t width = paramWidth(param, database);
        if (param.bytePosition) {
            length = std::max(length, *param.bytePosition + width);
        } else {
            length += width;
        }
        // Lengths feed buffers of that many zero bytes later on.
        if (length > kMaxPduBytes || width > kMaxPduBytes) {
            throw std::runtime_error("ODX PDU longer than the importer accepts");
        }
    }
    return length;
}

// A non-empty request reference missing from database.requests makes at() throw, which loadPdx
// catches to drop the service. Only the first positive response reference is used, and a missing
// one leaves the response prefix and length empty.
ServiceInfo deriveService(const RawService& raw, const Database& database) {
    const Pdu* request = raw.requestRef.empty() ? nullptr : &database.requests.at(raw.requestRef);
    const Pdu* response = nullptr;
    if (!raw.posResponseRefs.empty()) {
        const auto found = database.posResponses.find(raw.posResponseRefs.front());
        if (found != database.posResponses.end()) response = &found->second;
    }
    const std::vector<uint8_t> requestPrefix = codedConstPrefix(request, database);
    const std::vector<uint8_t> responsePrefix = codedConstPrefix(response, database);

    ServiceInfo info;
    info.shortName = raw.shortName;
    info.semantic = raw.semantic;
    info.requestPrefixHex = toHex(requestPrefix);
    info.responsePrefixHex = toHex(responsePrefix);
    info.requestLength = pduLength(request, database);
    info.responseLength = pduLength(response, database);
    const size_t n = requestPrefix.size();
    // Without a constant request prefix there is no service id to decode.
    if (n == 0) return info;
    const uint8_t sid = requestPrefix[0];
    info.sid = sid;
    // ReadDataByIdentifier and WriteDataByIdentifier: the identifier is big-endian in the next two
    // bytes, so prefix 22 F1 90 gives 0xF190; a single following byte stands alone.
    if (sid == 0x22 || sid == 0x2E) {
        if (n >= 3) {
            info.did = static_cast<uint32_t>(requestPrefix[1]) * 256 + requestPrefix[2];
        } else if (n == 2) {
            info.did = requestPrefix[1];
        }
    } else if (sid == 0x31 && n >= 4) {
        info.routineSubFunction = requestPrefix[1];
        info.routineId = static_cast<uint32_t>(requestPrefix[2]) * 256 + requestPrefix[3];
    } else if (sid == 0x27 && n >= 2) {
        info.securitySubFunction = requestPrefix[1];
    } else if (sid == 0x19 && n >= 2) {
        info.dtcReportType = requestPrefix[1];
    }
    return info;
}

// One pass per entity, so a description full of entities stays linear.
void replaceAll(std::string& text, std::string_view entity, char replacement) {
    // Matches are consumed whole and the output is not rescanned, so each call decodes one level:
    // cleanDescription runs &amp; after &lt;, so "&amp;lt;" ends as "&lt;" and not "<".
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, entity.size(), entity) == 0) {
            out += replacement;
            i += entity.size();
        } else {
            out += text[i++];
        }
    }
    text = std::move(out);
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// A '<' opens a tag only when followed by a letter, '!', '/' or '?', so "a < b" keeps its '<';
// each tag boundary becomes a space so words on either side stay apart. Entities are decoded after
// stripping, so an encoded "&lt;b&gt;" survives as text.
std::string cleanDescription(std::string_view text) {
    std::string stripped;
    bool inTag = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<' && i + 1 < text.size() &&
            (isAsciiLetter(text[i + 1]) || text[i + 1] == '!' || text[i + 1] == '/' || text[i + 1] == '?')) {
            stripped += ' ';
            inTag = true;
        } else if (c == '>') {
            stripped += ' ';
            inTag = false;
        } else if (!inTag) {
            stripped += c;
        }
    }
    replaceAll(stripped, "&lt;", '<');
    replaceAll(stripped, "&gt;", '>');
    replaceAll(stripped, "&amp;", '&');
    replaceAll(stripped, "&quot;", '"');
    replaceAll(stripped, "&apos;", '\'');

    std::string folded;
    bool pendingSpace = false;
    for (char c : stripped) {
        if (isAsciiSpace(c)) {
            // Set only once text exists, so no leading space appears; a trailing run is never
            // flushed.
            pendingSpace = !folded.empty();
            continue;
        }
        if (pendingSpace) folded += ' ';
        pendingSpace = false;
        folded += c;
    }
    return folded;
}

// The file is read whole; ZIP is recognised by the local-header signature at offset 0, and
// anything else is parsed as one ODX document and reported as "odx".
DiagdbImportResult loadPdx(const std::string& path) {
    std::string data;
    {
        std::ifstream file(path, std::ios::binary);
        if (!file) fail("failed to open PDX file: " + path);
        try {
            // A directory opens but cannot be read.
            data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            fail("failed to open PDX file: " + path);
        }
        if (file.bad()) fail("failed to open PDX file: " + path);
    }

    DiagdbImportResult result;
    result.pdxPath = path;
    result.format = "pdx";
    Database database;
    if (data.size() >= 4 && data.compare(0, 4, "PK\x03\x04", 4) == 0) {
        collectArchive(data, database);
    } else {
        result.format = "odx";
        collectDocument(database, data);
    }
    // The raw file bytes are released before variant resolution.
    data.clear();
    data.shrink_to_fit();

    uint64_t resolved = 0;
    // Ids without a layer are skipped. Each variant starts with an empty in-progress set and a
    // fresh budget, so only kMaxResolvedServices bounds the total over all variants.
    for (const std::string& id : database.ecuVariantIds) {
        const auto found = database.layers.find(id);
        if (found == database.layers.end()) continue;
        const Layer& layer = found->second;
        EcuVariantInfo variant;
        variant.shortName = layer.shortName;
        variant.longName = layer.longName;
        if (layer.description) {
            std::string cleaned = cleanDescription(*layer.description);
            if (!cleaned.empty()) variant.description = std::move(cleaned);
        }
        std::set<std::string> inProgress;
        ResolutionBudget budget;
        const std::vector<RawService> services = collectLayerServices(id, database, inProgress, budget);
        // Many variants inheriting one large base multiply its services.
        resolved += services.size();
        if (resolved > kMaxResolvedServices) {
            fail("ODX database too large: more than " + std::to_string(kMaxResolvedServices) +
                 " services over all variants");
        }
        for (const RawService& raw : services) {
            try {
                variant.services.push_back(deriveService(raw, database));
            } catch (const std::exception&) {
                // A service that cannot be derived (a dangling request reference,
                // say) is left out; the rest of the variant stands.
            }
        }
        result.variants.push_back(std::move(variant));
    }
    return result;
}

}  // namespace karv::odx
