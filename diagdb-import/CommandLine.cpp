/*
 * Runs the diagdb-import command line: --list-json loads a PDX or ODX file and prints a JSON
 * summary of its variants, while --generate loads it, picks one variant by short name and exports
 * it, printing one JSON line with the written path. Usage text goes to the error stream; misuse
 * returns 2, and any exception while parsing options, loading or exporting is printed and returns
 * 1.
 */
#include "diagdb-import/CommandLine.h"

#include <optional>
#include <stdexcept>

#include "diagdb-import/EcuSpecWriter.h"
#include "diagdb-import/PdxLoader.h"

namespace karv::odx {

using nlohmann::json;

namespace {

// Values used when the matching option is absent; outputDir and variant have none and must be
// given.
struct GenerateSettings {
    std::string input;
    std::string outputDir;
    std::string variant;
    std::optional<std::string> ecuName;
    uint32_t requestId = 0x7E0;
    uint32_t replyId = 0x7E8;
    std::string vin = "DIAGDBIMPORT00000";
    bool overwrite = false;
};

GenerateSettings readGenerateSettings(const std::vector<std::string>& args) {
    GenerateSettings settings;
    settings.input = args[1];
    // Options follow the input path; a repeated option keeps its last value.
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--output-dir") {
            settings.outputDir = requireValue(args, i, arg);
        } else if (arg == "--variant") {
            settings.variant = requireValue(args, i, arg);
        } else if (arg == "--ecu-name") {
            settings.ecuName = requireValue(args, i, arg);
        } else if (arg == "--vin") {
            settings.vin = requireValue(args, i, arg);
        } else if (arg == "--request-id") {
            settings.requestId = parseId(requireValue(args, i, arg));
        } else if (arg == "--reply-id") {
            settings.replyId = parseId(requireValue(args, i, arg));
        } else if (arg == "--overwrite") {
            settings.overwrite = true;
        } else {
            throw std::runtime_error("unknown option: " + arg);
        }
    }
    if (settings.outputDir.empty()) throw std::runtime_error("--output-dir is required");
    if (settings.variant.empty()) throw std::runtime_error("--variant is required");
    return settings;
}

int generate(const std::vector<std::string>& args, std::ostream& out) {
    const GenerateSettings settings = readGenerateSettings(args);
    const DiagdbImportResult result = loadPdx(settings.input);
    const EcuVariantInfo* chosen = nullptr;
    // The first variant with that short name wins.
    for (const EcuVariantInfo& variant : result.variants) {
        if (variant.shortName == settings.variant) {
            chosen = &variant;
            break;
        }
    }
    if (chosen == nullptr) throw std::runtime_error("Variant '" + settings.variant + "' not found");
    const std::string path = exportVariant(*chosen, settings.outputDir, settings.ecuName, settings.requestId,
                                           settings.replyId, settings.vin, settings.overwrite);
    json line = json::object();
    // An absent or empty --ecu-name reports the variant name instead.
    line["ecuName"] = settings.ecuName && !settings.ecuName->empty() ? *settings.ecuName : settings.variant;
    line["ecuPath"] = path;
    line["variant"] = settings.variant;
    out << line.dump() << '\n';
    return 0;
}

}  // namespace

void printUsage(std::ostream& err) {
    err << "Usage:\n"
           "  diagdb-import --list-json <file.pdx|file.odx*>\n"
           "  diagdb-import --generate <file.pdx|file.odx*> --output-dir DIR --variant NAME [options]\n"
           "\n"
           "Options:\n"
           "  --ecu-name NAME\n"
           "  --request-id 0x7E0\n"
           "  --reply-id 0x7E8\n"
           "  --vin VIN\n"
           "  --overwrite\n";
}

// Moves index onto the value so the caller's loop steps past it; for {"--generate", "a.pdx",
// "--vin"} there is no value and it throws.
const std::string& requireValue(const std::vector<std::string>& args, size_t& index, const std::string& option) {
    if (index + 1 >= args.size()) throw std::runtime_error("missing value for " + option);
    ++index;
    return args[index];
}

uint32_t parseId(const std::string& text) {
    // Only a 0x or 0X prefix selects hex; otherwise decimal, so "0x7E8" and "2024" both give 2024.
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    const uint64_t base = hex ? 16 : 10;
    // An empty text or a bare "0x" has no digits and is rejected.
    if (start >= text.size()) throw std::runtime_error("invalid arbitration id: " + text);
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) throw std::runtime_error("invalid arbitration id: " + text);
        value = value * base + static_cast<uint64_t>(digit);
        // Checked after every digit, so "0x100000000" fails once it passes 32 bits instead of
        // wrapping.
        if (value > UINT32_MAX) throw std::runtime_error("invalid arbitration id: " + text);
    }
    return static_cast<uint32_t>(value);
}

json summarizeForUi(const DiagdbImportResult& result) {
    json variants = json::array();
    for (const EcuVariantInfo& variant : result.variants) {
        json entry = json::object();
        entry["shortName"] = variant.shortName;
        // Missing names become JSON null rather than being left out.
        entry["longName"] = variant.longName ? json(*variant.longName) : json(nullptr);
        entry["description"] = variant.description ? json(*variant.description) : json(nullptr);
        entry["serviceCount"] = static_cast<uint64_t>(variant.services.size());
        variants.push_back(std::move(entry));
    }
    json document = json::object();
    document["pdxPath"] = result.pdxPath;
    document["metadata"] = json{{"format", result.format}, {"variantCount", static_cast<uint64_t>(result.variants.size())}};
    document["variants"] = std::move(variants);
    return document;
}

int runDiagdbImport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // No arguments prints usage but, like --help, counts as success.
    if (args.empty()) {
        printUsage(err);
        return 0;
    }
    // --version only counts alone; with more arguments it falls through to the usage error.
    if (args.size() == 1 && args[0] == "--version") {
        out << "diagdb-import " << kDiagdbImportVersion << '\n';
        return 0;
    }
    if (args[0] == "-h" || args[0] == "--help") {
        printUsage(err);
        return 0;
    }
    // Both modes need the input path as the second argument.
    const bool list = args[0] == "--list-json" && args.size() >= 2;
    const bool gen = args[0] == "--generate" && args.size() >= 2;
    if (!list && !gen) {
        printUsage(err);
        return 2;
    }
    // Option errors from readGenerateSettings are caught here too, so they return 1, not the usage
    // code 2.
    try {
        if (gen) return generate(args, out);
        const std::string text = summarizeForUi(loadPdx(args[1])).dump();
        out << text << '\n';
        return 0;
    } catch (const std::exception& error) {
        err << error.what() << '\n';
        return 1;
    }
}

}  // namespace karv::odx
