// --bundle: the request selection and candidate pick, then the generated
// vehicle and its validation, added to the report.
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "buslog-import/GeneratedBundle.h"
#include "buslog-import/ImportProgram.h"

namespace karv::canlog {

namespace {

using RequestSelection = std::map<uint64_t, std::set<std::string>>;

// Only the digits 0 to 9 are accepted, with no sign and no empty string. Overflow is refused
// before the multiply: "18446744073709551615" passes, while "18446744073709551616" fails because
// 1844674407370955161 > (max − 6) / 10.
std::optional<uint64_t> decimalIndex(const std::string& name) {
    if (name.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

RequestSelection parseRequestSelection(const std::string& text) {
    // Parse errors throw from the JSON library. Comments are not accepted.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, true, false);
    if (!j.is_object()) throw std::runtime_error("--select-requests-json expects an object keyed by candidate index");
    RequestSelection selection;
    for (const auto& [name, value] : j.items()) {
        const auto index = decimalIndex(name);
        if (!index) throw std::runtime_error("selected request candidate index is not a non-negative integer: " + name);
        if (!value.is_array()) throw std::runtime_error("selected requests for candidate " + name + " must be an array");
        // The keys "1" and "01" both give index 1, so their request sets merge; repeated strings
        // collapse in the set.
        std::set<std::string>& set = selection[*index];
        for (const auto& element : value) {
            if (!element.is_string()) throw std::runtime_error("selected request entries must be strings");
            set.insert(element.get<std::string>());
        }
    }
    return selection;
}

std::vector<ConversationCandidate> pickCandidates(const std::string& text,
                                                  const std::vector<ConversationCandidate>& working) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, true, false);
    if (!j.is_array() || j.empty()) {
        throw std::runtime_error("--select-candidates-json expects a non-empty array of candidate indices");
    }
    std::vector<ConversationCandidate> picked;
    std::set<uint64_t> taken;
    for (const auto& element : j) {
        // Negative numbers and non-integers fail is_number_unsigned; any index at or past the
        // candidate count throws.
        if (!element.is_number_unsigned() || element.get<uint64_t>() >= working.size()) {
            throw std::runtime_error("--select-candidates-json contains an invalid candidate index");
        }
        const uint64_t index = element.get<uint64_t>();
        // A repeated index is kept only once, in its first position, so [2, 0, 2] picks candidates
        // 2 and 0.
        if (!taken.insert(index).second) continue;
        picked.push_back(working[index]);
    }
    return picked;
}

std::string upperHex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Taking each byte as unsigned keeps the table indices from 0 to 15. 0x3A gives "3A".
    for (unsigned char b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

}  // namespace

void addGeneratedVehicle(nlohmann::json& report, const ImportCommandLine& commandLine, const MergedAnalysis& merged) {
    // A selection file, when named, takes precedence over the inline JSON text.
    const std::string requestText = !commandLine.selectRequestsJsonFile.empty()
                                        ? readFile(commandLine.selectRequestsJsonFile)
                                        : commandLine.selectRequestsJson;
    RequestSelection selection;
    if (!requestText.empty()) selection = parseRequestSelection(requestText);
    std::vector<ConversationCandidate> working = merged.result.candidates;
    // Indices past the merged candidate list are ignored. Requests whose key is not in the set are
    // removed and uniqueRequests is recounted. The selection indices refer to the merged order,
    // since it is applied before any candidate pick.
    for (const auto& [index, texts] : selection) {
        if (index >= working.size()) continue;
        ConversationCandidate& c = working[index];
        std::erase_if(c.requests, [&kept = texts](const auto& entry) { return !kept.count(entry.first); });
        c.uniqueRequests = c.requests.size();
    }
    // After a pick, the working list follows the order of the pick array.
    if (!commandLine.selectCandidatesJson.empty()) working = pickCandidates(commandLine.selectCandidatesJson, working);
    const std::string vin = merged.result.vin ? *merged.result.vin : kPlaceholderVin;
    const GeneratedBundle bundle = buildGeneratedBundle(working, "Imported Vehicle", vin, &merged.result.messages);
    std::string error;
    const bool valid = validateGeneratedBundle(bundle, error);
    report["bundleValid"] = valid;
    // The validation error is written only when it is non-empty.
    if (!error.empty()) report["bundleValidationError"] = error;
    // The vehicle and ECU file contents are parsed back into JSON objects, so invalid JSON text
    // throws here.
    report["vehicle"] = nlohmann::json::parse(bundle.vehicleJson);
    nlohmann::json files = nlohmann::json::array();
    for (const BundleFile& f : bundle.ecuFiles) files.push_back({{"content", nlohmann::json::parse(f.content)}, {"path", f.name}});
    report["ecuFiles"] = std::move(files);
    nlohmann::json artifacts = nlohmann::json::array();
    // Artifacts are written as uppercase hex text of their bytes.
    for (const BundleFile& a : bundle.artifacts) artifacts.push_back({{"contentHex", upperHex(a.content)}, {"path", a.name}});
    report["artifacts"] = std::move(artifacts);
}

}  // namespace karv::canlog
