/*
 * Packs a vehicle file and the ECU files it references into one JSON bundle for a load.
 * build_bundle either walks a vehicle document with Walk, or wraps a lone ECU specification in a
 * one-ECU vehicle. Walk turns each string "path" member into a bundle name, reads each file once,
 * and rewrites the reference when the name differs. The result carries the vehicle text, the
 * collected files, and metadata naming the source path and an uploader session.
 */
#include "kctl/client/Bundle.h"

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>

#include "kctl/client/Files.h"

namespace karv::client {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool isEcuWord(const std::string& word) { return word == "uds" || word == "kwp" || word == "obd2"; }

// Compares whole path components, not string prefixes: /a/bc is not within /a/b. An empty last
// component of directory, from a trailing separator, counts as a match.
bool within(const fs::path& path, const fs::path& directory) {
    auto d = directory.begin();
    auto p = path.begin();
    for (; d != directory.end(); ++d, ++p) {
        if (d->empty() && std::next(d) == directory.end()) return true;  // trailing separator
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

struct Walk {
    fs::path directory;       // the vehicle file's directory as given
    fs::path realDirectory;   // the same with links resolved
    std::map<std::string, fs::path> sources;
    json files = json::array();
    bool rewritten = false;

    // Recurses through arrays and objects; every member named path whose value is a string, at any
    // depth, is treated as an ECU file reference.
    void visit(json& value) {
        if (value.is_array()) {
            for (json& element : value) visit(element);
        } else if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (it.key() == "path" && it.value().is_string()) {
                    reference(it.value());
                } else {
                    visit(it.value());
                }
            }
        }
    }

    void reference(json& member) {
        const std::string raw = member.get<std::string>();
        const auto first = raw.find_first_not_of(" \t\r\n");
        // Trims surrounding whitespace and turns backslashes into slashes, so " ecus\engine.json "
        // becomes ecus/engine.json.
        std::string clean = first == std::string::npos ? std::string() : raw.substr(first, raw.find_last_not_of(" \t\r\n") - first + 1);
        for (char& c : clean)
            if (c == '\\') c = '/';
        // A leading slash or a drive letter such as C: marks an absolute path, which is refused.
        if (clean.empty() || clean[0] == '/' || (clean.size() > 1 && clean[1] == ':'))
            throw std::runtime_error("ECU path must be relative: " + raw);
        const fs::path rel(clean);
        bool climbs = false;
        for (const fs::path& part : rel)
            if (part == "..") climbs = true;
        const std::string fileName = rel.filename().string();
        // A path containing .. cannot serve as a bundle name, so ../shared/abs.json becomes
        // resolved/, the first 16 characters of sha256_hex of the cleaned text, then /abs.json;
        // other paths keep their normalised form.
        const std::string name = climbs ? "resolved/" + sha256_hex(clean).substr(0, 16) + "/" + fileName
                                        : rel.lexically_normal().generic_string();
        if (name.empty() || fileName == ".." || fileName == ".")
            throw std::runtime_error("Invalid ECU file path: " + raw);
        // Resolved against the vehicle file's directory with links resolved, so two spellings of
        // one file compare equal below.
        const fs::path source = fs::weakly_canonical(directory / rel);
        const auto known = sources.find(name);
        if (known != sources.end()) {
            // The same name seen twice is sent once; one name for two different files is an error.
            if (known->second != source) throw std::runtime_error("ECU bundle name collision: " + name);
        } else {
            std::string contents;
            if (!within(source, realDirectory)) {
                // A reference that leaves the vehicle's directory may only name an
                // ECU specification, so a stray vehicle file cannot make a load
                // send any other file to the node.
                bool ecu = false;
                try {
                    contents = read_file(source);
                    const json document = json::parse(contents, nullptr, false);
                    ecu = document.is_object() && isEcuWord(protocol(document));
                } catch (const std::exception&) {
                    ecu = false;
                }
                if (!ecu) throw std::runtime_error("ECU path leaves the vehicle directory: " + raw);
            } else {
                contents = read_file(source);
            }
            files.push_back(json{{"name", name}, {"contents", contents}});
            sources.emplace(name, source);
        }
        // Replacing the reference with the bundle name lets the node find the file; rewritten
        // records that the vehicle text must be serialised again.
        if (name != raw) {
            member = name;
            rewritten = true;
        }
    }
};

std::string hex8(uint32_t value) {
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08x", value);
    return buffer;
}

json uploader() {
    std::random_device random("/dev/urandom");
    std::string session;
    // Four 32-bit values, each as eight hex digits, give a 32-character session id.
    for (int i = 0; i < 4; ++i) session += hex8(static_cast<uint32_t>(random()));
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    json result = {{"client", "kctl"}, {"client_version", "1.0"}, {"session_id", session}, {"uploaded_at", stamp}};
    if (const char* user = std::getenv("USER")) result["user"] = user;
    return result;
}

}  // namespace

json build_bundle(const fs::path& path) {
    const fs::path p = expand_user(path);
    std::string text = read_file(p);
    json document = json::parse(text);
    if (!document.is_object()) throw std::runtime_error("Vehicle must be a JSON object");
    json files = json::array();
    const std::string word = protocol(document);
    const auto ecus = document.find("ecus");
    // The document is walked as a vehicle when its protocol is not uds, kwp or obd2, or when it
    // has an ecus array; otherwise it is one ECU specification.
    if (!isEcuWord(word) || (ecus != document.end() && ecus->is_array())) {
        Walk walk;
        // A vehicle path without a folder lies in the working directory, and
        // its references must resolve there rather than stay bare relative paths.
        walk.directory = p.has_parent_path() ? p.parent_path() : fs::path(".");
        walk.realDirectory = fs::weakly_canonical(walk.directory);
        walk.visit(document);
        // Without rewrites the file's own text is sent unchanged, formatting included.
        if (walk.rewritten) text = document.dump(2);
        files = std::move(walk.files);
    } else {
        json ecu = document;
        const auto givenName = document.find("name");
        // The vehicle takes the document's non-null name or else the file's stem, so engine.json
        // with no name becomes a vehicle and an ECU both named engine.
        const std::string name = givenName != document.end() && !givenName->is_null() ? client::text(*givenName)
                                                                                       : p.stem().string();
        if (client::text(ecu.value("name", json())).empty()) ecu["name"] = name;
        if (client::text(ecu.value("protocol", json())).empty()) ecu["protocol"] = word;
        json bus = document.contains("bus") ? document["bus"] : json::object();
        if (!bus.is_object()) bus = json::object();
        json vehicle = {{"name", name}, {"bus", bus}, {"ecus", json::array({ecu})}};
        const std::string v = vin(ecu);
        if (!v.empty()) vehicle["vin"] = v;
        text = vehicle.dump(2);
    }
    return json{{"format", "karvelo.vehicle_bundle"},
                {"version", 1},
                {"vehicle_json", text},
                {"ecu_files", files},
                {"metadata", {{"source", {{"kind", "file"}, {"path", p.string()}}}, {"uploader", uploader()}}}};
}

}  // namespace karv::client
