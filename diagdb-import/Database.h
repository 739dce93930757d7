#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace karv::odx {

// The small subset of ODX the importer reads, merged from every document of
// one database. Later elements with the same ID replace earlier ones.
struct Param {
    std::string type;
    std::optional<uint64_t> bytePosition;
    std::optional<uint64_t> bitLength;
    std::optional<uint64_t> byteLength;
    std::optional<uint64_t> codedValue;
    std::optional<uint64_t> requestBytePos;
    std::string dopRef;
};

struct Pdu {
    std::string id;
    std::string shortName;
    std::vector<Param> params;
};

struct ParentRef {
    std::string idRef;
    std::set<std::string> notInherited;  // short names this reference does not pass on
};

struct RawService {
    std::string id;
    std::string shortName;
    std::optional<std::string> semantic;
    std::string requestRef;
    std::vector<std::string> posResponseRefs;
};

struct Layer {
    std::string id;
    std::string shortName;
    std::optional<std::string> longName;
    std::optional<std::string> description;
    std::vector<ParentRef> parentRefs;
    std::vector<RawService> services;
};

struct Database {
    std::map<std::string, Pdu> requests;
    std::map<std::string, Pdu> posResponses;
    std::map<std::string, Layer> layers;  // PROTOCOL, BASE-VARIANT and ECU-VARIANT
    std::vector<std::string> ecuVariantIds;  // collection order, repeats kept
    std::map<std::string, uint64_t> dopBitLengths;
};

// Bounds on the inheritance resolution of one variant, so a database whose
// parent references fan out (the same layer reached through many paths)
// cannot take unbounded time or memory.
struct ResolutionBudget {
    static constexpr size_t kMaxDepth = 256;            // nested parent references
    static constexpr uint64_t kMaxWork = 2'000'000;     // layer visits plus services passed on
    uint64_t limit = kMaxWork;
    uint64_t used = 0;
};

// Longest PDU the importer accepts; a service whose constant bytes or length
// lie beyond it is dropped instead of allocating whatever a document claims.
inline constexpr uint64_t kMaxPduBytes = 1u << 20;

// Parses one document and merges it; throws "failed to parse ODX XML: ...".
void collectDocument(Database& database, std::string_view text);

// A layer's services with everything its parents pass on, parents first.
// `inProgress` guards against cycles; callers pass a new empty set.
// Throws std::runtime_error when the budget or the depth bound is exceeded.
std::vector<RawService> collectLayerServices(const std::string& layerId, const Database& database,
                                             std::set<std::string>& inProgress, ResolutionBudget& budget);
std::vector<RawService> collectLayerServices(const std::string& layerId, const Database& database,
                                             std::set<std::string>& inProgress);

// The leading constant bytes of a PDU (empty for none).
std::vector<uint8_t> codedConstPrefix(const Pdu* pdu, const Database& database);

// Bytes a param occupies.
uint64_t paramWidth(const Param& param, const Database& database);

// Helpers, exposed for the loader and the tests.
void collectNodesByName(pugi::xml_node node, std::string_view name, std::vector<pugi::xml_node>& out);
std::optional<uint64_t> directBitLength(pugi::xml_node node);
Pdu parsePdu(pugi::xml_node element);
std::string childText(pugi::xml_node node, const char* name);
std::optional<uint64_t> parseUnsigned(std::string_view text, int base = 10);
void appendDescendantText(pugi::xml_node node, std::string& out);
std::string trimAscii(std::string_view text);
bool isAsciiSpace(char c);

}  // namespace karv::odx
